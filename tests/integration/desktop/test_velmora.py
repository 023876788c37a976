"""The real velmora under Xvfb, driven through WebKitGTK's WebDriver, against the real tallyd
and the platform simulator: the page's calls of App reach the service and come back; the page
reaches the display; one program per user; the command line; a program without a display."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "api"))
from api_service import SIM_DIR, Service, provision, zip_bytes  # noqa: E402
from desktop_harness import Desktop, VelmoraInstallation, WebDriverError, wait_until  # noqa: E402

sys.path.insert(0, SIM_DIR)
from sim_client import PlatformSim  # noqa: E402

DEMO_SCENARIO = os.path.join(SIM_DIR, "demo-scenario.json")
CERTS = None
# The demo account of demo-scenario.json as the local API answers it (the token aside).
DEMO_USER_ID = 10001
DEMO_USER = {
    "user_id": DEMO_USER_ID, "name": "演示用户", "username": "demo", "icon": "",
    "telephone": "13800000000", "emailbox": "demo@example.test",
    "CompanyList": [
        {"name": "示例科技有限公司", "company_id": 501, "start_time": "2024-03-01T00:00:00+08:00",
         "end_time": "2034-03-01T00:00:00+08:00"},
        {"name": "样例商贸有限公司", "company_id": 502, "start_time": "2024-03-02T00:00:00+08:00",
         "end_time": "2034-03-02T00:00:00+08:00"},
    ],
}
BCRYPT_TOKEN = r"^\$2a\$10\$[./A-Za-z0-9]{53}$"
RFC3339 = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$"


def setUpModule():
    global CERTS
    CERTS = provision()


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


# Appended to a call of App: what its promise settled with, as data.
SETTLED = (".then((value) => ({value}), (e) => ({name: e.name, kind: e.kind, status: e.status,"
           " error: e instanceof Error, message: e.message}))")


def envelope(answer):
    """The service's envelope as the page received it: an object, never JSON text."""
    assert isinstance(answer, dict) and "code" in answer, answer
    return answer


def failure(settled):
    """The BridgeError a call of App rejected with: (kind, status)."""
    assert "value" not in settled, settled
    assert settled["name"] == "BridgeError" and settled["error"] is True, settled
    return settled["kind"], settled["status"]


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
        try:
            cls.svc.remove()  # checks that tallyd stopped cleanly
        finally:
            cls.sim.stop()

    def setUp(self):
        self.inst = VelmoraInstallation(CERTS, self.svc.api_port)

    def tearDown(self):
        self.inst.remove()


class BoundCallsTest(WindowCase):
    def test_page_calls_reach_tallyd_and_come_back(self):
        inbox = os.path.join(self.inst.dir, "发票 inbox")
        os.makedirs(inbox)
        with self.desk.driver(self.inst) as page:
            self.assertEqual(page.execute("return document.title"), "Velmora机器人")
            self.assertFalse(page.call("App.AppLaunched()"))
            self.assertEqual(page.call("App.GetAppToken()"), "")

            # The demo account of the simulator's scenario, as the page receives it.
            login = envelope(page.call('App.RpaLogin("", "demo", "demo123")'))
            token = login["data"]["token"]
            self.assertRegex(token, BCRYPT_TOKEN)
            self.assertOk(login, "appLogin", dict(DEMO_USER, token=token))
            # The companies the platform allows now, through the stored session.
            self.assertOk(envelope(page.call(f"App.QueryUserSettings({json.dumps(token)})")),
                          "queryUserSettings", dict(DEMO_USER, token=token))

            # A folder for the first company goes in through the page and comes back.
            item = {"name": "", "user_id": DEMO_USER_ID, "company_id": 501,
                    "watch_folders": [inbox]}
            self.assertOk(envelope(page.call(
                f"App.SetFolders({json.dumps(token)}, [{json.dumps(item, ensure_ascii=False)}])")),
                "setFolders", [{"user_id": DEMO_USER_ID, "company_id": 501,
                                "company_name": "示例科技有限公司", "folder": inbox,
                                "success": True, "result": "OK"}])
            self.assertOk(envelope(page.call(f"App.GetFolders({json.dumps(token)})")),
                          "getFolders", [{"name": "", "user_id": DEMO_USER_ID, "company_id": 501,
                                          "company_name": "示例科技有限公司", "tax_code": "",
                                          "watch_folders": [inbox]}])

            # An archive dropped into it: its row and its files, as the page pages through them.
            archive = zip_bytes({"发票甲.pdf": b"%PDF-1.4 a", "b.pdf": b"%PDF-1.4 b",
                                 "说明.txt": b"note"})
            staged = os.path.join(self.inst.dir, ".staged")
            with open(staged, "wb") as f:
                f.write(archive)
            os.rename(staged, os.path.join(inbox, "三月发票.zip"))

            def finished():
                rows = envelope(page.call(f"App.QueryZipFiles({json.dumps(token)}, 1, 10)"))
                return rows if rows["data"] and rows["data"][0]["status"] == 1 else None
            archives = wait_until(finished, timeout=60, interval=0.5, what="the archive's result")
            for row in archives["data"]:
                self.assertRegex(row.pop("create_time"), RFC3339)
                self.assertRegex(row.pop("upload_time"), RFC3339)
            # The archive is listed under its backup copy, named with the time it was moved.
            backup = archives["data"][0]["file_name"]
            self.assertRegex(backup, rf"^{re.escape(inbox)}/\.backup/\d{{4}}-\d\d-\d\d "
                                     rf"\d\d：\d\d：\d\d 三月发票\.zip$")
            self.assertOk(archives, "queryZipFiles", [{
                "id": 1, "zip_file_id": 0, "file_name": backup, "size": len(archive),
                "file_time": "0001-01-01T00:00:00Z", "ext_type": ".zip", "user_id": 0,
                "company_id": 501, "url": "", "description": "成功2个,无需上传1个",
                "status": 1, "file_number": 3, "company_name": "示例科技有限公司",
                "jobs_done": 0, "jobs_failed": 0, "jobs_ignored": 0}])
            self.assertOk(envelope(page.call(f"App.QueryZipFilesNumber({json.dumps(token)})")),
                          "queryZipFilesNumber", 1)

            files = envelope(page.call(f"App.QueryUploadFiles({json.dumps(token)}, 1, 1, 10)"))
            for row in files["data"]:
                self.assertRegex(row.pop("create_time"), RFC3339)
                self.assertRegex(row.pop("upload_time"), RFC3339)
            batch = re.match(r"^https://files\.sim/(\d+)/1/", files["data"][-1]["url"])
            self.assertTrue(batch, files["data"][-1])
            unpacked = self.svc.path(".tmp", "1-三月发票.zip")

            def extracted(name, size, url, description, status):
                return {"id": 0, "zip_file_id": 0, "file_name": os.path.join(unpacked, name),
                        "size": size, "file_time": "0001-01-01T00:00:00Z",
                        "ext_type": os.path.splitext(name)[1], "user_id": DEMO_USER_ID,
                        "company_id": 501, "url": url, "description": description,
                        "status": status, "file_number": 0, "company_name": "示例科技有限公司",
                        "jobs_done": 0, "jobs_failed": 0, "jobs_ignored": 0}
            sent = f"https://files.sim/{batch.group(1)}"
            self.assertOk(files, "queryUploadFiles", [  # newest first
                extracted("说明.txt", 4, "", "非发票原文件类型，无需上传", 3),
                extracted("b.pdf", 10, f"{sent}/2/b.pdf", "上传成功", 2),
                extracted("发票甲.pdf", 10, f"{sent}/1/%E5%8F%91%E7%A5%A8%E7%94%B2.pdf",
                          "上传成功", 2),
            ])

            # The page's own failure answers: a refused token is the service's envelope.
            refused = envelope(page.call('App.IsWatching("not-a-token")'))
            self.assertRegex(refused.pop("requestid"), r"^isWatching@\d+$")
            self.assertEqual(refused, {"code": 20102, "msg": "用户未登录"})

            # A page number given as text is refused before anything is sent.
            before = len(self.svc.log())
            refused_call = page.call(
                f'App.QueryZipFiles({json.dumps(token)}, "1", 10){SETTLED}')
            self.assertEqual(failure(refused_call), ("refused", 0))
            self.assertIn("argument 2 (page) must be an integer", refused_call["message"])
            self.assertEqual(failure(page.call(f"App.GetFolders(){SETTLED}")), ("refused", 0))
            self.assertNotIn("queryZipFiles", self.svc.log()[before:])
            # No door beyond the allow-list.
            self.assertEqual(page.execute("return typeof App.startup"), "undefined")

            # Diagnostics of the local service client go to standard output.
            self.assertIn("client get = https://localhost:", page.output())
            page.screenshot("velmora-window")

    def assertOk(self, answer, request, data):
        """An envelope of code 200 for this request carrying exactly `data`."""
        self.assertRegex(answer.pop("requestid", ""), rf"^{request}@\d+$")
        self.assertEqual(answer, {"code": 200, "msg": "ok", "data": data})

    def test_remembered_password_lives_in_the_secret_service(self):
        account, password = "13800000000", "pw-in-keyring 密码"
        with self.desk.driver(self.inst) as page:
            self.assertEqual(page.call(f"App.StorePassword({json.dumps(account)}, "
                                       f"{json.dumps(password)})"), "")
            # The keyring of this session holds it, whoever asks.
            self.assertEqual(self.keyring_lookup(account), password)
            self.assertEqual(page.call(f"App.ReadPassword({json.dumps(account)})"), password)
            self.assertEqual(page.call(f"App.ForgetPassword({json.dumps(account)})"), "")
            self.assertIsNone(self.keyring_lookup(account))
            self.assertEqual(page.call(f"App.ReadPassword({json.dumps(account)})"), "")
            settings = page.call("App.GetAppSettings()")
            self.assertTrue(settings["help_url"].startswith("https://"), settings)

    def keyring_lookup(self, account):
        """The password the Secret Service of the test's session bus holds for velmora and
        `account`, read with secret-tool; None when it holds none."""
        done = subprocess.run(["secret-tool", "lookup", "application", "velmora",
                               "account", account], capture_output=True, env=self.desk.env,
                              timeout=30)
        if done.returncode == 1 and not done.stdout and not done.stderr:
            return None
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode("utf-8")

    def test_failures_reject_with_a_bridge_error_of_their_kind(self):
        with self.desk.driver(self.inst) as page:
            # A burst beyond tallyd's rate limit: the calls it turns away with HTTP 429.
            settled = page.call(
                f"Promise.all(Array.from({{length: 40}}, () => App.IsWatching('t'){SETTLED}))")
            turned_away = [s for s in settled if "value" not in s]
            self.assertTrue(turned_away, settled)
            self.assertEqual({failure(s) for s in turned_away}, {("status", 429)})
            for answered in (s["value"] for s in settled if "value" in s):
                self.assertEqual(answered["code"], 20102, answered)
        inst = VelmoraInstallation(CERTS, 1)  # nothing listens on port 1
        try:
            with self.desk.driver(inst) as page:
                self.assertEqual(failure(page.call(f'App.IsWatching("t"){SETTLED}')),
                                 ("unreachable", 500))
                self.assertIn("http get error: ", page.output())
        finally:
            inst.remove()


class PageLockdownTest(WindowCase):
    """The page runs its own files only, reaches nothing on the network, and only its top frame
    is served by the bridge."""

    def test_no_inline_script_and_no_network(self):
        # Something listening where a fetch of the page would land: it must never be reached.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            listener.setblocking(False)
            port = listener.getsockname()[1]
            with self.desk.driver(self.inst) as page:
                # The page's own files load: its style sheet, font and pictures.
                self.assertFalse(page.call("App.AppLaunched()"))
                self.assertGreater(page.execute(
                    "return [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0)"),
                    100)
                self.assertEqual(page.call("document.fonts.load('16px Nunito')"
                                           ".then((faces) => faces.length)"), 1)
                self.assertTrue(page.execute(
                    "return document.images.length > 0 && [...document.images]"
                    ".every((i) => i.complete && i.naturalWidth > 0)"))
                page.execute("window.refused = [];"
                             "document.addEventListener('securitypolicyviolation',"
                             " (e) => refused.push(e.effectiveDirective));")
                # A script put into the page as text does not run, nor does text made code.
                ran = page.execute("const s = document.createElement('script');"
                                   "s.textContent = 'window.inlineRan = true';"
                                   "document.body.appendChild(s);"
                                   "return window.inlineRan === true")
                self.assertFalse(ran)
                self.assertEqual(page.execute(
                    "try { eval('1'); return 'ran' } catch (e) { return e.name }"), "EvalError")
                fetched = page.call(f"fetch('http://127.0.0.1:{port}/x').then("
                                    "() => 'fetched', (e) => 'refused: ' + e)")
                self.assertTrue(fetched.startswith("refused: "), fetched)
                page.execute("const i = new Image(); i.src = "
                             f"'http://127.0.0.1:{port}/pixel.png'; document.body.appendChild(i)")
                wait_until(lambda: len(page.execute("return refused")) >= 4,
                           what="the page's refusals")
                self.assertEqual(sorted(page.execute("return refused")),
                                 ["connect-src", "img-src", "script-src", "script-src-elem"])
                with self.assertRaises(BlockingIOError):
                    listener.accept()
                page.screenshot("velmora-lockdown")

    def test_a_frame_inside_the_page_is_not_served(self):
        with self.desk.driver(self.inst) as page:
            page.execute("document.body.appendChild(document.createElement('iframe'))")
            page.switch_to_frame(page.find("iframe"))
            self.assertEqual(page.execute("return typeof window.App"), "undefined")
            # The message handler is there in every frame; without the top frame's key nothing
            # is served: not the window's own Quit, not a call of the service.
            for method in ("runtime.Quit", "GetAppToken"):
                with self.assertRaises(WebDriverError) as refused:
                    page.call("window.webkit.messageHandlers.velmora.postMessage("
                              f"{{method: {json.dumps(method)}, params: [], key: ''}})")
                self.assertIn("calls are served to the program's own page only",
                              str(refused.exception))
            page.switch_to_frame(None)
            self.assertFalse(page.call("App.AppLaunched()"))  # the program is still there


class DisplayTest(WindowCase):
    """What the window puts on the X display, read from the server's own pixels: WebDriver sees
    the page's DOM and WebKit's snapshots even when nothing reaches the screen."""

    BACKGROUND = (27, 38, 54)  # the window's colour until the page paints
    MARK = (255, 0, 170)       # a colour the page never uses

    def test_the_page_reaches_the_display_and_follows_its_changes(self):
        with self.desk.driver(self.inst) as page:
            page.wait_visible("[data-test=login-submit]")
            # The log-in view covers the window: its background shows nowhere.
            window = 1260 * 910
            wait_until(lambda: self.desk.on_screen(self.BACKGROUND) < window // 100,
                       what="the log-in view on the display")
            self.assertEqual(self.desk.on_screen(self.MARK), 0)
            # A square put into the page appears on the display, whole.
            page.execute("const d = document.createElement('div');"
                         "Object.assign(d.style, {position: 'fixed', left: '200px', top: '150px',"
                         " width: '64px', height: '64px', zIndex: '99999',"
                         f" background: 'rgb{self.MARK}'}});"
                         "d.id = 'mark'; document.body.appendChild(d)")
            wait_until(lambda: self.desk.on_screen(self.MARK) == 64 * 64, what="the square")
            page.execute("document.getElementById('mark').remove()")
            wait_until(lambda: self.desk.on_screen(self.MARK) == 0, what="the square gone")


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
