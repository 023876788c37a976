"""The Debian package installed under a real systemd: a container booted by systemd-nspawn on a
root of its own (tests/integration/harness/nspawn_container.py), the package installed there by
dpkg, the service started by its maintainer script and run by systemd in its confinement, the
platform simulator in the container's network (it runs from the machine's side, its process in
the container's network namespace, as does every request of the test).

One boot serves the whole story, in the order an administrator meets it: install and start,
log in and watch a folder in a user's home, an archive processed, the sandbox seen from inside
the service, a stop and a start that lose nothing, a log rotation, a page's launches of the
window (without and with the user's own service manager), a removal and a purge. The time of
each step and of the whole is printed.
"""

import json
import os
import shutil
import sys
import tempfile
import time
import types
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import Client, provision, zip_bytes  # noqa: E402
from nspawn_container import Container  # noqa: E402
from sim_client import PlatformSim  # noqa: E402
from tallyd_harness import accepts_connections, one_line_has, wait_until  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "launcher"))
from test_launcher import CORS_ORIGIN, LAUNCHER_HOST, STAND_IN, page_request  # noqa: E402

DEB = os.environ["TALLY_DEB"]
UNIT = "ZqtRpaServer.service"
HOME = "/var/lib/tally"
USER = "tallyuser"
SIG = "sig-701-Vw2pL9sK"
TICKET = "tkt-Pk7Zr2Wq4n"
SCENARIO = {
    "accounts": [{
        "name": "pkg",
        "password": "pkg-pass",
        "user": {"external_id": 3001, "name": "打包"},
        "companies": [{"company_id": 701, "company_name": "示例软件有限公司", "sig": SIG}],
    }],
    "tickets": {TICKET: "pkg"},
}


class PackageUnderSystemdTest(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()
        self.steps = []
        self.tmp = tempfile.mkdtemp(prefix="tally-systemd-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # A file of the machine's /tmp that the booted system must neither see nor remove.
        self.canary = os.path.join(tempfile.gettempdir(), f"tally-canary-{uuid.uuid4().hex}")
        with open(self.canary, "w") as f:
            f.write("the machine's own /tmp\n")
        self.addCleanup(self.check_canary)
        self.certs = provision()
        self.addCleanup(shutil.rmtree, self.certs, ignore_errors=True)
        self.container = Container(f"tally-test-{uuid.uuid4().hex[:8]}")
        self.addCleanup(self.container.stop)  # runs before check_canary
        self.container.start()
        self.step(f"boot (systemd {self.container.state})")

    def check_canary(self):
        present = os.path.exists(self.canary)
        if present:
            os.unlink(self.canary)
        self.assertTrue(present, f"{self.canary} is gone: the booted system reached the "
                                 "machine's /tmp")

    def step(self, what):
        now = time.monotonic()
        since = self.steps[-1][1] if self.steps else self.started
        self.steps.append((what, now))
        print(f"  {what}: {now - since:.1f} s", flush=True)

    def tearDown(self):
        print(f"  whole test: {time.monotonic() - self.started:.1f} s", flush=True)

    # --- helpers -------------------------------------------------------------------------

    def sh(self, script, **kw):
        return self.container.run("sh", "-c", script, **kw)

    def show(self, *props):
        out = self.container.run("systemctl", "show", UNIT, *(f"-p{p}" for p in props)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def read(self, path):
        with open(self.container.path(path), encoding="utf-8", errors="replace") as f:
            return f.read()

    def exists(self, path):
        return os.path.exists(self.container.path(path))

    def journal(self, *args):
        return self.container.run("journalctl", "--no-pager", "-o", "cat", *args).stdout

    def install_settings(self, sim_port):
        """What an administrator puts in the installation folder before installing: the
        certificate material and tallyd.conf naming the platform (the simulator)."""
        home = self.container.path(HOME)
        os.makedirs(home, mode=0o755)
        for folder in ("localhost", "cert", "prdcert", "webhost"):
            shutil.copytree(os.path.join(self.certs, folder), os.path.join(home, folder))
        with open(os.path.join(home, "board_serial"), "w") as f:
            f.write("BOARD-PKG-0001\n")
        with open(os.path.join(home, "tallyd.conf"), "w") as f:
            f.write(f"platform_host = localhost\nplatform_port = {sim_port}\n"
                    f"launcher_host = {LAUNCHER_HOST}\n"
                    f"board_serial_file = {HOME}/board_serial\n"
                    "platform_timeout_seconds = 20\n"
                    # The desktop session the launcher starts the window in; the page allowed.
                    "session_file = session.conf\n"
                    f"launcher_allowed_origins = {CORS_ORIGIN}\n")
        os.chmod(os.path.join(home, "tallyd.conf"), 0o600)
        with open(os.path.join(home, "session.conf"), "w") as f:
            f.write(f"user = {USER}\ndisplay = :0\nsession_type = x11\n")
        os.chmod(os.path.join(home, "session.conf"), 0o600)

    def drop_archive(self, folder, name, entries):
        """Makes the archive in the user's home and renames it into `folder`, the user's."""
        uid = int(self.container.run("id", "-u", USER).stdout)
        staged = self.container.path(f"/home/{USER}/{name}.part")
        with open(staged, "wb") as f:
            f.write(zip_bytes(entries))
        os.chown(staged, uid, uid)
        os.rename(staged, self.container.path(f"{folder}/{name}"))

    def launch(self, name):
        """A page's launch of the window with the ticket; the window is a stand-in beside the
        service that writes down what it got (/home/USER/<name>.json). Returns that."""
        report = f"/home/{USER}/{name}.json"
        program = self.container.path(f"{HOME}/velmora")
        with open(program, "w") as f:
            f.write(STAND_IN.replace("REPORT", repr(report)))
        os.chmod(program, 0o755)
        status, _, body = page_request(self, f"/launchRpaApp/{TICKET}")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["code"], 200, body)
        wait_until(lambda: self.exists(report), timeout=30, what=f"the stand-in's {name} report")
        return json.loads(self.read(report))

    # --- the test ------------------------------------------------------------------------

    def test_installed_package_runs_confined_under_systemd(self):
        c = self.container
        # The booted system has a /tmp of its own.
        self.assertFalse(os.path.exists(c.path(self.canary)))
        self.assertNotEqual(os.stat(c.path("/tmp")).st_dev, os.stat(tempfile.gettempdir()).st_dev)

        scenario = os.path.join(self.tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        with c.network():
            sim = PlatformSim(cert_dir=os.path.join(self.certs, "prdcert"), scenario=scenario)
            sim.start()
            self.addCleanup(sim.stop)
            self.install_settings(sim.port)
            self.step("platform simulator, settings")

            # --- install: dpkg, its maintainer script enables and starts the unit ----------
            # This machine's image forbids starting services from maintainer scripts (the
            # policy-rc.d of container images, which deb-systemd-invoke obeys); a booted
            # system has none.
            c.run("rm", "-f", "/usr/sbin/policy-rc.d")
            shutil.copy(DEB, c.path("/var/tmp/tally.deb"))
            out = c.run("dpkg", "-i", "/var/tmp/tally.deb", timeout=300)
            print(out.stdout.strip())
            c.run("apt-get", "check")
            self.assertEqual(c.run("systemctl", "is-enabled", UNIT).stdout.strip(), "enabled")
            state = self.show("Type", "ActiveState", "SubState", "StatusText", "MainPID")
            # Active only once tallyd said READY=1 (Type=notify); its STATUS= text is there.
            self.assertEqual((state["Type"], state["ActiveState"], state["SubState"],
                              state["StatusText"]), ("notify", "active", "running", "running"))
            main_pid = int(state["MainPID"])
            self.step("dpkg -i, started")

            # --- the sandbox lets it work --------------------------------------------------
            client = Client(self.certs, 25379)
            self.assertTrue(accepts_connections(25379, timeout=60))
            wait_until(lambda: "Launch local services successfully" in self.read(f"{HOME}/rpa.log"),
                       timeout=60, what="the local services up")
            token, _ = client.login("pkg", "pkg-pass")
            c.run("useradd", "--create-home", USER)
            inbox = f"/home/{USER}/inbox"
            c.run("runuser", "-u", USER, "--", "mkdir", inbox)
            body = json.dumps([{"name": "", "user_id": 3001, "company_id": 701,
                                "company_name": "", "watch_folders": [inbox]}])
            answer = client.envelope("/setFolders", token=token, body=body)
            self.assertEqual(answer["data"][0]["result"], "OK", answer)
            pdf = b"%PDF-1.4\n" + b"p" * 3000 + b"\n%%EOF\n"
            self.drop_archive(inbox, "invoices.zip", {"a.pdf": pdf, "b.pdf": pdf + b"b"})

            def archive():
                rows = client.envelope("/queryZipFiles", token=token,
                                       form={"page": 1, "page_size": 10})["data"] or []
                return rows[0] if rows and rows[0]["status"] == 1 else None
            row = wait_until(archive, timeout=90, interval=0.5, what="the archive processed")
            self.assertEqual(row["description"], "成功2个", row)
            self.assertEqual(len(sim.requests(path="/throwsinglepack")), 2)
            self.assertTrue(self.exists(f"{HOME}/rspa.dat"))
            self.assertTrue(self.exists(f"{HOME}/rspa.dat-wal"))
            self.assertIn(f'add watch folder: "{inbox}"', self.read(f"{HOME}/rpa.log"))
            # It was unpacked by the sandboxed process, as the user the package made.
            self.assertTrue(
                one_line_has(self.read(f"{HOME}/rpa.log"), "sandbox", "_tally-extract"))
            self.assertEqual(c.run("getent", "passwd", "_tally-extract").returncode, 0)
            # The unit's privileged pre-start step rewrote the hosts file.
            self.assertTrue(self.read("/etc/hosts").endswith(f"\n127.0.0.1    {LAUNCHER_HOST}"),
                            self.read("/etc/hosts"))
            self.step("log-in, folder, archive processed")

            # --- the confinement, from inside the service's own namespace -------------------
            print(c.run("systemd-analyze", "security", "--no-pager", UNIT).stdout)
            # (MainPID is a process number of the container's: nsenter runs there.)
            in_service = c.run("nsenter", "-t", str(main_pid), "-m", "touch", "/usr/tally-probe",
                               check=False)
            self.assertNotEqual(in_service.returncode, 0)
            self.assertIn("Read-only file system", in_service.stderr)
            marker = f"tally-marker-{uuid.uuid4().hex}"
            c.run("touch", f"/tmp/{marker}")
            service_tmp = c.run("nsenter", "-t", str(main_pid), "-m", "ls", "-A", "/tmp").stdout
            self.assertNotIn(marker, service_tmp)
            self.assertIn(marker, c.run("ls", "-A", "/tmp").stdout)
            self.step("systemd-analyze security, the service's namespace")

            # --- journal; a stop and a start lose nothing --------------------------------
            self.assertIn("Starting ZqtRpaServer service.", self.journal("-t", "ZqtRpaServer"))
            c.run("systemctl", "stop", UNIT)
            self.assertEqual(self.show("ActiveState")["ActiveState"], "inactive")
            self.assertIn("ZqtRpaServer service stopped.", self.journal("-t", "ZqtRpaServer"))
            self.assertFalse(self.exists(f"{HOME}/rspa.dat-wal"))
            self.assertFalse(self.exists(f"{HOME}/rspa.dat-shm"))
            c.run("systemctl", "start", UNIT)
            self.assertEqual(self.show("ActiveState")["ActiveState"], "active")
            self.assertTrue(accepts_connections(25379, timeout=60))
            token, _ = client.login("pkg", "pkg-pass")  # sessions end with the process
            self.assertEqual(archive(), row)
            main_pid = int(self.show("MainPID")["MainPID"])
            self.step("journal, systemctl stop and start")

            # --- log rotation: the next lines land in the new file ----------------------
            before = self.read(f"{HOME}/rpa.log")
            c.run("logrotate", "--force", "--state", "/var/tmp/logrotate.state",
                  "/etc/logrotate.d/tally")
            self.assertTrue(self.read(f"{HOME}/rpa.log.1").startswith(before))
            client.envelope("/queryZipFilesNumber", token=token)
            wait_until(lambda: self.exists(f"{HOME}/rpa.log") and
                       "get zip files number = 1" in self.read(f"{HOME}/rpa.log"),
                       timeout=20, what="the next line in the new rpa.log")
            self.assertNotIn("get zip files number = 1", self.read(f"{HOME}/rpa.log.1")[len(before):])
            # The same process goes on: SIGHUP is no stop under systemd.
            self.assertEqual(self.show("ActiveState", "MainPID"),
                             {"ActiveState": "active", "MainPID": str(main_pid)})
            self.step("logrotate")

            # --- the window: started by the user's own manager where one runs -------------
            self.svc = types.SimpleNamespace(launcher_port=52033)  # for page_request
            uid = int(c.run("id", "-u", USER).stdout)
            # No manager of the user's runs: started from the service, in its control group.
            launched = self.launch("without-manager")
            self.assertEqual(launched["uid"], uid)
            self.assertIn(f"/system.slice/{UNIT}", launched["cgroup"])
            # logind starts the user's manager (user@UID.service) for a lingering user.
            c.run("loginctl", "enable-linger", USER)
            wait_until(lambda: self.exists(f"/run/user/{uid}/systemd/private"), timeout=30,
                       what="the user's service manager")
            launched = self.launch("with-manager")
            self.assertEqual(launched["uid"], uid)
            self.assertIn(f"/user.slice/user-{uid}.slice/user@{uid}.service/", launched["cgroup"])
            self.assertNotIn(UNIT, launched["cgroup"])
            # The token came through the environment, not the command line.
            token_vars = [e for e in launched["env"] if e.startswith("VELMORA_TOKEN=")]
            self.assertEqual(len(token_vars), 1, launched["env"])
            self.assertNotIn(token_vars[0].split("=", 1)[1], launched["cmdline"])
            self.assertIn("DISPLAY=:0", launched["env"])
            self.step("launches without and with the user's manager")

            # --- remove keeps the data, purge removes it after saying so -----------------
            c.run("dpkg", "--remove", "tally")
            self.assertEqual(self.show("ActiveState")["ActiveState"], "inactive")
            self.assertTrue(self.exists(f"{HOME}/rspa.dat"))
            self.assertFalse(self.exists(f"{HOME}/rspa.dat-wal"))
            self.assertFalse(self.exists(f"{HOME}/tallyd"))
            purge = c.run("dpkg", "--purge", "tally")
            self.assertIn("removing the service's data: /var/lib/tally", purge.stdout)
            self.assertFalse(self.exists(HOME))
            self.assertFalse(self.exists("/etc/tallyd"))
            self.step("dpkg --remove, --purge")


if __name__ == "__main__":
    unittest.main()
