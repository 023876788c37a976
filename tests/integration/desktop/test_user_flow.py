"""The whole user flow in the real window: velmora under Xvfb with the real tallyd and the
platform simulator, driven through WebKitGTK's WebDriver as a person uses it. Log in with
"记住密码", choose a folder through the real GTK folder chooser (typed with xdotool), start the
watch, drop an archive, see its result and its files, log out, and at the next start find the
account and the password (from the Secret Service) filled in. Screenshots of each view are
saved as artefacts."""

import os
import shutil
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

ACCOUNT, PASSWORD = "13800000000", "demo123"  # the demo user's telephone number
COMPANY = 501
CERTS = None


def setUpModule():
    global CERTS
    CERTS = provision()


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


class UserFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = PlatformSim(cert_dir=os.path.join(CERTS, "prdcert"),
                              scenario=os.path.join(SIM_DIR, "demo-scenario.json"))
        cls.sim.start()
        cls.svc = Service(CERTS, cls.sim.port)
        cls.svc.start()
        cls.desk = Desktop()
        cls.desk.__enter__()
        cls.inst = VelmoraInstallation(CERTS, cls.svc.api_port)
        cls.inbox = os.path.join(cls.inst.dir, "invoice inbox")
        os.makedirs(cls.inbox)

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()
        cls.inst.remove()
        try:
            cls.svc.remove()  # checks that tallyd stopped cleanly
        finally:
            cls.sim.stop()

    def choose_folder_in_gtk_chooser(self, path):
        """Types `path` into GTK's folder chooser the way a keyboard user does."""
        env = self.desk.env
        win = wait_until(lambda: subprocess.run(
            ["xdotool", "search", "--name", "选择文件夹"], capture_output=True, text=True,
            env=env).stdout.split(), what="the folder chooser")[-1]
        run = lambda *a: subprocess.run(["xdotool", *a], env=env, check=True)  # noqa: E731
        # No window manager runs on the test display: give the chooser the keyboard directly.
        run("windowfocus", "--sync", win)
        time.sleep(0.5)
        run("key", "ctrl+l")
        time.sleep(0.3)
        run("type", "--delay", "20", path + "/")
        time.sleep(0.3)
        run("key", "Return")

        def chooser_gone():
            return not subprocess.run(["xdotool", "search", "--name", "选择文件夹"],
                                      capture_output=True, text=True, env=env).stdout.split()
        try:
            wait_until(chooser_gone, timeout=3, what="chooser closed")
        except AssertionError:  # Return opened the folder: choose it with the button
            run("key", "Return")
            wait_until(chooser_gone, timeout=10, what="chooser closed")

    def test_the_whole_flow(self):
        with self.desk.driver(self.inst) as page:
            page.wait_visible("[data-test=login-submit]")
            page.screenshot("login-view")
            page.type(page.find("[data-test=login-account]"), ACCOUNT)
            page.type(page.find("[data-test=login-password]"), PASSWORD)
            page.click_visible("[data-test=login-remember]")
            page.click_visible("[data-test=login-submit]")
            page.wait_visible("[data-test=watch-toggle]")
            self.assertIn("示例科技有限公司", page.text("[data-test=company-summary]"))
            self.assertEqual(page.execute("return localStorage.getItem('locaAccount')"), ACCOUNT)
            self.assertIsNone(page.execute("return localStorage.getItem('locaPassword')"))

            # A folder for the first company, chosen in the real chooser.
            page.click_visible("[data-test=open-folders]")
            page.click_visible(f"[data-test=edit-{COMPANY}]")
            page.click_visible("[data-test=editor-add-first]")
            page.click_visible("[data-test=editor-pick-1]")
            self.choose_folder_in_gtk_chooser(self.inbox)
            wait_until(lambda: page.execute(
                "return document.querySelector('[data-test=editor-field-1]').value")
                == self.inbox, what="the chosen folder in the row")
            page.screenshot("folder-editor")
            page.click_visible("[data-test=editor-ok]")
            self.assertIn("操作成功", page.toast())
            wait_until(lambda: not page.visible("[data-test=dialog-editor]"),
                       what="editor closed")
            wait_until(lambda: self.inbox in (page.text("[data-test=dialog-folders]") or "")
                       or page.execute("return [...document.querySelectorAll("
                                       "'[data-test=overview-folder]')].some("
                                       "e => e.value === arguments[0])", self.inbox),
                       what="the overview shows the stored folder")
            page.click_visible("[data-test=folders-close]")
            wait_until(lambda: page.text("[data-test=folder-count]").startswith("1"),
                       what="one folder watched")

            # Start the watch and drop an archive with two invoices and a text file.
            # A new service watches from the start: stop it with the button, then start it.
            for state in ("已停止", "监控中"):
                time.sleep(0.6)  # past the button's 500 ms guard
                page.click_visible("[data-test=watch-toggle]")
                wait_until(lambda: state in page.text("[data-test=watch-state]"),
                           what=state)
            data = zip_bytes({"a.pdf": b"%PDF-1.4 a", "b.pdf": b"%PDF-1.4 b", "c.txt": b"note"})
            tmp = os.path.join(self.inst.dir, ".drop.part")
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, os.path.join(self.inbox, "invoices.zip"))

            # The main view refreshes itself while the watch is on: nobody clicks "刷新数据".
            def archive_done():
                return "成功2个,无需上传1个" in (page.text("[data-test=archive-status]") or "")
            try:
                wait_until(archive_done, timeout=60, interval=1, what="the archive's result")
            except AssertionError:
                page.screenshot("main-view-failed")
                raise AssertionError("no result for the archive; service log:\n" +
                                     "\n".join(l for l in self.svc.log().splitlines()
                                               if "uery" not in l and "Export" not in l and "middleware" not in l)[-4000:])
            self.assertIn("status-green", page.execute(
                "return document.querySelector('[data-test=archive-status]').className"))
            self.assertIn("invoices.zip", page.text("[data-test=archive-row]"))
            page.screenshot("main-view")

            # Its row opens the files.
            page.click(page.find("[data-test=archive-row] td"))
            page.wait_visible("[data-test=dialog-detail]")
            wait_until(lambda: page.execute(
                "return document.querySelectorAll('[data-test=detail-row]').length") == 3,
                what="three files")
            detail = page.text("[data-test=dialog-detail]")
            for name in ("a.pdf", "b.pdf", "c.txt"):
                self.assertIn(name, detail)
            page.screenshot("detail-dialog")
            page.click_visible("[data-test=detail-cancel]")

            # Log out: back to the log-in view.
            page.click_visible("[data-test=user-menu]")
            page.click_visible("[data-test=menu-logout]")
            page.wait_visible("[data-test=login-submit]")

        # The next start: account and password come back, the password from the keyring.
        with self.desk.driver(self.inst) as page:
            page.wait_visible("[data-test=login-submit]")
            wait_until(lambda: page.execute(
                "return document.querySelector('[data-test=login-password]').value") == PASSWORD,
                what="the remembered password")
            self.assertEqual(page.execute(
                "return document.querySelector('[data-test=login-account]').value"), ACCOUNT)
            self.assertTrue(page.execute(
                "return document.querySelector('[data-test=login-remember] input, "
                "input[data-test=login-remember]').checked"))
            time.sleep(1)  # the check box's animation
            page.screenshot("login-view-remembered")
            self.assertNotIn(PASSWORD, page.execute(
                "return JSON.stringify(Object.assign({}, localStorage))"))

            # A platform that requires a newer program: the forced-update notice.
            self.sim.patch_scenario({"force_code": {"/rpaLogin": 10008}})
            try:
                page.click_visible("[data-test=login-submit]")
                page.wait_visible("[data-test=update-notice]")
                self.assertIn("下载Velmora机器人", page.text("[data-test=update-notice]"))
                time.sleep(1.5)
                page.screenshot("update-notice")
            finally:
                self.sim.patch_scenario({"force_code": {"/rpaLogin": None}})


if __name__ == "__main__":
    unittest.main()
