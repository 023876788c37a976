"""The launcher endpoint on the real tallyd, against the platform simulator: what a web page of
the platform sees, and what the desktop program gets when a ticket starts it.

The desktop program is a stand-in placed as `velmora` in the service's base folder; it writes
down its arguments (and its /proc/PID/cmdline), identity, environment, folder, descriptors and
control group and ends. The session it is
started in is named by a session file that points at a user this module creates (and removes).
RealDesktopProgramTest starts the real velmora instead, on a virtual display, and reads its
page through WebDriver. Runs as root, as the service does.
"""

import json
import os
import pwd
import grp
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
from api_service import SIM_DIR, Service, provision, wait_until  # noqa: E402
import desktop_harness  # noqa: E402

sys.path.insert(0, SIM_DIR)
from sim_client import PlatformSim  # noqa: E402

LAUNCHER_HOST = "launcher.example.test"  # the name provision-certs gives the web host
TICKET = "tkt-9Qm2xLr7Vb"
PASSWORD = "launch-Pw-3xT"
TIME_STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ "
                        r"m=[+-]\d+\.\d{9}$")
CORS_ORIGIN = "https://portal.example"  # the one page origin the installation allows
REAL_VELMORA = "velmora.real"  # beside the wrapper that the service starts (RealDesktopProgramTest)
# How long the service waits for the platform (short, so that a platform that never answers is
# seen in seconds).
PLATFORM_TIMEOUT = 5
# The middleware's closing line of one launch request: the handler has returned.
REQUEST_DONE = re.compile(r"^.* GET /launchRpaApp/\*+ \S+$", re.M)

STAND_IN = """#!/usr/bin/python3
import json, os, sys
fds = sorted(int(f) for f in os.listdir("/proc/self/fd"))
with open("/proc/self/cmdline", "rb") as f:
    cmdline = f.read().decode()
with open("/proc/self/environ", "rb") as f:
    env = [e.decode() for e in f.read().split(b"\\0") if e]
with open("/proc/self/cgroup") as f:
    cgroup = f.read()
report = {"argv": sys.argv, "uid": os.getuid(), "euid": os.geteuid(), "gid": os.getgid(),
          "groups": sorted(os.getgroups()), "cwd": os.getcwd(), "env": env, "fds": fds,
          "sid": os.getsid(0), "pid": os.getpid(), "cmdline": cmdline, "cgroup": cgroup}
path = REPORT
with open(path + ".part", "w") as f:
    json.dump(report, f)
os.rename(path + ".part", path)
"""


def scenario(user_name):
    return {
        "accounts": [{
            "name": "lena", "password": PASSWORD,
            "user": {"id": 1, "external_id": 40004, "name": "莉娜", "username": "lena",
                     "icon": "", "telephone": "13800000004", "emailbox": "", "status": 0},
            "companies": [
                {"id": 1, "company_id": 701, "company_name": "启明贸易有限公司",
                 "sig": "sig-701-Hq82nVc", "start_time": "2024-03-01T00:00:00+08:00",
                 "end_time": "2034-03-01T00:00:00+08:00",
                 "create_time": "2024-03-01T09:00:00+08:00", "project_id": 7, "Status": 0}],
        }],
        "tickets": {TICKET: "lena"},
    }


class LauncherFixture(unittest.TestCase):
    """One tallyd and one simulator per class, a desktop user, and the session file naming it."""

    display = ":97"
    # launcher_allowed_origins of the installation.
    allowed_origins = CORS_ORIGIN

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the launch changes user: it needs root")
        cls.certs = provision()
        cls.work = tempfile.mkdtemp(prefix="tallyd-launch-")
        os.chmod(cls.work, 0o755)
        # The desktop user, with a group of its own and a supplementary one.
        cls.user = f"tlaunch{os.getpid() % 100000}"
        cls.extra_group = cls.user + "x"
        home = os.path.join(cls.work, "home")
        subprocess.run(["groupadd", cls.extra_group], check=True)
        subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", "-U", "-G",
                        cls.extra_group, cls.user], check=True)
        os.makedirs(home)
        cls.pw = pwd.getpwnam(cls.user)
        os.chown(home, cls.pw.pw_uid, cls.pw.pw_gid)
        cls.reports = os.path.join(cls.work, "reports")
        os.makedirs(cls.reports)
        os.chmod(cls.reports, 0o1777)
        cls.runtime = os.path.join(cls.work, "runtime")
        os.makedirs(cls.runtime, mode=0o700)
        os.chown(cls.runtime, cls.pw.pw_uid, cls.pw.pw_gid)

        scn = os.path.join(cls.work, "scenario.json")
        with open(scn, "w") as f:
            json.dump(scenario(cls.user), f)
        cls.sim = PlatformSim(cert_dir=os.path.join(cls.certs, "prdcert"), scenario=scn)
        cls.sim.start()
        cls.svc = Service(cls.certs, cls.sim.port,
                          conf_extra=f"launcher_host = {LAUNCHER_HOST}\n"
                                     "session_file = session.conf\n"
                                     f"launcher_allowed_origins = {cls.allowed_origins}\n"
                                     f"platform_timeout_seconds = {PLATFORM_TIMEOUT}\n")
        os.chmod(cls.svc.dir, 0o755)
        cls.write_session()
        cls.svc.start()
        wait_until(lambda: tallyd_listens(cls.svc.launcher_port), what="launcher listener")

    @classmethod
    def tearDownClass(cls):
        # Every step runs; the first failure (an unclean stop of tallyd) then fails the class.
        failure = None
        for step in (lambda: cls.svc.remove(), lambda: cls.sim.stop(),
                     lambda: subprocess.run(["userdel", cls.user], check=False),
                     lambda: subprocess.run(["groupdel", cls.extra_group], check=False),
                     lambda: shutil.rmtree(cls.work, ignore_errors=True),
                     lambda: shutil.rmtree(cls.certs, ignore_errors=True)):
            try:
                step()
            except Exception as e:  # noqa: BLE001 - every step runs
                failure = failure or e
        if failure:
            raise failure

    @classmethod
    def write_session(cls, user=None):
        path = cls.svc.path("session.conf")
        with open(path, "w") as f:
            f.write(f"user = {user or cls.user}\ndisplay = {cls.display}\n"
                    f"runtime_dir = {cls.runtime}\nsession_type = x11\n")
        os.chmod(path, 0o600)

    def place_stand_in(self):
        """The stand-in as `velmora`, reporting to a file named after the running test."""
        self.report = os.path.join(self.reports, f"{self._testMethodName}.json")
        program = self.svc.path("velmora")
        with open(program, "w") as f:
            f.write(STAND_IN.replace("REPORT", repr(self.report)))
        os.chmod(program, 0o755)

    def read_report(self):
        wait_until(lambda: os.path.exists(self.report), timeout=30, what="the stand-in's report")
        with open(self.report) as f:
            return json.load(f)

    def log(self):
        return self.svc.log()

    # --- the page's side ---------------------------------------------------------------------

    def curl(self, path, *args, origin=CORS_ORIGIN):
        return page_request(self, path, *args, origin=origin)

    def assertAllowedOrigin(self, headers):
        self.assertEqual(headers.get("access-control-allow-origin"), CORS_ORIGIN)
        self.assertEqual(headers.get("access-control-allow-credentials"), "true")
        self.assertEqual(headers.get("vary"), "Origin")

    def envelope(self, path, *args):
        status, headers, data = self.curl(path, *args)
        self.assertEqual(status, 200, data)
        self.assertEqual(headers.get("content-type"), "application/json; charset=utf-8")
        self.assertAllowedOrigin(headers)
        return json.loads(data)


class LauncherTest(LauncherFixture):
    def setUp(self):
        self.write_session()
        self.place_stand_in()

    def ticket_calls(self):
        return self.sim.requests("/checkAppLauncherTicket")

    def launch(self, ticket):
        """GET /launchRpaApp/{ticket} as a page makes it, waiting until the service has fully
        handled it. Returns (HTTP status, body, this request's log text, the platform calls it
        made)."""
        log_from = len(self.log())
        calls = self.sim.requests()
        since = calls[-1]["seq"] if calls else 0
        status, headers, body = self.curl(f"/launchRpaApp/{ticket}")
        self.assertAllowedOrigin(headers)

        def handled():
            text = self.log()[log_from:]
            return text if REQUEST_DONE.search(text) else None
        log = wait_until(handled, what="the request's closing log line")
        return status, body, log, self.sim.requests(since=since)

    def assertStartedNothing(self, log, calls):
        """One ticket check at the platform, and no program: no command line was logged (it
        is, before every start), the stand-in wrote no report, the service has no child."""
        self.assertEqual([c["path"] for c in calls], ["/checkAppLauncherTicket"])
        self.assertNotIn("CMD =", log)
        self.assertFalse(os.path.exists(self.report))
        self.assertEqual(children(self.svc.proc.pid), [])

    def assertLogLine(self, log, line):
        self.assertRegex(log, re.compile(rf"^\S+ \S+ \S+: {re.escape(line)}$", re.M))


    # --- the cases ---------------------------------------------------------------------------

    def test_is_app_installed_answers_the_allowed_origin(self):
        for args in ([], ["--http2"]):
            answer = self.envelope("/isAppInstalled", *args)
            self.assertEqual((answer["code"], answer["msg"]), (200, "ok"))
            self.assertRegex(answer["requestid"], r"^isAppInstalled-\d+$")
            self.assertNotIn("data", answer)
        status, headers, body = self.curl("/isAppInstalled", "-X", "OPTIONS")
        self.assertEqual((status, body), (204, b""))
        self.assertAllowedOrigin(headers)

    def test_other_origins_get_a_bare_403_and_start_nothing(self):
        refused = [None, "https://evil.example", "http://portal.example",
                   "https://portal.example:8443", "https://portal.example.evil.example", "null"]
        test_from = len(self.log())
        for origin in refused:
            for path, args in ((f"/launchRpaApp/{TICKET}", []), ("/isAppInstalled", []),
                               ("/isAppInstalled", ["-X", "OPTIONS"]),
                               (f"/launchRpaApp/{TICKET}", ["--http2"])):
                with self.subTest(origin=origin, path=path, args=args):
                    log_from = len(self.log())
                    calls = self.sim.requests()
                    since = calls[-1]["seq"] if calls else 0
                    status, headers, body = self.curl(path, *args, origin=origin)
                    self.assertEqual((status, body), (403, b""))
                    self.assertEqual(
                        [h for h in headers if h.startswith("access-control-")], [])
                    self.assertNotIn("content-type", headers)
                    method = "OPTIONS" if "OPTIONS" in args else "GET"
                    logged = "/launchRpaApp/******" if "launch" in path else path
                    line = (f"CORS: refused {method} {logged} from origin "
                            f"{json.dumps(origin or '')}: not an allowed origin")
                    wait_until(lambda: line in self.log()[log_from:], what=line)
                    self.assertEqual(self.sim.requests(since=since), [])
        self.assertFalse(os.path.exists(self.report))
        self.assertEqual(children(self.svc.proc.pid), [])
        self.assertNotIn("launch app: ", self.log()[test_from:])

    def test_a_ticket_starts_the_program_as_the_desktop_user_with_a_new_token(self):
        client = self.svc.client()
        earlier, _ = client.login("lena", PASSWORD)
        # Checked once, so the service has it cached when the launch supersedes it.
        self.assertEqual(client.envelope("/isWatching", token=earlier)["code"], 200)
        since = self.ticket_calls()[-1]["seq"] if self.ticket_calls() else 0

        answer = self.envelope(f"/launchRpaApp/{TICKET}")
        program = self.svc.path("velmora")
        self.assertEqual((answer["code"], answer["data"]), (200, program), answer)
        self.assertRegex(answer["requestid"], r"^launchRpaApp-\d+$")

        calls = self.sim.requests("/checkAppLauncherTicket", since=since)
        self.assertEqual(len(calls), 1)
        form = calls[0]["form"]
        self.assertEqual(form["ticket"], [TICKET])
        # The same device identifier as the log-in sent.
        self.assertEqual(form["device"], self.sim.requests("/rpaLogin")[-1]["form"]["device"])
        self.assertRegex(form["device"][0], r"^[0-9A-F]{32}$")
        self.assertRegex(form["time_stamp"][0], TIME_STAMP)

        got = self.read_report()
        # The token comes by the environment: the command line, which every local user can
        # read, holds the program alone.
        self.assertEqual(got["argv"], [program])
        env = dict(e.split("=", 1) for e in got["env"])
        token = env["VELMORA_TOKEN"]
        self.assertRegex(token, r"^\S{16,}$")
        # (The stand-in's interpreter comes first in its /proc/PID/cmdline.)
        self.assertEqual(got["cmdline"].split("\0")[-2:], [program, ""])
        self.assertNotIn(token, got["cmdline"])
        self.assertNotEqual(token, earlier)
        # Who it runs as, and that root cannot come back.
        self.assertEqual((got["uid"], got["euid"], got["gid"]), (self.pw.pw_uid, self.pw.pw_uid,
                                                                 self.pw.pw_gid))
        self.assertEqual(set(got["groups"]),
                         {self.pw.pw_gid, grp.getgrnam(self.extra_group).gr_gid})
        self.assertEqual(env["HOME"], self.pw.pw_dir)
        self.assertEqual((env["USER"], env["LOGNAME"]), (self.user, self.user))
        self.assertEqual(env["DISPLAY"], ":97")
        self.assertEqual(env["XDG_RUNTIME_DIR"], self.runtime)
        self.assertEqual(env["DBUS_SESSION_BUS_ADDRESS"], f"unix:path={self.runtime}/bus")
        self.assertEqual(env["XDG_SESSION_TYPE"], "x11")
        self.assertLessEqual(set(env), {"HOME", "USER", "LOGNAME", "SHELL", "PATH",
                                        "XDG_RUNTIME_DIR", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                        "XDG_SESSION_TYPE", "VELMORA_TOKEN"})
        self.assertEqual(got["cwd"], self.svc.dir)
        # 0-2, and the one the stand-in opened to list them.
        self.assertLessEqual(len(got["fds"]), 4, got["fds"])
        self.assertNotEqual(got["sid"], os.getsid(self.svc.proc.pid), "left the service's session")
        # The service waits for nothing and keeps no child, not even a zombie.
        wait_until(lambda: not children(self.svc.proc.pid), timeout=10, what="no child left")

        # The program's token opens the local API; the one from the earlier log-in is gone.
        self.assertEqual(client.envelope("/isWatching", token=token)["code"], 200)
        self.assertEqual(client.envelope("/isWatching", token=earlier)["code"], 20102)

        log = self.log()
        for line in ("launch app: " + program, "CMD = ", "launchApp OK. command="):
            self.assertIn(line, log)
        self.assertIn(f'CMD = "{program}"\n', log)
        self.assertIn(rf'launchApp OK. command="\"{program}\""' + "\n", log)

    def test_a_refused_ticket_gives_the_platforms_answer(self):
        status, body, log, calls = self.launch("not-a-ticket")
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertRegex(answer.pop("requestid"), r"^launchRpaApp-\d+$")
        self.assertEqual(answer, {"code": 20102, "msg": "用户未登录"})
        self.assertEqual(calls[0]["form"]["ticket"], ["not-a-ticket"])
        self.assertStartedNothing(log, calls)

    def test_a_failing_ticket_check_starts_nothing(self):
        cases = [
            # (what, the platform's answer, HTTP status, the page's envelope without its
            #  request id (None: no body), the line the service logs)
            ("no answer", {"no_answer": True}, 400, None, "resp.Code = 500"),
            ("time-out", {"delay_ms": (PLATFORM_TIMEOUT + 5) * 1000}, 400, None,
             "resp.Code = 500"),
            ("HTTP error", {"status": 502}, 400, None, "resp.Code = 502"),
            ("another code", {"code": 10003, "msg": "票据已失效"}, 200,
             {"code": 10003, "msg": "票据已失效"}, None),
            # Passed on like any other code: no update notice from the launcher.
            ("update required", {"code": 10008, "data": {"version": "2.0.0",
                                                         "force_update": True}}, 200,
             {"code": 10008, "msg": "需要升级App,请下载新的安装包并完成安装",
              "data": {"version": "2.0.0", "force_update": True}}, None),
            ("not an envelope", {"body": "<html>busy</html>"}, 200,
             {"code": 10006, "msg": "系统内部错误"}, None),
            ("payload not a user record", {"code": 200, "data": "lena"}, 200,
             {"code": 10006, "msg": "系统内部错误"},
             "RetrieveResponseObject failed! error: json: cannot unmarshal string into UserInfo"),
        ]
        try:
            for what, outcome, status, expected, line in cases:
                with self.subTest(what):
                    if os.path.exists(self.report):  # a start in an earlier case, reported there
                        os.remove(self.report)
                    # A merge patch merges objects: the earlier outcome goes first.
                    self.sim.patch_scenario({"force_code": {"/checkAppLauncherTicket": None}})
                    self.sim.patch_scenario({"force_code": {"/checkAppLauncherTicket": outcome}})
                    got_status, body, log, calls = self.launch(TICKET)
                    self.assertEqual(got_status, status, body)
                    if expected is None:
                        self.assertEqual(body, b"")
                    else:
                        answer = json.loads(body)
                        self.assertRegex(answer.pop("requestid"), r"^launchRpaApp-\d+$")
                        self.assertEqual(answer, expected)
                    self.assertLogLine(log, f"launch app: {self.svc.path('velmora')}")
                    # The answer is logged as it was sent; some branches say why first.
                    if line:
                        self.assertLogLine(log, line)
                    if body:
                        self.assertLogLine(log, f"Export: {body.decode()}")
                    self.assertStartedNothing(log, calls)
        finally:
            self.sim.patch_scenario({"force_code": {"/checkAppLauncherTicket": None}})

    def test_a_missing_program_gives_10005_without_asking_the_platform(self):
        os.remove(self.svc.path("velmora"))
        status, body, log, calls = self.launch(TICKET)
        answer = json.loads(body)
        self.assertEqual((status, answer["code"], answer["msg"]),
                         (200, 10005, "程序信息丢失,需要重新安装App"))
        self.assertEqual(calls, [])
        self.assertNotIn("launch app: ", log)

    def test_no_desktop_session_gives_10007_with_the_session_error(self):
        os.remove(self.svc.path("session.conf"))
        answer = self.envelope(f"/launchRpaApp/{TICKET}")
        self.assertEqual((answer["code"], answer["msg"]), (10007, "程序启动失败,建议重新安装App"))
        wait_until(lambda: re.search(r"launchRpaApp-\d+, launchApp error:get current user "
                                     r"session token: ", self.log()), what="the error line")
        self.assertFalse(os.path.exists(self.report))

    def test_zz_the_log_never_shows_a_ticket_or_token(self):
        # Runs last (by name): every launch of this class has been logged by then.
        log = self.log()
        self.assertIn("launch app: ", log)
        self.assertNotIn(TICKET, log)
        self.assertNotIn("not-a-ticket", log)
        for name in os.listdir(self.reports):
            with open(os.path.join(self.reports, name)) as f:
                env = dict(e.split("=", 1) for e in json.load(f)["env"])
            self.assertNotIn(env["VELMORA_TOKEN"], log)


class RealDesktopProgramTest(LauncherFixture):
    """The real velmora, started by a ticket on a virtual display, opens on the main view
    without a log-in."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the launch changes user: it needs root")
        cls.desk = desktop_harness.Desktop(keyring=False).__enter__()
        cls.display = cls.desk.env["DISPLAY"]
        try:
            super().setUpClass()
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["pkill", "-KILL", "-u", cls.user], check=False)
        super().tearDownClass()
        cls.desk.close()

    def install_velmora(self, inspector_port):
        """velmora beside the service, as the installer puts it, with the desktop certificate
        readable by the desktop user. What the service starts is a two-line wrapper that only
        adds the inspector port WebDriver attaches to, and runs the real program with the
        arguments it was given."""
        program = self.svc.path("velmora")
        real = self.svc.path(REAL_VELMORA)
        shutil.copy2(desktop_harness.VELMORA, real)
        env = " ".join(f"{k}={v}" for k, v in
                       desktop_harness.inspector_env(inspector_port).items())
        with open(program, "w") as f:
            f.write(f'#!/bin/sh\nexport {env}\nexec "{real}" "$@"\n')
        os.chmod(program, 0o755)
        cert = self.svc.path("cert")
        shutil.copytree(os.path.join(self.certs, "cert"), cert)
        for name in [cert] + [os.path.join(cert, f) for f in os.listdir(cert)]:
            os.chown(name, self.pw.pw_uid, self.pw.pw_gid)
        with open(self.svc.path("velmora.conf"), "w") as f:
            f.write(f"service_port = {self.svc.api_port}\n")

    def test_a_ticket_opens_the_main_view(self):
        inspector = desktop_harness.free_port()
        self.install_velmora(inspector)
        answer = self.envelope(f"/launchRpaApp/{TICKET}")
        self.assertEqual((answer["code"], answer["data"]), (200, self.svc.path("velmora")),
                         answer)

        def velmora_pid():
            done = subprocess.run(["pgrep", "-u", self.user, "-x", REAL_VELMORA],
                                  capture_output=True, text=True)
            return int(done.stdout.split()[0]) if done.stdout.split() else None

        pid = wait_until(velmora_pid, timeout=30, what="velmora running as the desktop user")
        # The command line, which any local user reads, holds the program alone; the token is
        # in the environment, which only the user and root read.
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv, [self.svc.path(REAL_VELMORA).encode()])
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if e)
        token = environ[b"VELMORA_TOKEN"].decode()
        self.assertEqual(os.stat(f"/proc/{pid}/environ").st_uid, self.pw.pw_uid)
        other = {"user": 65534, "group": 65534, "capture_output": True, "text": True}
        self.assertEqual(subprocess.run(["cat", f"/proc/{pid}/cmdline"], **other).returncode, 0)
        denied = subprocess.run(["cat", f"/proc/{pid}/environ"], **other)
        self.assertNotEqual(denied.returncode, 0, "another user read the environment")
        self.assertIn("Permission denied", denied.stderr)

        wait_until(lambda: tallyd_listens(inspector), what="velmora's inspector port")
        with self.desk.attach(inspector) as page:
            # The page takes the launched token and shows the main view: the user and the
            # company the platform names for the ticket's account, and no log-in form.
            wait_until(lambda: page.execute(
                "const e = document.querySelector('[data-test=company-summary]');"
                "return e && e.getClientRects().length > 0"), timeout=60, what="the main view")
            # (A new service watches from its start.)
            expected = {
                "user": "莉娜", "company": "将上传到 启明贸易有限公司（ 公司ID：701 ） 中",
                "folders": "0", "watch": "监控中", "login": None, "stored": token}
            # The main view's loads (the companies, the watch state) answer one by one: read
            # until all show, then compare what was last shown.
            shown = {}

            def shows_all():
                shown.update(page.execute(
                    "const text = (css) => { const e = document.querySelector(css);"
                    "  return e ? e.innerText.trim() : null };"
                    "return {user: text('[data-test=user-name]'),"
                    "        company: text('[data-test=company-summary]'),"
                    "        folders: text('[data-test=folder-count]'),"
                    "        watch: text('[data-test=watch-state]'),"
                    "        login: text('[data-test=login-form]'),"
                    "        stored: localStorage.getItem('token')}"))
                return shown == expected
            try:
                wait_until(shows_all, timeout=30, what="the main view's content")
            except AssertionError:
                pass
            self.assertEqual(shown, expected)
            # The platform saw that token (no log-in happened in between).
            self.assertTrue(any(r["form"].get("token") == [token]
                                for r in self.sim.requests("/getUploadSettings")))
            self.assertEqual(self.sim.requests("/rpaLogin"), [])
            windows = subprocess.run(["xdotool", "search", "--name", "^Velmora"],
                                     capture_output=True, text=True, env=self.desk.env)
            self.assertTrue(windows.stdout.strip(), "the window is on the display")
            # Two frames after the main view came: its paint is on screen, not the log-in's.
            page.call("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
            page.screenshot("launched-main-view")
        self.assertNotIn(token, self.svc.log())
        # velmora took the token out of its environment before starting anything: the web
        # view's processes do not carry it.
        helpers = [p for p in processes_of(self.pw.pw_uid) if p != pid]
        self.assertTrue(helpers, "the web view's processes")
        for helper in helpers:
            try:
                with open(f"/proc/{helper}/environ", "rb") as f:
                    self.assertNotIn(b"VELMORA_TOKEN=", f.read(), helper)
            except FileNotFoundError:
                pass


def processes_of(uid):
    """The ids of the processes that run as `uid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    found.append(int(entry))
            except FileNotFoundError:
                pass
    return found


def page_request(test, path, *args, origin=CORS_ORIGIN):
    """One request as a browser page of `origin` makes it (None: no Origin, as a local process
    or an <img>): the web host's name resolved to 127.0.0.1, only the web-host root trusted, no
    client certificate. Returns (status, headers, body)."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        done = subprocess.run(
            ["curl", "-sS", "--max-time", "120", "-o", body, "-D", head, "-w", "%{http_code}",
             "--resolve", f"{LAUNCHER_HOST}:{test.svc.launcher_port}:127.0.0.1",
             "--cacert", os.path.join(test.certs, "webhost", "root.crt"),
             *(["-H", f"Origin: {origin}"] if origin else []), *args,
             f"https://{LAUNCHER_HOST}:{test.svc.launcher_port}{path}"],
            capture_output=True, text=True, timeout=150)
        test.assertEqual(done.returncode, 0, done.stderr)
        with open(head) as f:
            headers = {}
            for line in f.read().splitlines()[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
        with open(body, "rb") as f:
            data = f.read()
        return int(done.stdout), headers, data


def children(pid):
    """The processes whose parent is `pid`, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


def tallyd_listens(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    unittest.main()
