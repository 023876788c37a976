"""Failed uploads in the real window: velmora under Xvfb with the real tallyd and the platform
simulator, driven through WebKitGTK's WebDriver. An archive whose two invoices the platform
refuses ends with failures while the window is open: the desktop is told once (a
notification sent on the session bus, seen by dbus-monitor). Its detail dialog offers
"重新上传失败文件"; clicked, the files are sent again and become "上传成功", the button goes
and the archive's summary counts every file. Screenshots are saved as artefacts."""

import json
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
from desktop_harness import Desktop, VelmoraInstallation, wait_until  # noqa: E402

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


class FailedFilesWindowTest(unittest.TestCase):
    def setUp(self):
        self.sim = PlatformSim(cert_dir=os.path.join(CERTS, "prdcert"),
                               scenario=os.path.join(SIM_DIR, "demo-scenario.json"))
        self.sim.start()
        self.addCleanup(self.sim.stop)
        # One attempt per upload: a refused file fails at once.
        self.svc = Service(CERTS, self.sim.port, conf_extra="upload_attempts = 1\n")
        self.svc.start()
        self.addCleanup(self.svc.remove)  # checks that tallyd stopped cleanly
        self.desk = Desktop(keyring=False)
        self.desk.__enter__()
        self.addCleanup(self.desk.close)
        self.inst = VelmoraInstallation(CERTS, self.svc.api_port)
        self.addCleanup(self.inst.remove)
        self.inbox = os.path.join(self.inst.dir, "inbox")
        os.makedirs(self.inbox)

    def watch_notifications(self):
        """dbus-monitor on the desktop's session bus, writing every Notify call it sees."""
        path = os.path.join(self.inst.dir, "notify.log")
        out = open(path, "w")
        monitor = subprocess.Popen(
            ["dbus-monitor", "--address", self.desk.env["DBUS_SESSION_BUS_ADDRESS"],
             "interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=out, stderr=subprocess.STDOUT)

        def stop():
            monitor.terminate()
            monitor.wait(10)
            out.close()
        self.addCleanup(stop)
        time.sleep(0.5)  # listening before anything is sent
        def seen():
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        return seen

    def test_failed_files_are_told_and_sent_again_from_the_detail_dialog(self):
        notifications = self.watch_notifications()
        self.sim.patch_scenario({"upload_outcomes": {"b.pdf": {"status": 502},
                                                     "c.pdf": {"code": 20100}}})
        with self.desk.driver(self.inst) as page:
            page.wait_visible("[data-test=login-submit]")
            page.type(page.find("[data-test=login-account]"), ACCOUNT)
            page.type(page.find("[data-test=login-password]"), PASSWORD)
            page.click_visible("[data-test=login-submit]")
            page.wait_visible("[data-test=watch-toggle]")
            # The folder is set through the local API with the window's own session.
            token = page.execute("return localStorage.getItem('token')")
            body = json.dumps([{"name": "", "user_id": 10001, "company_id": COMPANY,
                                "company_name": "", "watch_folders": [self.inbox]}])
            answer = self.svc.client().envelope("/setFolders", token=token, body=body)
            self.assertEqual(answer["code"], 200, answer)
            # The window opens again on the stored session and shows the folder.
            page.reload()
            wait_until(lambda: (page.text("[data-test=folder-count]") or "").startswith("1"),
                       what="one folder watched")
            wait_until(lambda: "监控中" in page.text("[data-test=watch-state]"), what="watching")

            pdf = b"%PDF-1.4\n" + b"w" * 2000 + b"\n%%EOF\n"
            staged = os.path.join(self.inst.dir, ".drop.part")
            with open(staged, "wb") as f:
                f.write(zip_bytes({"a.pdf": pdf + b"a", "b.pdf": pdf + b"b",
                                   "c.pdf": pdf + b"c", "notes.txt": b"no invoice"}))
            os.rename(staged, os.path.join(self.inbox, "发票.zip"))
            wait_until(lambda: page.text("[data-test=archive-status]") == "成功1个,失败2个",
                       timeout=60, interval=0.5, what="the archive ends with two failures")
            # The desktop is told, naming the archive as the table shows it (its backup copy)
            # and the count.
            told = "发票.zip：2个文件上传失败"
            wait_until(lambda: any(line.startswith("desktop notification sent: 文件上传失败: ")
                                   and line.endswith(told) for line in page.output().splitlines()),
                       what="the notification sent")
            wait_until(lambda: told in notifications(),
                       what="Notify on the session bus")
            page.screenshot("failed-files-main-view")

            # The platform takes them now, a little slowly, so their sending shows.
            self.sim.patch_scenario({"upload_outcomes": {
                "b.pdf": None, "c.pdf": None, "*.pdf": {"delay_ms": 2000}}})
            page.click(page.find("[data-test=archive-row] td"))
            page.wait_visible("[data-test=detail-retry]")
            self.assertEqual(page.text("[data-test=detail-retry]"), "重新上传失败文件")
            statuses = lambda: sorted(page.execute(  # noqa: E731
                "return [...document.querySelectorAll('[data-test=detail-row] td:last-child')]"
                ".map(e => e.innerText)"))
            self.assertEqual(statuses(), ["上传失败", "上传失败", "上传成功",
                                          "非发票原文件类型，无需上传"])
            page.screenshot("failed-files-detail")
            before = len(self.sim.requests(path="/throwsinglepack"))

            page.click_visible("[data-test=detail-retry]")
            self.assertIn("已开始重新上传2个失败文件", page.toast())
            self.assertFalse(page.visible("[data-test=detail-retry]"))
            wait_until(lambda: "上传中" in statuses(), timeout=10, interval=0.2,
                       what="the files being sent")
            time.sleep(0.3)  # painted
            page.screenshot("failed-files-sending")
            wait_until(lambda: statuses() == ["上传成功", "上传成功", "上传成功",
                                              "非发票原文件类型，无需上传"],
                       timeout=60, interval=0.5, what="every file sent")
            wait_until(lambda: page.text("[data-test=archive-status]") == "成功3个,无需上传1个",
                       timeout=30, what="the summary written again")
            self.assertFalse(page.visible("[data-test=detail-retry]"))
            time.sleep(1)  # the toast fades
            page.screenshot("failed-files-sent-again")

            sent = [p["filename"] for u in self.sim.requests(path="/throwsinglepack")[before:]
                    for p in u["parts"] if p["name"] == "files"]
            self.assertEqual(sorted(sent), ["b.pdf", "c.pdf"])
            # Told once only.
            self.assertEqual(page.output().count("desktop notification sent"), 1)


if __name__ == "__main__":
    unittest.main()
