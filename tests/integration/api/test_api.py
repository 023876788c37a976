"""The local API's endpoints on the real tallyd, against the platform simulator over mutual TLS.

Each class runs one tallyd (its own base directory, ports, registry and hosts file) and one
simulator with the scenario beside this file. At the end of each class the whole rpa.log of
its run is searched for every token, password and signature the class used: none may appear.
"""

import fcntl
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_service import (SIM_DIR, Service, one_line_has, provision, wait_until,  # noqa: E402
                         zip_bytes)

sys.path.insert(0, SIM_DIR)
from sim_client import PlatformSim  # noqa: E402

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenario.json")
with open(SCENARIO, encoding="utf-8") as _f:
    SCENARIO_DATA = json.load(_f)
ACCOUNTS = {a["name"]: a for a in SCENARIO_DATA["accounts"]}
PASSWORDS = {name: a["password"] for name, a in ACCOUNTS.items()}
SIGNATURES = [c["sig"] for a in SCENARIO_DATA["accounts"] for c in a.get("companies", [])]
ALICE, BOB, CAROL = 10001, 20002, 30003

CERTS = None


def setUpModule():
    global CERTS
    CERTS = provision()


def tearDownModule():
    import shutil
    shutil.rmtree(CERTS, ignore_errors=True)


def drop(folder, name, data):
    """Writes a file into a watched folder the way a copy does: under another name, then
    renamed into place."""
    tmp = os.path.join(os.path.dirname(folder.rstrip("/")), "." + name + ".part")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(folder, name))


class ApiCase(unittest.TestCase):
    """One simulator and one tallyd for the class."""

    conf_extra = ""
    http2 = False  # the desktop program's requests over HTTP/2 instead of HTTP/1.1

    @classmethod
    def setUpClass(cls):
        cls.secrets = set(PASSWORDS.values()) | set(SIGNATURES)
        cls.sim = PlatformSim(cert_dir=os.path.join(CERTS, "prdcert"), scenario=SCENARIO)
        cls.sim.start()
        try:
            cls.svc = Service(CERTS, cls.sim.port, conf_extra=cls.conf_extra)
            cls.svc.start()
        except BaseException:
            cls.sim.stop()
            raise
        cls.api = cls.svc.client(http2=cls.http2)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop()
        finally:
            cls.sim.stop()
            log = cls.svc.log()
            cls.svc.remove()
        leaked = sorted(s for s in cls.secrets if s and s in log)
        if leaked:
            raise AssertionError(f"secrets in rpa.log: {leaked}")

    def setUp(self):
        self.sim.patch_scenario({"force_code": None})
        self.svc.set_board_serial("BOARD-TEST-0001")

    # --- helpers -------------------------------------------------------------------------------

    @classmethod
    def log_in_everyone(cls):
        """A token for each of alice, bob and carol in cls.tokens, for the whole class."""
        cls.tokens = {}
        for name in ("alice", "bob", "carol"):
            token, _ = cls.api.login(name, PASSWORDS[name])
            cls.tokens[name] = token
            cls.secrets.add(token)

    def login(self, name, client=None):
        token, answer = (client or self.api).login(name, PASSWORDS[name])
        type(self).secrets.add(token)
        return token

    def force(self, call, outcome):
        # A merge patch would merge the new outcome into the old one: drop the old one first.
        self.sim.patch_scenario({"force_code": None})
        if outcome is not None:
            self.sim.patch_scenario({"force_code": {call: outcome}})

    def assertEnvelope(self, answer, code, label, sep="@"):
        self.assertEqual(answer["code"], code, answer)
        self.assertRegex(answer.get("requestid", ""), rf"^{re.escape(label)}{sep}\d{{1,9}}$")

    def assertRefused(self, answer, label, sep="@"):
        self.assertEnvelope(answer, 20102, label, sep)
        self.assertEqual(answer["msg"], "用户未登录")
        self.assertNotIn("data", answer)

    def device(self):
        """The device identifier as the platform received it with the last log-in."""
        calls = self.sim.requests(path="/rpaLogin")
        return calls[-1]["form"]["device"][0]


class SessionTest(ApiCase):
    def test_login_answers_the_profile_the_companies_and_a_device_bound_token(self):
        self.sim.reset()
        token, answer = self.api.login("alice", PASSWORDS["alice"])
        type(self).secrets.add(token)
        self.assertEnvelope(answer, 200, "appLogin")
        self.assertEqual(answer["msg"], "ok")
        data = answer["data"]
        self.assertEqual(list(data), ["user_id", "name", "username", "icon", "telephone",
                                      "emailbox", "token", "CompanyList"])
        self.assertEqual((data["user_id"], data["name"], data["username"], data["icon"]),
                         (ALICE, "爱丽丝", "alice", "a.png"))
        self.assertRegex(token, r"^\$2a\$10\$[./A-Za-z0-9]{53}$")
        self.assertEqual([(c["company_id"], c["name"]) for c in data["CompanyList"]],
                         [(501, "甲公司"), (502, "乙公司"), (504, "丁公司")])
        self.assertEqual(list(data["CompanyList"][0]), ["name", "company_id", "start_time",
                                                        "end_time"])
        self.assertEqual(data["CompanyList"][0]["start_time"], "2024-03-01T00:00:00+08:00")

        call = self.sim.requests(path="/rpaLogin")[-1]
        self.assertEqual(call["form"]["name"], ["alice"])
        self.assertEqual(call["form"]["passwd"], [PASSWORDS["alice"]])
        self.assertRegex(call["form"]["device"][0], r"^[0-9A-F]{32}$")
        self.assertIn(["Client_version", "1.1.0"],
                      [[k.capitalize(), v] for k, v in call["headers"]])

        self.assertEqual(self.api.envelope("/isWatching", token=token)["code"], 200)
        # A fresh token at every log-in.
        self.assertNotEqual(self.login("alice"), token)

    def test_login_failures(self):
        empty_fields = [({"name": "alice", "password": ""}, "empty password"),
                        ({"name": "", "password": "x"}, "empty name"),
                        ({"name": "alice"}, "no password")]
        self.sim.reset()
        for form, what in empty_fields:
            with self.subTest(what):
                status, _, body = self.api.request("/rpaLogin", form=form)
                self.assertEqual((status, body), (400, b""))
        self.assertEqual(self.sim.requests(path="/rpaLogin"), [], "no platform call")
        self.assertIn("invalid user name/password alice", self.svc.log())

        # (forced platform outcome, answer code, answer message or None for the platform's)
        cases = [
            ({"code": 20101, "msg": "手机号不对"}, 20101, "手机号不对"),
            ({"status": 502}, 10001, "接口请求模式错误"),
            ({"no_answer": True}, 10001, "接口请求模式错误"),
            ({"body": "<html>not an envelope</html>"}, 10006, "系统内部错误"),
            ({"code": 200, "data": "a text, not a user"}, 10006, "系统内部错误"),
        ]
        for outcome, code, msg in cases:
            with self.subTest(outcome=outcome):
                self.force("/rpaLogin", outcome)
                answer = self.api.envelope("/rpaLogin", form={"name": "alice",
                                                              "password": PASSWORDS["alice"]})
                self.assertEnvelope(answer, code, "appLogin")
                self.assertEqual(answer["msg"], msg)
                self.assertNotIn("data", answer)
        self.force("/rpaLogin", None)
        answer = self.api.envelope("/rpaLogin", form={"name": "alice", "password": "wrong"})
        self.assertEnvelope(answer, 20103, "appLogin")  # the platform's refusal, passed on

    def test_login_through_the_query_string_keeps_the_password_out_of_the_log(self):
        status, answer = self.api.call(
            "/rpaLogin", method="POST",
            query=f"name=carol&password={PASSWORDS['carol']}")
        self.assertEqual(answer["code"], 200, answer)
        type(self).secrets.add(answer["data"]["token"])
        # A user without companies.
        self.assertIsNone(answer["data"]["CompanyList"])
        self.assertIn('"CompanyList":null', json.dumps(answer, separators=(",", ":")))

    def test_every_session_endpoint_refuses_a_missing_or_unknown_token(self):
        endpoints = [("/isWatching", "isWatching", "@"), ("/stopWatching", "stopWatching", "@"),
                     ("/startWatching", "startWatching", "-"),
                     ("/checkAppVersion", "checkAppVersion", "-"),
                     ("/queryUserSettings", "queryUserSettings", "@"),
                     ("/getFolders", "getFolders", "@"), ("/setFolders", "setFolders", "@"),
                     ("/queryZipFilesNumber", "queryZipFilesNumber", "@"),
                     ("/queryZipFiles", "queryZipFiles", "@"),
                     ("/queryUploadFiles", "queryUploadFiles", "@"),
                     ("/retryFailedFiles", "retryFailedFiles", "@")]
        unknown = "$2a$10$" + "A" * 53
        tokens = [(None, "no header"), ("", "empty"), (unknown, "unknown bcrypt text"),
                  ("not-a-token", "garbage")]
        for path, label, sep in endpoints:
            for token, what in tokens:
                with self.subTest(path=path, token=what):
                    # Each with what it would otherwise need: the parameters are not looked at.
                    kw = {"body": "[]"} if path == "/setFolders" else {}
                    if token is None:
                        answer = self.api.envelope(path, method="POST", **kw)
                    else:
                        answer = self.api.envelope(path, token=token, method="POST", **kw)
                    self.assertRefused(answer, label, sep)
        log = self.svc.log()
        self.assertRegex(log, r"isWatching@\d+ token string lost")
        self.assertRegex(log, r"isWatching@\d+, invalid token string")

    def test_token_header_name_is_matched_ignoring_case(self):
        token = self.login("bob")
        for header in ("token", "Token", "TOKEN"):
            with self.subTest(header=header):
                answer = self.api.envelope("/isWatching", token=token, token_header=header)
                self.assertEnvelope(answer, 200, "isWatching")

    def test_token_is_refused_on_another_device(self):
        token = self.login("bob")
        self.assertEqual(self.api.envelope("/isWatching", token=token)["code"], 200)
        self.svc.set_board_serial("BOARD-OTHER-MACHINE")
        self.assertRefused(self.api.envelope("/isWatching", token=token), "isWatching")
        self.assertRegex(self.svc.log(), r"isWatching@\d+, invalid token\n")
        self.svc.set_board_serial("BOARD-TEST-0001")
        self.assertEqual(self.api.envelope("/isWatching", token=token)["code"], 200)

    def test_watch_control_pauses_and_resumes_and_keeps_the_registry_value(self):
        token = self.login("alice")
        paused = os.path.join(self.svc.registry, "SOFTWARE/Microsoft/Windows/CurrentVersion/"
                              "App Paths/tallyd.exe/paused")
        steps = [("/isWatching", "isWatching", "@", True, None),
                 ("/stopWatching", "stopWatching", "@", None, "dword:1"),
                 ("/isWatching", "isWatching", "@", False, None),
                 ("/startWatching", "startWatching", "-", None, "dword:0"),
                 ("/isWatching", "isWatching", "@", True, None)]
        for path, label, sep, data, registry in steps:
            with self.subTest(path=path, expected=data):
                status, headers, body = self.api.request(path, token=token)
                answer = json.loads(body)
                self.assertEnvelope(answer, 200, label, sep)
                if data is None:
                    self.assertNotIn("data", answer)
                    with open(paused) as f:
                        self.assertEqual(f.read().strip(), registry)
                else:
                    # Exact bytes: the payload false is written, not left out.
                    self.assertEqual(body, ('{"code":200,"msg":"ok","requestid":"%s",'
                                            '"data":%s}' % (answer["requestid"],
                                                            json.dumps(data))).encode())

    def test_version_check_answers_the_platforms_notice_with_our_version(self):
        token = self.login("alice")
        self.sim.reset()
        status, headers, body = self.api.request("/checkAppVersion", token=token)
        answer = json.loads(body)
        self.assertEnvelope(answer, 200, "checkAppVersion", "-")
        release = SCENARIO_DATA["release"]
        self.assertEqual(answer["data"], dict(release, version="1.1.0"))
        self.assertEqual(list(answer["data"]), ["release_time", "force_update", "new_version",
                                                "version", "page_url", "description"])
        self.assertIn(b"download?os=windows\\u0026channel=stable", body)  # HTML-safe escape
        call = self.sim.requests(path="/checkRpaClientVersion")[-1]
        self.assertEqual((call["method"], call["query"], call["form"]), ("GET", {}, {}))

        # The platform's code is not examined; an unreachable platform is 10001.
        for outcome, code in [({"code": 20100, "data": {"new_version": "9.9"}}, 200),
                              ({"status": 503}, 10001),
                              ({"body": "{"}, 10006), ({"code": 200, "data": [1]}, 10006)]:
            with self.subTest(outcome=outcome):
                self.force("/checkRpaClientVersion", outcome)
                answer = self.api.envelope("/checkAppVersion", token=token)
                self.assertEnvelope(answer, code, "checkAppVersion", "-")

    def test_a_later_login_ends_the_earlier_token_at_once(self):
        first = self.login("carol")
        other = self.login("alice")
        self.assertEqual(self.api.envelope("/isWatching", token=first)["code"], 200)
        second = self.login("carol")
        # The first token was checked and cached before; the new log-in ends it all the same,
        # and only carol's: alice's session goes on.
        self.assertRefused(self.api.envelope("/isWatching", token=first), "isWatching")
        for token in (second, other):
            self.assertEqual(self.api.envelope("/isWatching", token=token)["code"], 200)
        self.svc.restart()
        self.assertRefused(self.api.envelope("/isWatching", token=first), "isWatching")
        self.assertEqual(self.api.envelope("/isWatching", token=second)["code"], 200)


class ForcedUpdateTest(ApiCase):
    def test_10008_at_login_passes_the_notice_on_and_revokes_every_session(self):
        tokens = [self.login("alice"), self.login("bob")]
        for token in tokens:
            self.assertEqual(self.api.envelope("/isWatching", token=token)["code"], 200)
        self.force("/rpaLogin", 10008)
        answer = self.api.envelope("/rpaLogin", form={"name": "carol",
                                                      "password": PASSWORDS["carol"]})
        self.assertEnvelope(answer, 10008, "appLogin")
        self.assertEqual(answer["msg"], "需要升级App,请下载新的安装包并完成安装")
        self.assertEqual(answer["data"], SCENARIO_DATA["release"])
        self.assertIn("app must be updated at once!", self.svc.log())
        for token in tokens:
            self.assertRefused(self.api.envelope("/isWatching", token=token), "isWatching")

        # Once the platform takes this client again, a new log-in works.
        self.force("/rpaLogin", None)
        token = self.login("alice")
        self.assertEqual(self.api.envelope("/isWatching", token=token)["code"], 200)

    def test_10008_on_the_company_list_revokes_the_session_too(self):
        token = self.login("bob")
        self.force("/getUploadSettings", 10008)
        answer = self.api.envelope("/queryUserSettings", token=token)
        self.assertEnvelope(answer, 10008, "queryUserSettings")
        self.assertEqual(answer["data"]["new_version"], "1.2.0")
        self.assertRefused(self.api.envelope("/isWatching", token=token), "isWatching")

    def test_a_user_that_cannot_be_stored_gets_no_token(self):
        self.login("alice")  # the store exists and the user has a row
        # Another process holds the write lock of the store's write-ahead log (byte 120 of the
        # shared-memory file): every writing statement of the service waits out its busy time
        # and fails.
        fd = os.open(self.svc.db_path() + "-shm", os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 120, os.SEEK_SET)
            answer = self.api.envelope("/rpaLogin", form={"name": "alice",
                                                          "password": PASSWORDS["alice"]})
        finally:
            os.close(fd)
        self.assertEnvelope(answer, 10006, "appLogin")
        self.assertEqual(answer["msg"], "系统内部错误")
        self.assertNotIn("data", answer)
        # The request's line names the user whose session could not be stored.
        self.assertTrue(one_line_has(self.svc.log(), "appLogin@", "10001"), self.svc.log())
        self.login("alice")


class FolderTest(ApiCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.log_in_everyone()
        # Outside the service's base folder, which is never watched.
        cls.watch_root = tempfile.mkdtemp(prefix="tallyd-api-watch-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.watch_root, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        # Every test starts without folders.
        self.set_folders("alice", [self.item(ALICE, 501, []), self.item(ALICE, 502, [])])
        self.set_folders("bob", [self.item(BOB, 601, [])])

    def folder(self, name):
        path = os.path.join(self.watch_root, self.id().rsplit(".", 1)[-1], name)
        os.makedirs(path, exist_ok=True)
        return path

    @staticmethod
    def item(user, company, folders, name=""):
        return {"name": name, "user_id": user, "company_id": company, "company_name": "ignored",
                "watch_folders": folders}

    def set_folders(self, who, items, raw=False):
        status, headers, body = self.api.request("/setFolders", token=self.tokens[who],
                                                 body=json.dumps(items))
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEnvelope(answer, 200, "setFolders")
        for sig in SIGNATURES:
            self.assertNotIn(sig.encode(), body)
        return (answer["data"], body) if raw else answer["data"]

    def get_folders(self, who):
        status, headers, body = self.api.request("/getFolders", token=self.tokens[who])
        answer = json.loads(body)
        self.assertEnvelope(answer, 200, "getFolders")
        self.assertNotIn(b'"sig"', body)
        return answer["data"]

    def stored(self, who):
        return {e["company_id"]: e.get("watch_folders", []) for e in self.get_folders(who)}

    def count(self, who="alice"):
        answer = self.api.envelope("/queryZipFilesNumber", token=self.tokens[who])
        self.assertEnvelope(answer, 200, "queryZipFilesNumber")
        return answer["data"]

    def archives(self, who="alice", size=10):
        answer = self.api.envelope("/queryZipFiles", token=self.tokens[who],
                                   form={"page": 1, "page_size": size})
        self.assertEnvelope(answer, 200, "queryZipFiles")
        return answer["data"] or []

    def wait_archives(self, before, n=1, who="alice"):
        """The n newest archives, once the user has `before` + n of them and all n have their
        final status (1, or 4 for a file that is not an archive)."""
        def done():
            if self.count(who) < before + n:
                return None
            rows = self.archives(who, size=n)
            return rows if all(r["status"] in (1, 4) for r in rows) else None
        return wait_until(done, timeout=60, interval=0.5, what=f"{n} archives processed")

    # --- tests ---------------------------------------------------------------------------------

    def test_allowed_foreign_and_unlisted_items_in_one_save(self):
        d1, d2, d3, d4 = (self.folder(n) for n in ("d1", "d2", "d3", "d4"))
        results = self.set_folders("alice", [
            self.item(ALICE, 501, [d1, d2], name="office"),
            # Listed by the platform (for user 20002), but not the logged-in user's item.
            self.item(BOB, 504, [d3]),
            # Not listed for this user at all.
            self.item(ALICE, 999, [d4]),
        ])
        self.assertEqual(results, [
            {"name": "office", "user_id": ALICE, "company_id": 501, "company_name": "甲公司",
             "folder": d1, "success": True, "result": "OK"},
            {"name": "office", "user_id": ALICE, "company_id": 501, "company_name": "甲公司",
             "folder": d2, "success": True, "result": "OK"},
            {"user_id": BOB, "company_id": 504, "company_name": "丁公司", "folder": d3,
             "success": False, "result": "Forbidden"},
            {"user_id": ALICE, "company_id": 999, "company_name": "", "folder": d4,
             "success": False, "result": "Forbidden"},
        ])
        self.assertEqual(self.stored("alice"), {501: [d1, d2]})
        self.assertEqual(self.stored("bob"), {})
        log = self.svc.log()
        self.assertIn("allowed company list = [", log)
        self.assertRegex(log, r"ok =false, company:\{Name: UserId:10001 CompanyId:999 ")

    def test_a_missing_folder_fails_and_the_old_folders_are_gone_all_the_same(self):
        d1 = self.folder("d1")
        self.assertEqual([r["result"] for r in self.set_folders("alice", [
            self.item(ALICE, 501, [d1])])], ["OK"])
        missing = os.path.join(self.watch_root, "no-such-folder")
        results = self.set_folders("alice", [self.item(ALICE, 501, [missing])])
        self.assertEqual([(r["folder"], r["success"], r["result"]) for r in results],
                         [(missing, False, "Failed")])
        self.assertEqual(self.stored("alice"), {})
        self.assertIn("add watch folder failed! error", self.svc.log())

    def test_system_folders_and_folders_anybody_may_write_in_are_refused(self):
        d1 = self.folder("d1")
        open_folder = self.folder("open")
        os.chmod(open_folder, 0o777)
        link = os.path.join(os.path.dirname(d1), "etc-link")
        os.symlink("/etc", link)
        inside_base = self.svc.path("inside-base")
        os.makedirs(inside_base)
        offered = ["/etc", link, "/", open_folder, inside_base, d1]
        results = self.set_folders("alice", [self.item(ALICE, 501, offered)])
        self.assertEqual([(r["folder"], r["result"]) for r in results],
                         [(f, "Failed") for f in offered[:-1]] + [(d1, "OK")])
        self.assertEqual(self.stored("alice"), {501: [d1]})
        log = self.svc.log()
        # Each refusal is logged with the folder it refused.
        for refused in offered[:-1]:
            self.assertTrue(one_line_has(log, f'"{refused}"'), refused)

    def test_an_empty_list_removes_the_companys_folders_only(self):
        d1, d2 = self.folder("d1"), self.folder("d2")
        self.set_folders("alice", [self.item(ALICE, 501, [d1]), self.item(ALICE, 502, [d2])])
        self.assertEqual(self.set_folders("alice", [self.item(ALICE, 501, [])]), [])
        self.assertEqual(self.stored("alice"), {502: [d2]})

    def test_get_folders_lists_the_highest_company_first_with_all_its_folders(self):
        d1, d2, d3 = self.folder("d1"), self.folder("d2"), self.folder("d3")
        self.set_folders("alice", [self.item(ALICE, 501, [d1, d2], name="n1"),
                                   self.item(ALICE, 502, [d3], name="n2")])
        self.assertEqual(self.get_folders("alice"), [
            {"name": "n2", "user_id": ALICE, "company_id": 502, "company_name": "乙公司",
             "tax_code": "", "watch_folders": [d3]},
            {"name": "n1", "user_id": ALICE, "company_id": 501, "company_name": "甲公司",
             "tax_code": "", "watch_folders": [d1, d2]},
        ])
        self.assertEqual(self.get_folders("carol"), [])

    def test_a_folder_of_another_user_fails(self):
        d1, d2 = self.folder("d1"), self.folder("d2")
        self.set_folders("alice", [self.item(ALICE, 501, [d1])])
        results = self.set_folders("bob", [self.item(BOB, 601, [d1, d2])])
        self.assertEqual([r["result"] for r in results], ["Failed", "OK"])
        self.assertEqual(self.stored("bob"), {601: [d2]})
        self.assertEqual(self.stored("alice"), {501: [d1]})

    def test_bad_requests(self):
        token = self.tokens["alice"]
        answer = self.api.envelope("/setFolders", token=token, body="[]",
                                   content_type="text/plain")
        self.assertEnvelope(answer, 10001, "setFolders")
        self.assertIn("content-type error!", self.svc.log())
        for body in ('{"user_id": 10001}', '[{"user_id": "10001"}]', "[", ""):
            with self.subTest(body=body):
                status, _, data = self.api.request("/setFolders", token=token, body=body)
                self.assertEqual((status, data), (400, b""))
        self.assertIn("setFolders received error:", self.svc.log())

    def test_company_list_comes_from_the_platform(self):
        status, _, body = self.api.request("/queryUserSettings", token=self.tokens["alice"])
        for sig in SIGNATURES:
            self.assertNotIn(sig.encode(), body)
        answer = json.loads(body)
        self.assertEnvelope(answer, 200, "queryUserSettings")
        data = answer["data"]
        self.assertEqual((data["user_id"], data["token"]), (ALICE, self.tokens["alice"]))
        self.assertEqual([c["company_id"] for c in data["CompanyList"]], [501, 502, 504])
        call = self.sim.requests(path="/getUploadSettings")[-1]
        self.assertEqual(call["form"]["user_id"], ["10001"])
        self.assertEqual(call["form"]["token"], [self.tokens["alice"]])
        self.assertIsNone(self.api.envelope("/queryUserSettings",
                                            token=self.tokens["carol"])["data"]["CompanyList"])
        for outcome, code, msg in [({"code": 20101}, 20101, "用户手机号不合法"),
                                   ({"status": 502}, 10006, "系统内部错误"),
                                   ({"body": "x"}, 10006, "系统内部错误"),
                                   ({"code": 200, "data": {"not": "a list"}}, 10006,
                                    "系统内部错误")]:
            with self.subTest(outcome=outcome):
                self.force("/getUploadSettings", outcome)
                for path, label in (("/queryUserSettings", "queryUserSettings"),
                                    ("/setFolders", "setFolders")):
                    answer = self.api.envelope(path, token=self.tokens["alice"], body="[]")
                    self.assertEnvelope(answer, code, label)
                    self.assertEqual(answer["msg"], msg)

    def test_an_archive_dropped_is_counted_and_paged_with_its_files(self):
        inbox = self.folder("inbox")
        self.set_folders("alice", [self.item(ALICE, 501, [inbox])])
        before = self.count()
        drop(inbox, "batch.zip", zip_bytes({"a.pdf": b"%PDF-1.4 a", "b.pdf": b"%PDF-1.4 b",
                                            "readme.txt": b"hello"}))
        archive = self.wait_archives(before)[0]
        self.assertEqual(self.count(), before + 1)
        self.assertEqual((archive["status"], archive["description"], archive["file_number"]),
                         (1, "成功2个,无需上传1个", 3))
        self.assertEqual((archive["company_id"], archive["company_name"], archive["ext_type"]),
                         (501, "甲公司", ".zip"))
        self.assertTrue(archive["file_name"].endswith("batch.zip"), archive["file_name"])
        self.assertNotEqual(os.path.dirname(archive["file_name"]), inbox)  # in the backup
        self.assertEqual((archive["user_id"], archive["zip_file_id"], archive["jobs_done"]),
                         (0, 0, 0))

        answer = self.api.envelope("/queryUploadFiles", token=self.tokens["alice"],
                                   form={"zip_id": archive["id"], "page": 1, "page_size": 10})
        self.assertEnvelope(answer, 200, "queryUploadFiles")
        files = {os.path.basename(f["file_name"]): f for f in answer["data"]}
        self.assertEqual({n: (f["status"], f["description"]) for n, f in files.items()}, {
            "a.pdf": (2, "上传成功"), "b.pdf": (2, "上传成功"),
            "readme.txt": (3, "非发票原文件类型，无需上传")})
        self.assertTrue(files["a.pdf"]["url"].startswith("https://files.sim/"))
        self.assertEqual({f["id"] for f in files.values()}, {0})
        # Another user sees nothing of it.
        other = self.api.envelope("/queryUploadFiles", token=self.tokens["bob"],
                                  form={"zip_id": archive["id"], "page": 1, "page_size": 10})
        self.assertEqual(other["data"], [])

    def test_a_folder_moves_between_two_companies_of_the_same_user(self):
        shared = self.folder("shared")
        self.set_folders("alice", [self.item(ALICE, 501, [shared])])
        results = self.set_folders("alice", [self.item(ALICE, 502, [shared])])
        self.assertEqual([r["result"] for r in results], ["OK"])
        self.assertIn(shared, self.stored("alice")[502])
        self.sim.reset()
        before = self.count()
        drop(shared, "moved.zip", zip_bytes({"m.pdf": b"%PDF-1.4 m"}))
        archive = self.wait_archives(before)[0]
        self.assertEqual((archive["company_id"], archive["company_name"]), (502, "乙公司"))
        upload = self.sim.requests(path="/throwsinglepack")[-1]
        self.assertEqual(upload["form"]["company_id"], ["502"])
        self.assertEqual(upload["form"]["signature"], [ACCOUNTS["alice"]["companies"][1]["sig"]])

    def test_two_saves_of_one_company_at_once_leave_one_agreeing_setting(self):
        folders = [self.folder(f"f{i}") for i in range(8)]
        results = [None] * len(folders)

        def save(i):
            results[i] = self.set_folders("alice", [self.item(ALICE, 501, [folders[i]])])

        threads = [threading.Thread(target=save, args=(i,)) for i in range(len(folders))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r[0]["result"] for r in results], ["OK"] * len(folders))
        stored = self.stored("alice")[501]
        self.assertEqual(len(stored), 1, stored)
        # The watcher agrees with the store: of a file dropped into every folder, only the
        # stored folder's is taken. The stored folder's file goes last: once its settle window
        # has closed, the events of every file before it have been read and logged.
        before = self.count()
        mark = len(self.svc.log())
        kept = [os.path.basename(f) for f in folders].index(os.path.basename(stored[0]))
        for i in [i for i in range(len(folders)) if i != kept] + [kept]:
            drop(folders[i], f"f{i}.zip", zip_bytes({f"f{i}.pdf": b"%PDF-1.4"}))
        archive = self.wait_archives(before)[0]
        last = os.path.join(folders[kept], f"f{kept}.zip")
        wait_until(lambda: re.search(r"the watch dog made the finally decision .* - +" +
                                     re.escape(last) + "\n", self.svc.log()[mark:]),
                   what="the settle line of the stored folder's file")
        watcher_lines = [line for line in self.svc.log()[mark:].splitlines()
                         if "event" in line or "finally decision" in line]
        for i, folder in enumerate(folders):
            if i != kept:
                self.assertFalse([line for line in watcher_lines if folder + "/" in line],
                                 folder)
        self.assertEqual(self.count(), before + 1)
        self.assertTrue(archive["file_name"].endswith(os.path.basename(stored[0]) + ".zip"),
                        (archive["file_name"], stored))


class PagingTest(ApiCase):
    ARCHIVES = 520
    http2 = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.log_in_everyone()
        device = cls.sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]
        rows = []
        for i in range(1, cls.ARCHIVES + 1):
            rows.append(f"('2024-03-05 14:07:09+08:00',0,'/backup/a{i}.zip',{i},"
                        f"'2024-03-05 14:00:00+08:00','.zip',{ALICE},501,'甲公司','',"
                        f"'2024-03-05 14:07:10+08:00','成功1个','',1,1)")
        # Under archive 7: three files; under archive 8 (another user's): one.
        for name in ("x.pdf", "y.pdf", "z.txt"):
            rows.append(f"('2024-03-05 14:07:09+08:00',7,'/tmp/{name}',1,NULL,'.pdf',{ALICE},"
                        f"501,'甲公司','https://u/{name}','2024-03-05 14:07:11+08:00',"
                        f"'上传成功','',1,2)")
        zero = "'0001-01-01 00:00:00+00:00'"
        rows.append(f"('2024-03-05 14:07:09+08:00',0,'/backup/bob.zip',1,{zero},'.zip',{BOB},"
                    f"601,'丙公司','',{zero},'处理中','',0,0)")
        rows.append(f"('2024-03-05 14:07:09+08:00',{cls.ARCHIVES + 4},'/tmp/bob.pdf',1,{zero},"
                    f"'.pdf',{BOB},601,'丙公司','',{zero},'已解压','',0,0)")
        cls.svc.sql(device, "BEGIN;\nINSERT INTO filesinfo(create_time,zip_file_id,file_name,"
                    "size,file_time,ext_type,user_id,company_id,company_name,url,upload_time,"
                    "description,file_sum,file_number,status) VALUES\n" + ",\n".join(rows) +
                    ";\nCOMMIT;\n")
        cls.bob_archive = cls.ARCHIVES + 4

    def page(self, path, who="alice", **params):
        answer = self.api.envelope(path, token=self.tokens[who],
                                   form={k: v for k, v in params.items() if v is not None})
        return answer

    def ids(self, **params):
        answer = self.page("/queryZipFiles", **params)
        self.assertEnvelope(answer, 200, "queryZipFiles")
        return [r["id"] for r in answer["data"] or []]

    def test_count_covers_every_archive_of_the_user(self):
        for who, n in (("alice", self.ARCHIVES), ("bob", 1), ("carol", 0)):
            with self.subTest(who=who):
                answer = self.page("/queryZipFilesNumber", who)
                self.assertEnvelope(answer, 200, "queryZipFilesNumber")
                self.assertEqual(answer["data"], n)
        self.assertIn(f"get zip files number = {self.ARCHIVES}", self.svc.log())

    def test_page_and_size_rules(self):
        newest = list(range(self.ARCHIVES, 0, -1))
        cases = [  # (page, page_size, expected ids)
            (1, 10, newest[:10]),
            (0, 10, newest[:10]),
            (-4, 10, newest[:10]),
            (2, 10, newest[10:20]),
            (1, 0, newest[:10]),
            (1, -1, newest[:10]),
            (1, 1000, newest[:500]),
            (2, 1000, newest[500:]),
            (52, 10, newest[510:]),
            (53, 10, []),
            ("+2", "010", newest[10:20]),
        ]
        for page, size, expected in cases:
            with self.subTest(page=page, size=size):
                self.assertEqual(self.ids(page=page, page_size=size), expected)
        self.assertRegex(self.svc.log(), r"queryZipFiles@\d+ params: page= \+2 , size= 010")

    def test_archive_rows_carry_every_key_with_zero_values_for_unread_columns(self):
        row = self.page("/queryZipFiles", page=1, page_size=1)["data"][0]
        self.assertEqual(list(row), ["id", "create_time", "zip_file_id", "file_name", "size",
                                     "file_time", "ext_type", "user_id", "company_id", "url",
                                     "upload_time", "description", "status", "file_number",
                                     "company_name", "jobs_done", "jobs_failed",
                                     "jobs_ignored"])
        self.assertEqual((row["id"], row["zip_file_id"], row["user_id"], row["file_time"]),
                         (self.ARCHIVES, 0, 0, "0001-01-01T00:00:00Z"))
        self.assertEqual((row["create_time"], row["size"], row["description"]),
                         ("2024-03-05T14:07:09+08:00", self.ARCHIVES, "成功1个"))

    def test_files_of_one_archive(self):
        answer = self.page("/queryUploadFiles", zip_id=7, page=1, page_size=10)
        self.assertEnvelope(answer, 200, "queryUploadFiles")
        self.assertEqual([os.path.basename(f["file_name"]) for f in answer["data"]],
                         ["z.txt", "y.pdf", "x.pdf"])
        self.assertEqual({(f["id"], f["user_id"], f["zip_file_id"]) for f in answer["data"]},
                         {(0, ALICE, 0)})
        self.assertEqual(len(self.page("/queryUploadFiles", zip_id=7, page=2,
                                       page_size=2)["data"]), 1)
        for who, zip_id in (("alice", self.bob_archive), ("alice", 999999), ("carol", 7)):
            with self.subTest(who=who, zip_id=zip_id):
                answer = self.page("/queryUploadFiles", who, zip_id=zip_id, page=1,
                                   page_size=10)
                self.assertEnvelope(answer, 200, "queryUploadFiles")
                self.assertEqual(answer["data"], [])
        carol = self.page("/queryZipFiles", "carol", page=1, page_size=10)
        self.assertEqual(carol["code"], 200)
        self.assertIsNone(carol["data"])
        self.assertIn('"data":null', json.dumps(carol, separators=(",", ":")))

    def test_parameters_that_do_not_parse(self):
        cases = [
            ("/queryZipFiles", {"page": 1}),
            ("/queryZipFiles", {"page_size": 10}),
            ("/queryZipFiles", {"page": "", "page_size": 10}),
            ("/queryZipFiles", {"page": "one", "page_size": 10}),
            ("/queryZipFiles", {"page": 1, "page_size": "1.5"}),
            ("/queryUploadFiles", {"page": 1, "page_size": 10}),
            ("/queryUploadFiles", {"zip_id": 0, "page": 1, "page_size": 10}),
            ("/queryUploadFiles", {"zip_id": -7, "page": 1, "page_size": 10}),
            ("/queryUploadFiles", {"zip_id": 7, "page": 1}),
        ]
        for path, params in cases:
            with self.subTest(path=path, params=params):
                answer = self.page(path, **params)
                self.assertEnvelope(answer, 10002, path[1:])
                self.assertEqual(answer["msg"], "参数有误")

    def test_parameters_come_from_the_body_before_the_query_string(self):
        answer = self.api.envelope("/queryZipFiles", token=self.tokens["alice"],
                                   query="page=3&page_size=2", form={"page_size": 1})
        self.assertEqual([r["id"] for r in answer["data"]], [self.ARCHIVES - 2])
        answer = self.api.envelope("/queryZipFiles", token=self.tokens["alice"], method="GET",
                                   query="page=3&page_size=2")
        self.assertEqual([r["id"] for r in answer["data"]],
                         [self.ARCHIVES - 4, self.ARCHIVES - 5])


if __name__ == "__main__":
    unittest.main()
