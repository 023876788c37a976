"""The real velmora under Xvfb, driven through WebKitGTK's WebDriver, against the real tallyd
and the platform simulator: the page's calls of App reach the service and come back; one
program per user; the command line; a program without a display."""

import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "api"))
from api_service import SIM_DIR, Service, provision  # noqa: E402
from desktop_harness import Desktop, VelmoraInstallation, WebDriverError, wait_until  # noqa: E402

sys.path.insert(0, SIM_DIR)
from sim_client import PlatformSim  # noqa: E402

DEMO_SCENARIO = os.path.join(SIM_DIR, "demo-scenario.json")
CERTS = None


def setUpModule():
    global CERTS
    CERTS = provision()


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def envelope(pack):
    """The service's envelope inside a ResponsePack the page received."""
    assert pack["code"] == 200, pack
    return json.loads(pack["data"])


class WindowCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = PlatformSim(cert_dir=os.path.join(CERTS, "prdcert"), scenario=DEMO_SCENARIO)
        cls.sim.start()
        cls.svc = Service(CERTS, cls.sim.port)
        cls.svc.start()
        cls.desk = Desktop()
        cls.desk.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()
        cls.svc.remove()
        cls.sim.stop()

    def setUp(self):
        self.inst = VelmoraInstallation(CERTS, self.svc.api_port)

    def tearDown(self):
        self.inst.remove()


class BoundCallsTest(WindowCase):
    def test_page_calls_reach_tallyd_and_come_back(self):
        with self.desk.driver(self.inst) as page:
            self.assertEqual(page.execute("return document.title"), "Velmora机器人")
            self.assertFalse(page.call("App.AppLaunched()"))
            self.assertEqual(page.call("App.GetAppToken()"), "")

            login = envelope(page.call('App.RpaLogin("", "demo", "demo123")'))
            self.assertEqual(login["code"], 200, login)
            token = login["data"]["token"]
            folders = envelope(page.call(f"App.GetFolders({json.dumps(token)})"))
            self.assertEqual(folders["code"], 200, folders)
            archives = envelope(page.call(f"App.QueryZipFiles({json.dumps(token)}, 1, 10)"))
            self.assertEqual(archives["code"], 200, archives)
            # The page's own failure answers: a refused token is the service's envelope.
            refused = envelope(page.call('App.IsWatching("not-a-token")'))
            self.assertEqual(refused["code"], 20102)

            # A company id given as text is refused before anything is sent.
            before = len(self.svc.log())
            with self.assertRaises(WebDriverError) as refused_call:
                page.call(f'App.QueryZipFiles({json.dumps(token)}, "1", 10)')
            self.assertIn("argument 2 (page) must be an integer", str(refused_call.exception))
            with self.assertRaises(WebDriverError):
                page.call("App.GetFolders()")
            self.assertNotIn("queryZipFiles", self.svc.log()[before:])
            # No door beyond the allow-list.
            self.assertEqual(page.execute("return typeof App.startup"), "undefined")

            # Diagnostics of the local service client go to standard output.
            self.assertIn("client get = https://localhost:", page.output())
            page.screenshot("velmora-window")

    def test_remembered_password_lives_in_the_secret_service(self):
        with self.desk.driver(self.inst) as page:
            self.assertEqual(page.call('App.StorePassword("13800000000", "pw-in-keyring")'), "")
            self.assertEqual(page.call('App.ReadPassword("13800000000")'), "pw-in-keyring")
            self.assertEqual(page.call('App.ForgetPassword("13800000000")'), "")
            self.assertEqual(page.call('App.ReadPassword("13800000000")'), "")
            settings = page.call("App.GetAppSettings()")
            self.assertTrue(settings["help_url"].startswith("https://"), settings)

    def test_a_stopped_service_answers_500(self):
        inst = VelmoraInstallation(CERTS, 1)  # nothing listens on port 1
        try:
            with self.desk.driver(inst) as page:
                self.assertEqual(page.call('App.IsWatching("t")'), {"code": 500, "data": ""})
                self.assertIn("http get error: ", page.output())
        finally:
            inst.remove()


class ProcessTest(WindowCase):
    def test_one_program_per_user(self):
        with self.desk.driver(self.inst) as first:
            self.assertFalse(first.call("App.AppLaunched()"))
            # A second start of the same user: it says so, its page finds AppLaunched true and
            # quits the program.
            second = self.desk.run_velmora(self.inst)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertIn("Velmoro机器人已经运行了", second.stdout)
            self.assertNotIn("释放系统标识符", second.stdout)
        # The first one is gone: a new start holds the lock.
        with self.desk.driver(self.inst) as again:
            self.assertFalse(again.call("App.AppLaunched()"))
            self.assertNotIn("已经运行了", again.output())

    def test_closing_the_window_releases_the_lock(self):
        proc = self.desk.start_velmora(self.inst)
        try:
            lock = os.path.join(self.inst.runtime, "Quorvane RPA daemon.lock")
            wait_until(lambda: os.path.exists(lock), what="lock file")
            time.sleep(1)
            proc.send_signal(15)  # killed: the system releases the lock
            proc.wait(20)
        finally:
            if proc.poll() is None:
                proc.kill()
        with self.desk.driver(self.inst) as page:
            self.assertFalse(page.call("App.AppLaunched()"))
            try:
                page.execute("runtime.Quit(); return true")  # the page quits: the stop hook runs
            except WebDriverError:
                pass  # the program may end before the driver has its answer
            wait_until(lambda: "释放系统标识符" in page.output(), what="stop hook line")

    def test_command_line(self):
        with self.desk.driver(self.inst, args=["-t", "first", "--t=last"]) as page:
            self.assertEqual(page.call("App.GetAppToken()"), "last")
        bad = self.desk.run_velmora(self.inst, ["-x"])
        self.assertEqual(bad.returncode, 2)
        self.assertTrue(bad.stderr.startswith("flag provided but not defined: -x\nUsage of "),
                        bad.stderr)
        self.assertIn("Input rpa app ticket", bad.stderr)
        usage = self.desk.run_velmora(self.inst, ["-h"])
        self.assertEqual(usage.returncode, 0)
        self.assertIn("  -t string\n    \tInput rpa app ticket\n", usage.stderr)

    def test_without_a_display_it_says_so(self):
        done = self.desk.run_velmora(self.inst, env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.assertEqual(done.returncode, 1)
        self.assertIn("cannot open the display", done.stderr)

    def test_a_malformed_setting_names_the_file_and_line(self):
        with open(os.path.join(self.inst.dir, "velmora.conf"), "a") as f:
            f.write("service_port\n")
        done = self.desk.run_velmora(self.inst)
        self.assertEqual(done.returncode, 1)
        self.assertIn("velmora.conf:2: malformed line", done.stderr)


if __name__ == "__main__":
    unittest.main()
