"""The platform simulator and the certificate material it runs on, driven with curl and
openssl over real mutual-TLS connections."""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

SOURCE = os.environ.get("TALLY_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM_DIR = os.path.join(SOURCE, "tools", "platform-sim")
PROVISION = os.path.join(SOURCE, "scripts", "provision-certs")
sys.path.insert(0, SIM_DIR)

from sim_client import PlatformSim  # noqa: E402

with open(os.path.join(SIM_DIR, "demo-scenario.json"), encoding="utf-8") as f:
    DEMO = json.load(f)
SIG_501 = DEMO["accounts"][0]["companies"][0]["sig"]
TICKET = next(iter(DEMO["tickets"]))

BASE = None


def setUpModule():
    global BASE
    BASE = tempfile.mkdtemp(prefix="sim-test-")
    subprocess.run([PROVISION, os.path.join(BASE, "certs")], check=True,
                   stdout=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(BASE, ignore_errors=True)


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ProvisionCertsTest(unittest.TestCase):
    def setUp(self):
        self.d = os.path.join(BASE, "certs")

    def p(self, rel):
        return os.path.join(self.d, rel)

    def tree(self, d=None):
        d = d or self.d
        return {os.path.relpath(os.path.join(r, n), d): sha(os.path.join(r, n))
                for r, _, names in os.walk(d) for n in names}

    def test_layout_and_key_formats(self):
        self.assertEqual(set(self.tree()), {
            "localhost/ca.crt", "localhost/ca.key", "localhost/server.pem",
            "localhost/server.key", "cert/client.pem", "cert/client.key", "cert/ca.crt",
            "prdcert/ca.crt", "prdcert/ca.key", "prdcert/client.pem", "prdcert/client.key",
            "prdcert/sim-server.pem", "prdcert/sim-server.key", "webhost/root.crt",
            "webhost/root.key", "webhost/intermediate.crt", "webhost/intermediate.key",
            "webhost/server.pem", "webhost/server.key", "webhost/ca.crt", "webhost/ca.key"})
        heads = {
            "localhost/server.key": ["PRIVATE KEY"],
            "cert/client.key": ["EC PARAMETERS", "EC PRIVATE KEY"],
            "prdcert/client.key": ["EC PARAMETERS", "EC PRIVATE KEY"],
            "webhost/server.key": ["RSA PRIVATE KEY"],
        }
        for rel, blocks in heads.items():
            with open(self.p(rel)) as f:
                found = [l[len("-----BEGIN "):-len("-----")] for l in f.read().splitlines()
                         if l.startswith("-----BEGIN ")]
            self.assertEqual(found, blocks, rel)
        for rel in ("cert/client.key", "prdcert/client.key"):
            self.assertIn("NIST CURVE: P-384", run("openssl", "ec", "-in", self.p(rel),
                                                   "-noout", "-text").stdout)
        ca = run("openssl", "x509", "-in", self.p("localhost/ca.crt"), "-noout", "-text").stdout
        self.assertIn("Public-Key: (4096 bit)", ca)
        self.assertIn("CN = localhost", ca.split("Subject:")[1].splitlines()[0])
        self.assertEqual(run("cmp", self.p("localhost/ca.crt"), self.p("cert/ca.crt"),
                             check=False).returncode, 0)

    def test_chains_names_and_key_pairs(self):
        chains = [  # (trusted root, intermediate or None, certificate)
            ("localhost/ca.crt", None, "localhost/server.pem"),
            ("cert/ca.crt", None, "cert/client.pem"),
            ("prdcert/ca.crt", None, "prdcert/client.pem"),
            ("prdcert/ca.crt", None, "prdcert/sim-server.pem"),
            ("webhost/root.crt", "webhost/intermediate.crt", "webhost/server.pem"),
        ]
        for root, mid, cert in chains:
            cmd = ["openssl", "verify", "-CAfile", self.p(root)]
            if mid:
                cmd += ["-untrusted", self.p(mid)]
            self.assertEqual(run(*cmd, self.p(cert), check=False).returncode, 0, cert)
        for cert, host in [("localhost/server.pem", "localhost"),
                           ("prdcert/sim-server.pem", "localhost"),
                           ("webhost/server.pem", "launcher.example.test")]:
            out = run("openssl", "x509", "-in", self.p(cert), "-noout", "-checkhost",
                      host, "-checkip", "127.0.0.1").stdout
            self.assertIn(f"Hostname {host} does match", out, cert)
            if cert.startswith("webhost"):
                self.assertIn("127.0.0.1 does NOT match", out)
            else:
                self.assertIn("127.0.0.1 does match", out)
        with open(self.p("webhost/server.pem")) as f:
            chain = f.read()
        with open(self.p("webhost/intermediate.crt")) as f:
            self.assertTrue(chain.endswith(f.read()), "leaf first, then the intermediate")
        for cert, key in [("localhost/server.pem", "localhost/server.key"),
                          ("cert/client.pem", "cert/client.key"),
                          ("prdcert/client.pem", "prdcert/client.key"),
                          ("prdcert/sim-server.pem", "prdcert/sim-server.key"),
                          ("webhost/server.pem", "webhost/server.key")]:
            pub = run("openssl", "x509", "-in", self.p(cert), "-noout", "-pubkey").stdout
            self.assertEqual(pub, run("openssl", "pkey", "-in", self.p(key), "-pubout").stdout,
                             cert)

    def test_keeps_existing_files_and_makes_missing_ones(self):
        d = os.path.join(BASE, "copy")
        shutil.copytree(self.d, d)
        before = self.tree(d)
        out = run(PROVISION, d).stdout
        self.assertEqual(len(out.splitlines()), 1)
        self.assertEqual(self.tree(d), before)

        os.unlink(os.path.join(d, "localhost/server.pem"))
        run(PROVISION, d)
        after = self.tree(d)
        self.assertEqual({k for k in after if after[k] != before[k]}, {"localhost/server.pem"})
        run("openssl", "verify", "-CAfile", os.path.join(d, "localhost/ca.crt"),
            os.path.join(d, "localhost/server.pem"))

        # A launcher chain for another name is not replaced silently.
        refused = run(PROVISION, d, "--launcher-host", "other.example.test", check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertEqual(self.tree(d), after)

        run(PROVISION, d, "--force", "--launcher-host", "other.example.test")
        forced = self.tree(d)
        self.assertTrue(all(forced[k] != after[k] for k in after))
        self.assertIn("other.example.test does match", run(
            "openssl", "x509", "-in", os.path.join(d, "webhost/server.pem"), "-noout",
            "-checkhost", "other.example.test").stdout)
        shutil.rmtree(d)


class PlatformSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = os.path.join(BASE, "certs")
        cls.prd = os.path.join(cls.certs, "prdcert")
        cls.record_dir = os.path.join(BASE, "record") + os.sep
        cls.sim = PlatformSim(cert_dir=cls.prd, record=cls.record_dir).start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.replace_scenario(DEMO)
        self.sim.reset()

    def curl(self, path, *args, cert="prdcert", host="localhost", max_time=30):
        """Returns (curl exit status, HTTP status, body text) of one call."""
        out = os.path.join(BASE, "curl.out")
        cmd = ["curl", "-sS", "--max-time", str(max_time), "--cacert",
               os.path.join(self.prd, "ca.crt"), "-o", out, "-w", "%{http_code}"]
        if cert:
            cmd += ["--cert", os.path.join(self.certs, cert, "client.pem"),
                    "--key", os.path.join(self.certs, cert, "client.key")]
        r = subprocess.run(cmd + list(args) + [self.sim.url(path, host)], capture_output=True,
                           text=True)
        body = ""
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                body = f.read()
            os.unlink(out)
        return r.returncode, int(r.stdout or 0), body

    def call(self, path, *args, **kw):
        rc, status, body = self.curl(path, *args, **kw)
        self.assertEqual((rc, status), (0, 200), body)
        return json.loads(body)

    def form(self, path, **fields):
        args = []
        for k, v in fields.items():
            args += ["--data-urlencode", f"{k}={v}"]
        return self.call(path, "-H", "client_version: 1.1.0", *args)

    def upload(self, filename, content=b"%PDF-1.7\n", max_time=30, **overrides):
        path = os.path.join(BASE, filename)
        with open(path, "wb") as f:
            f.write(content)
        fields = {"user_id": "10001", "company_id": "501", "device": "DEV", "signature": SIG_501,
                  "batchNo": "7300000000000000001", "batchIndex": "1", "batchTotal": "3"}
        fields.update(overrides)
        args = ["-H", "client_version: 1.1.0", "-F", f"files=@{path}"]
        for k, v in fields.items():
            args += ["-F", f"{k}={v}"]
        return self.curl("/throwsinglepack", *args, max_time=max_time)

    def test_only_platform_client_certificates_complete_the_handshake(self):
        cases = [("prdcert", "localhost", True), ("prdcert", "127.0.0.1", True),
                 (None, "localhost", False), ("cert", "localhost", False)]
        for cert, host, ok in cases:
            with self.subTest(cert=cert, host=host):
                rc, status, _ = self.curl("/checkRpaClientVersion", cert=cert, host=host)
                self.assertEqual(rc == 0 and status == 200, ok, rc)
        stats = self.sim.stats()
        self.assertEqual(stats["handshake_failures"], 2)
        self.assertEqual(stats["calls"], {"/checkRpaClientVersion": 2})

    def test_log_in(self):
        ok = self.form("/rpaLogin", name="demo", passwd="demo123", device="DEV")
        self.assertEqual((ok["code"], ok["msg"]), (200, "ok"))
        self.assertEqual(ok["data"]["external_id"], 10001)
        self.assertEqual([c["company_id"] for c in ok["data"]["company_list"]], [501, 502])
        self.assertTrue(all(c["sig"] for c in ok["data"]["company_list"]))
        # The user's telephone number and e-mail address log in to the same account.
        for name in ("13800000000", "demo@example.test"):
            with self.subTest(name=name):
                by = self.form("/rpaLogin", name=name, passwd="demo123", device="DEV")
                self.assertEqual(by["data"]["external_id"], 10001)
        refusals = [({"name": "demo", "passwd": "wrong", "device": "DEV"}, 20103),
                    ({"name": "nobody", "passwd": "demo123", "device": "DEV"}, 20103),
                    ({"name": "demo", "passwd": "demo123"}, 10002)]
        for fields, code in refusals:
            with self.subTest(fields=fields):
                answer = self.form("/rpaLogin", **fields)
                self.assertEqual(answer["code"], code)
                self.assertNotIn("data", answer)
        self.assertEqual(self.form("/rpaLogin", name="demo", passwd="x", device="D")["msg"],
                         "未设置有效的用户账号")
        self.assertEqual(self.curl("/rpaLogin")[1], 405)
        recorded = self.sim.requests(path="/rpaLogin")[0]  # the first, by the account name
        self.assertEqual(recorded["form"], {"name": ["demo"], "passwd": ["demo123"],
                                            "device": ["DEV"]})
        self.assertIn(["client_version", "1.1.0"], recorded["headers"])

    def test_company_list_version_and_ticket(self):
        companies = self.form("/getUploadSettings", token="local-token", device="DEV",
                              user_id="10001")
        self.assertEqual([(c["company_id"], c["user_id"], bool(c["sig"]))
                          for c in companies["data"]], [(501, 10001, True), (502, 10001, True)])
        self.assertEqual(self.form("/getUploadSettings", token="", device="DEV",
                                   user_id="10001")["code"], 20102)
        self.assertEqual(self.form("/getUploadSettings", token="t", device="DEV",
                                   user_id="4")["code"], 20103)
        notice = self.call("/checkRpaClientVersion")["data"]
        self.assertEqual(list(notice), ["release_time", "force_update", "new_version",
                                        "version", "page_url", "description"])
        self.assertEqual(notice["version"], "1.1.0")
        user = self.form("/checkAppLauncherTicket", ticket=TICKET, device="DEV",
                         time_stamp="2024-05-06 07:08:09.5 +0800 CST m=+1.000000000")
        self.assertEqual(user["data"]["external_id"], 10001)
        self.assertEqual(self.form("/checkAppLauncherTicket", ticket="forged", device="DEV",
                                   time_stamp="t")["code"], 20102)

    def test_upload_is_answered_and_recorded_byte_for_byte(self):
        content = bytes(range(256)) + b"\r\n--\r\n\r\n" + os.urandom(4096) + b"\r\n"
        rc, status, body = self.upload("发票 01.pdf", content)
        self.assertEqual((rc, status), (0, 200))
        self.assertEqual(json.loads(body), {
            "code": 200, "msg": "ok",
            "data": "https://files.sim/7300000000000000001/1/"
                    + urllib.parse.quote("发票 01.pdf", safe="")})
        rec = self.sim.requests(path="/throwsinglepack")[-1]
        files = [p for p in rec["parts"] if p["filename"] is not None]
        self.assertEqual([(p["name"], p["filename"]) for p in files], [("files", "发票 01.pdf")])
        self.assertEqual(base64.b64decode(files[0]["data_b64"]), content)
        self.assertEqual(files[0]["sha256"], hashlib.sha256(content).hexdigest())
        self.assertEqual(rec["form"]["signature"], [SIG_501])
        self.assertEqual(rec["form"]["batchTotal"], ["3"])
        with open(os.path.join(self.record_dir, "requests.jsonl"), encoding="utf-8") as f:
            on_disk = [json.loads(line) for line in f]
        self.assertEqual(on_disk[-1], rec)

    def test_upload_outcomes_by_file_name(self):
        self.sim.patch_scenario({"upload_outcomes": {
            "bad.pdf": {"status": 502},
            "lost.pdf": {"no_answer": True},
            "refused.pdf": {"code": 20100},
            "old.pdf": {"code": 10008},
            "kept.pdf": {"url": "https://store.sim/kept"},
            "*.xml": {"code": 20100, "msg": "no xml today"},
        }})
        cases = [  # (file, upload fields, curl status, HTTP status, envelope code)
            ("bad.pdf", {}, 0, 502, None),
            ("lost.pdf", {}, 52, 0, None),
            ("refused.pdf", {}, 0, 200, 20100),
            ("old.pdf", {}, 0, 200, 10008),
            ("kept.pdf", {}, 0, 200, 200),
            ("a.xml", {}, 0, 200, 20100),
            ("plain.pdf", {"signature": "sig-of-someone-else"}, 0, 200, 10003),
            ("plain.pdf", {"company_id": "502"}, 0, 200, 10003),
            ("plain.pdf", {"batchIndex": ""}, 0, 200, 10002),
        ]
        for name, fields, rc, status, code in cases:
            with self.subTest(file=name, fields=fields):
                got_rc, got_status, body = self.upload(name, **fields)
                self.assertEqual((got_rc, got_status), (rc, status), body)
                if code is not None:
                    self.assertEqual(json.loads(body)["code"], code)
        answers = {r["parts"][0]["filename"]: r for r in self.sim.requests()}
        self.assertEqual(answers["lost.pdf"]["answer"], {"no_answer": True})
        self.assertEqual(json.loads(self.upload("old.pdf")[2])["data"], DEMO["release"])
        self.assertEqual(json.loads(self.upload("kept.pdf")[2])["data"],
                         "https://store.sim/kept")
        self.assertEqual(json.loads(self.upload("x.xml")[2])["msg"], "no xml today")

    def test_upload_outcomes_in_turn(self):
        # A list answers the uploads of each matching file name in turn, the last one repeating;
        # the count per name survives a scenario change and is zeroed by a reset.
        self.sim.patch_scenario({"upload_outcomes": {
            "*.pdf": [{"no_answer": True}, {"status": 502}, {"status": 429}, {}]}})
        self.assertEqual(self.upload("b.pdf")[:2], (52, 0))
        self.assertEqual(self.upload("a.pdf")[:2], (52, 0))
        self.assertEqual(self.upload("a.pdf")[:2], (0, 502))
        self.sim.patch_scenario({"check_signature": True})
        self.assertEqual(self.upload("a.pdf")[:2], (0, 429))
        for _ in range(2):
            rc, status, body = self.upload("a.pdf")
            self.assertEqual((rc, status, json.loads(body)["code"]), (0, 200, 200))
        self.assertEqual(self.upload("b.pdf")[:2], (0, 502))
        self.sim.reset()
        self.assertEqual(self.upload("a.pdf")[:2], (52, 0))
        status, answer = self.sim.control("PATCH", "scenario",
                                          {"upload_outcomes": {"a.pdf": []}})
        self.assertEqual(status, 400)
        self.assertIn("upload_outcomes.a.pdf", answer["error"])
        self.assertEqual(self.sim.control("PATCH", "scenario", {"upload_outcomes": {
            "a.pdf": [{}, {"sttaus": 502}]}})[0], 400)

    def test_delayed_upload_arrives_after_the_delay(self):
        self.sim.patch_scenario({"upload_outcomes": {"slow.pdf": {"delay_ms": 1500}}})
        self.assertEqual(self.upload("slow.pdf", max_time=0.5)[0], 28)  # curl gave up
        rc, status, body = self.upload("slow.pdf")
        self.assertEqual((rc, status, json.loads(body)["code"]), (0, 200, 200))

    def test_forced_codes(self):
        cases = [({"/rpaLogin": 10008}, 200, 10008, DEMO["release"]),
                 ({"rpaLogin": 20101}, 200, 20101, None),
                 ({"/rpaLogin": {"status": 503}}, 503, None, None),
                 ({"/rpaLogin": {"body": "<html>"}}, 200, None, None)]
        for forced, status, code, data in cases:
            with self.subTest(forced=forced):
                self.sim.patch_scenario({"force_code": forced})
                rc, got_status, body = self.curl(
                    "/rpaLogin", "-d", "name=demo", "-d", "passwd=demo123", "-d", "device=D")
                self.assertEqual(got_status, status)
                if code is not None:
                    answer = json.loads(body)
                    self.assertEqual(answer["code"], code)
                    self.assertEqual(answer.get("data"), data)
                self.sim.patch_scenario({"force_code": {k: None for k in forced}})
        self.assertEqual(self.form("/rpaLogin", name="demo", passwd="demo123",
                                   device="D")["code"], 200)
        # The raw body answer (fourth case) is recorded without an envelope code.
        self.assertEqual(self.sim.requests()[3]["answer"], {"status": 200})

    def test_control_endpoints(self):
        status, answer = self.sim.control("POST", "scenario", {"tickets": {"t": "ghost"}})
        self.assertEqual(status, 400)
        self.assertIn("ghost", answer["error"])
        self.assertEqual(self.sim.scenario(), DEMO)
        self.assertEqual(self.sim.control("POST", "scenario", {"bogus": 1})[0], 400)
        self.assertEqual(self.sim.control("GET", "nothing")[0], 404)

        self.sim.replace_scenario({"accounts": [], "release": {"version": "9"}})
        self.assertEqual(self.call("/checkRpaClientVersion")["data"], {"version": "9"})
        self.assertEqual(self.form("/rpaLogin", name="demo", passwd="demo123",
                                   device="D")["code"], 20103)

        # Two calls in one curl run share one connection: one handshake for both.
        self.sim.reset()
        rc, _, _ = self.curl("/checkRpaClientVersion", "-o", "/dev/null",
                             self.sim.url("/checkRpaClientVersion"))
        self.assertEqual(rc, 0)
        stats = self.sim.stats()
        self.assertEqual((stats["call_connections"], stats["calls_total"]), (1, 2))
        self.assertEqual(stats["handshakes"], 2)  # curl's and this stats call's
        records = self.sim.requests()
        self.assertEqual(len({r["connection"] for r in records}), 1)
        self.assertEqual(self.sim.requests(since=records[0]["seq"]), records[1:])
        self.assertEqual(self.sim.control("DELETE", "requests")[0], 200)
        self.assertEqual(self.sim.requests(), [])


class PlatformSimProcessTest(unittest.TestCase):
    def test_fixed_port_banner_and_clean_stop(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen(
            [sys.executable, os.path.join(SIM_DIR, "platform_sim.py"), "--cert-dir",
             os.path.join(BASE, "certs", "prdcert"), "--port", str(port)],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(proc.stdout.readline().strip(),
                             f"platform-sim listening on https://127.0.0.1:{port}")
        finally:
            proc.terminate()
            self.assertEqual(proc.wait(10), 0)
            proc.stdout.close()

    def test_bad_scenario_file_is_refused_at_start(self):
        path = os.path.join(BASE, "broken.json")
        with open(path, "w") as f:
            f.write('{"accounts": [{"name": "x"}]}')
        r = subprocess.run([sys.executable, os.path.join(SIM_DIR, "platform_sim.py"),
                            "--cert-dir", os.path.join(BASE, "certs", "prdcert"),
                            "--scenario", path], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("accounts[0].password", r.stderr)


if __name__ == "__main__":
    unittest.main()
