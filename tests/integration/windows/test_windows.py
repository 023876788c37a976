"""tallyd.exe, the service built for Windows, run by Wine against the platform simulator on the
Linux side (loopback), through the same harness as the Linux tests of tallyd.

As a console program: log-in, the pause switch's registry value, a clean stop by Ctrl+C, the
store it made opened by the Linux sqlcipher shell with the derived key, a watched folder
(Wine's ReadDirectoryChangesW), an archive dropped there processed to "成功2个" with its uploads
received by the simulator, the queries and /isAppInstalled on the launcher port. The folder is
stored with the shell rather than set through /setFolders: the service names the user behind a
request from the system's TCP table, and a client on the Linux side (curl) has no Windows
process there, so /setFolders refuses it, as checked. As a service of Wine's service control
manager: install (with the registry values it writes), start (the local API answers a log-in),
stop and remove.

Run by scripts/test-windows (CTest of build-windows/): TALLYD is tallyd.exe, TALLY_WINE the
Wine loader, and WINEPREFIX the prefix made for the run.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(HERE, "..", "launcher"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import Service, SimulatedPlatformCase  # noqa: E402
from tallyd_harness import accepts_connections, wait_until  # noqa: E402
from test_launcher import CORS_ORIGIN, LAUNCHER_HOST, page_request  # noqa: E402

WINE = os.environ["TALLY_WINE"]
WINESERVER = os.path.join(os.path.dirname(os.path.realpath(WINE)), "wineserver")
SERVICE_NAME = "ZqtRpaServer"
SERVICES_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\{SERVICE_NAME}"
EVENT_SOURCE_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\{SERVICE_NAME}"
APP_PATHS_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\tallyd.exe"
SIG = "sig-801-Wn5tQ2rB"
SCENARIO = {
    "accounts": [{
        "name": "win",
        "password": "win-pass",
        "user": {"external_id": 4001, "name": "视窗"},
        "companies": [{"company_id": 801, "company_name": "示例贸易有限公司", "sig": SIG}],
    }],
}
PDF = b"%PDF-1.4\n" + b"w" * 3000 + b"\n%%EOF\n"


def windows_path(path):
    """A Linux path as programs under Wine see it: on the drive Z:, which is /."""
    return "Z:" + path.replace("/", "\\")


def wine(*args, cwd=None, timeout=180):
    """Runs a program under Wine; returns the finished process (text output). Its output goes
    through files: the system processes it may start (the service manager) live on with
    whatever it was given, and a pipe would stay open with them."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run([WINE, *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(
            done.args, done.returncode, out.read().decode("utf-8", errors="replace"),
            err.read().decode("utf-8", errors="replace"))


def setUpModule():
    # One Wine session for the module: the service manager starts every auto-start service
    # when it starts itself, so it must not start anew between two commands of a test.
    subprocess.run([WINESERVER, "-p"], check=True, timeout=60, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wine("sc", "query", "eventlog")
    # What the installer provides (the service never creates keys): the App Paths key of
    # tallyd.exe, which carries the pause switch, and the company's key.
    for key in (APP_PATHS_KEY, r"HKLM\SOFTWARE\Pelloran"):
        done = wine("reg", "add", key, "/f")
        assert done.returncode == 0, done.stderr


def tearDownModule():
    subprocess.run([WINESERVER, "-k"], timeout=60)
    subprocess.run([WINESERVER, "-w"], timeout=60)


def reg_values(key):
    """The values of a registry key as {name: (type, data)} ("(Default)" for the unnamed one),
    or None when the key does not exist."""
    done = wine("reg", "query", key)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.splitlines():
        m = re.match(r"^    (.*?)    (REG_\w+)    ?(.*)$", line.rstrip("\r"))
        if m:
            values[m.group(1)] = (m.group(2), m.group(3))
    return values


def service_state():
    """The service's state as Wine's service control manager reports it, or None when it is
    not installed."""
    done = wine("sc", "query", SERVICE_NAME)
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", done.stdout)
    return m.group(1) if m else None


class WineService(Service):
    """An installation of tallyd.exe, run by Wine. Its console stop is Ctrl+C: Wine hands
    SIGINT to a console program as CTRL_C_EVENT, while SIGTERM ends Wine's process at once."""

    runner = (WINE,)
    stop_signal = signal.SIGINT

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.shown_name = windows_path(self.exe)

    def service_path(self, path):
        return windows_path(path)

    def stderr(self):  # a Windows program's text streams end their lines with CR LF
        return super().stderr().replace("\r\n", "\n")

    def start(self, timeout=120):  # Wine's first start of a program takes a while
        return super().start(timeout)


class WindowsCase(SimulatedPlatformCase):
    SCENARIO = SCENARIO
    TMP_PREFIX = "tallyd-windows-"
    SERVICE = WineService

    def new_service(self, conf_extra=""):
        # The launcher's web host name and the one page origin it serves.
        return super().new_service(f"launcher_host = {LAUNCHER_HOST}\n"
                                   f"launcher_allowed_origins = {CORS_ORIGIN}\n" + conf_extra)


class ConsoleTest(WindowsCase):
    def device(self):
        """The device identifier tallyd.exe sent the simulator."""
        return next(r["form"]["device"][0] for r in self.sim.requests()
                    if "device" in r.get("form", {}))

    def test_log_in_folder_archive_queries_launcher_stop_and_the_store(self):
        started = time.monotonic()
        self.svc.start()
        client = self.svc.client()
        token, _ = client.login("win", "win-pass")
        inbox = os.path.join(self.tmp, "inbox")
        os.makedirs(inbox)

        # The caller of /setFolders is a Linux process (curl), which no Windows process table
        # names: the service cannot tell whose request it is and refuses the folder.
        body = json.dumps([{"name": "", "user_id": 4001, "company_id": 801, "company_name": "",
                            "watch_folders": [windows_path(inbox)]}])
        answer = client.envelope("/setFolders", token=token, body=body)
        self.assertEqual(answer["data"][0]["result"], "Failed", answer)
        self.assertRegex(self.svc.log(), "the local user behind the connection from 127.0.0.1:"
                         r"\d+ cannot be found: no process of this machine holds the connection")

        # The pause switch is kept in the registry value "paused".
        for path, paused in (("/stopWatching", "0x1"), ("/startWatching", "0x0")):
            answer = client.envelope(path, token=token)
            self.assertEqual(answer["code"], 200, answer)
            self.assertEqual(reg_values(APP_PATHS_KEY).get("paused"), ("REG_DWORD", paused))
        self.svc.stop()  # Ctrl+C: exit status 0, "bye" last (checked by the harness)

        # The store tallyd.exe made opens in the Linux shell with the key derived from the
        # database's path as the service named it; the folder is stored there as the
        # administrator's (what /setFolders stores for a caller the service can name), and
        # tallyd.exe registers it at its next start.
        device = self.device()
        self.svc.sql(device, "INSERT INTO companyinfo(create_time, name, company_id, "
                     "company_name, tax_code, user_id, watch_folder, sig, owner_uid, owner_gid) "
                     f"VALUES('2026-01-01 00:00:00+08:00', '', 801, '示例贸易有限公司', '', 4001, "
                     f"'{windows_path(inbox)}', '{SIG}', 0, 0);")
        self.svc.start()
        # (The log quotes a path with its backslashes escaped, as JSON does.)
        wait_until(lambda: f"add watch folder: {json.dumps(windows_path(inbox))}" in self.svc.log(),
                   timeout=60, what="the stored folder watched")
        token, _ = client.login("win", "win-pass")

        self.drop_zip_into(inbox, "invoices.zip", {"a.pdf": PDF, "b.pdf": PDF + b"b"})

        def archive():
            rows = client.envelope("/queryZipFiles", token=token,
                                   form={"page": 1, "page_size": 10})["data"] or []
            return rows[0] if rows and rows[0]["status"] == 1 else None
        try:
            row = wait_until(archive, timeout=120, interval=0.5, what="the archive processed")
        except AssertionError as e:
            lines = [line for line in self.svc.log().splitlines()
                     if not re.search(r" (middleware|response|file_query_handlers).cc:", line)]
            raise AssertionError(f"{e}\n--- log, the queries left out ---\n" +
                                 "\n".join(lines[-60:])) from None
        self.assertEqual((row["description"], row["file_number"], row["company_id"]),
                         ("成功2个", 2, 801), row)
        self.assertEqual(sorted(self.uploaded_names()), ["a.pdf", "b.pdf"])
        form = self.sim.requests(path="/throwsinglepack")[0]["form"]
        self.assertEqual((form["company_id"], form["signature"], form["device"]),
                         (["801"], [SIG], [device]))
        # The archive went to the backup folder beside it.
        self.assertIsNotNone(self.backed_up(inbox, "invoices.zip"))
        self.assertFalse(os.path.exists(os.path.join(inbox, "invoices.zip")))

        files = client.envelope("/queryUploadFiles", token=token,
                                form={"zip_id": row["id"], "page": 1, "page_size": 10})["data"]
        self.assertEqual({f["file_name"].replace("\\", "/").rsplit("/", 1)[-1]:
                          (f["status"], f["description"]) for f in files},
                         {"a.pdf": (2, "上传成功"), "b.pdf": (2, "上传成功")})
        count = client.envelope("/queryZipFilesNumber", token=token)
        self.assertEqual(count["data"], 1, count)

        status, _, body = page_request(self, "/isAppInstalled")
        self.assertEqual(status, 200, body)
        self.assertRegex(body.decode(),
                         r'^\{"code":200,"msg":"ok","requestid":"isAppInstalled-\d+"\}')
        self.svc.stop()

        out = self.svc.sql(device, "SELECT status, description, file_number FROM filesinfo "
                                   "WHERE zip_file_id = 0;")
        self.assertIn("1|成功2个|2", out.splitlines())
        print(f"\nconsole flow under Wine: {time.monotonic() - started:.1f} s")


class ServiceControlTest(WindowsCase):
    def command(self, word):
        """`tallyd.exe <word>` run in the installation's folder; the finished process."""
        return wine(self.svc.exe, word, cwd=self.svc.dir)

    def test_install_start_stop_remove_through_the_service_control_manager(self):
        started = time.monotonic()
        self.addCleanup(self.command, "remove")  # after a failure half way
        self.addCleanup(self.command, "stop")

        self.assertEqual(self.command("install").returncode, 0)
        exe = windows_path(self.svc.exe)
        service = reg_values(SERVICES_KEY)
        self.assertEqual({name: service.get(name) for name in
                          ("ImagePath", "Start", "Type", "DisplayName", "ObjectName")}, {
            "ImagePath": ("REG_SZ", f"{exe} is auto-started"),
            "Start": ("REG_DWORD", "0x2"),
            "Type": ("REG_DWORD", "0x10"),
            "DisplayName": ("REG_SZ", "Quorvane RPA server"),
            "ObjectName": ("REG_SZ", "LocalSystem"),
        })
        self.assertTrue(service["Description"][1].startswith(
            "Robotic Process Automation tool developed by "), service)
        source = reg_values(EVENT_SOURCE_KEY)
        self.assertEqual((source.get("EventMessageFile"), source.get("TypesSupported")),
                         (("REG_EXPAND_SZ", r"%SystemRoot%\System32\EventCreate.exe"),
                          ("REG_DWORD", "0x7")))
        self.assertEqual(service_state(), "STOPPED")
        again = self.command("install")
        self.assertEqual(again.returncode, 1)
        self.assertIn(f"Failed to install {SERVICE_NAME}: service {SERVICE_NAME} already exists",
                      self.svc.log())

        self.assertEqual(self.command("start").returncode, 0)
        wait_until(lambda: service_state() == "RUNNING", timeout=60, what="the service running")
        self.assertTrue(accepts_connections(self.svc.api_port, timeout=120))
        # The service it runs is the whole tallyd: its local API logs a user in.
        token, _ = self.svc.client().login("win", "win-pass")
        self.assertTrue(token)

        self.assertEqual(self.command("stop").returncode, 0)
        self.assertEqual(service_state(), "STOPPED")
        self.assertIn("service stopped.", self.svc.log())

        self.assertEqual(self.command("remove").returncode, 0)
        self.assertIsNone(reg_values(SERVICES_KEY))
        self.assertIsNone(reg_values(EVENT_SOURCE_KEY))
        self.assertIsNone(service_state())
        gone = self.command("stop")
        self.assertEqual(gone.returncode, 1)
        print(f"\nservice control under Wine: {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    unittest.main()
