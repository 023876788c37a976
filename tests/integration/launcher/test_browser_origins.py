"""The launcher endpoint as a real browser meets it: Debian's Chromium, headless, driven by
chromedriver, opens two pages on two loopback origins, and each page's script calls the real
tallyd's launcher over HTTPS under the launcher's web host name. Only the first origin is in
`launcher_allowed_origins`.

The browser trusts the launcher's certificate authority through an NSS database of a throw-away
home folder (certificate errors are not ignored). The desktop program is test_launcher's
stand-in; the platform is the simulator.
"""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

from test_launcher import LAUNCHER_HOST, TICKET, LauncherFixture, children
from api_service import wait_until
from tallyd_harness import free_port, lines_holding, one_line_has

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# What each page runs: GET /isAppInstalled and the launch as a page reads them (CORS), and, on
# the page that may not read them, the launch again as a blind no-cors fetch and as an image,
# which a browser sends whatever the answer's headers say.
PAGE_SCRIPT = """
const [base, ticket, blind, done] = arguments;
const read = async (path) => {
  try {
    const r = await fetch(base + path);
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: e.name};
  }
};
(async () => {
  const out = {installed: await read("/isAppInstalled"),
               launch: await read("/launchRpaApp/" + ticket)};
  if (blind) {
    const r = await fetch(base + "/launchRpaApp/" + ticket, {mode: "no-cors"});
    out.no_cors = r.type;
    out.image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("load");
      img.onerror = () => resolve("error");
      img.src = base + "/launchRpaApp/" + ticket + "?img=1";
    });
  }
  return out;
})().then(done, (e) => done({failed: String(e)}));
"""


class Pages:
    """A tiny page served over HTTP on `address`, one origin."""

    def __init__(self, address):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>platform page</title><p>page</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.origin = f"http://{address}:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Chromium:
    """Headless Chromium under chromedriver (W3C WebDriver), with a home folder and profile of
    its own whose NSS database trusts `ca_file`."""

    def __init__(self, folder, ca_file):
        self.home = os.path.join(folder, "home")
        nssdb = os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(nssdb)
        subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-N", "--empty-password"], check=True)
        subprocess.run(["certutil", "-d", f"sql:{nssdb}", "-A", "-n", "launcher test root",
                        "-t", "C,,", "-i", ca_file], check=True)
        self.port = free_port()
        self.out = open(os.path.join(folder, "chromedriver.out"), "w")
        self.proc = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}"], stdout=self.out,
                                     stderr=subprocess.STDOUT,
                                     env=dict(os.environ, HOME=self.home))
        self.session = None
        wait_until(self._listening, what="chromedriver")
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-dev-shm-usage", f"--user-data-dir={os.path.join(folder, 'profile')}",
                f"--host-resolver-rules=MAP {LAUNCHER_HOST} 127.0.0.1"]
        self.session = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}})["sessionId"]

    def _listening(self):
        try:
            self._request("GET", "/status", timeout=5)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def _request(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.read()[:2000]!r}") from None

    def open(self, url):
        self._request("POST", f"/session/{self.session}/url", {"url": url})

    def run_async(self, script, *args, timeout=60):
        self._request("POST", f"/session/{self.session}/timeouts", {"script": timeout * 1000})
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)}, timeout=timeout + 30)

    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=30)
            finally:
                self.session = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class BrowserOriginsTest(LauncherFixture):
    @classmethod
    def setUpClass(cls):
        cls.allowed = Pages("127.0.0.1")
        cls.other = Pages("127.0.0.2")
        cls.allowed_origins = cls.allowed.origin
        try:
            super().setUpClass()
            cls.browser_dir = tempfile.mkdtemp(prefix="tallyd-chromium-")
            cls.browser = Chromium(cls.browser_dir, os.path.join(cls.certs, "webhost", "root.crt"))
        except BaseException:
            cls.allowed.close()
            cls.other.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.close()
            shutil.rmtree(cls.browser_dir, ignore_errors=True)
        finally:
            cls.allowed.close()
            cls.other.close()
            super().tearDownClass()

    def setUp(self):
        self.write_session()
        self.place_stand_in()

    def visit(self, pages, blind):
        self.browser.open(pages.origin + "/")
        base = f"https://{LAUNCHER_HOST}:{self.svc.launcher_port}"
        return self.browser.run_async(PAGE_SCRIPT, base, TICKET, blind)

    def test_only_the_allowed_origins_page_launches(self):
        ticket_checks = len(self.sim.requests("/checkAppLauncherTicket"))
        log_from = len(self.log())

        # Another origin: the page reads nothing, and none of its four requests reaches a
        # handler: no ticket check at the platform, no program started.
        got = self.visit(self.other, blind=True)
        self.assertEqual(got, {"installed": {"error": "TypeError"},
                               "launch": {"error": "TypeError"},
                               "no_cors": "opaque", "image": "error"})
        # Each refusal is logged with the path (its ticket masked) and the origin, quoted.
        other = f'"{self.other.origin}"'
        launches = "/launchRpaApp/******"
        wait_until(lambda: (lines_holding(self.log()[log_from:], launches, other) +
                            lines_holding(self.log()[log_from:], launches, '""')) >= 3,
                   what="three refused launches")
        log = self.log()[log_from:]
        self.assertTrue(one_line_has(log, "/isAppInstalled", other), log)
        self.assertEqual(lines_holding(log, launches, other), 1, log)
        # The blind requests carry no Origin at all (a browser sends none for a no-cors GET).
        self.assertEqual(lines_holding(log, launches, '""'), 2, log)
        self.assertNotIn("launch app: ", log)
        self.assertEqual(len(self.sim.requests("/checkAppLauncherTicket")), ticket_checks)
        self.assertFalse(os.path.exists(self.report))
        self.assertEqual(children(self.svc.proc.pid), [])

        # The allowed origin: the page reads both answers, and its ticket starts the program.
        got = self.visit(self.allowed, blind=False)
        self.assertEqual(got["installed"]["status"], 200, got)
        self.assertEqual(json.loads(got["installed"]["body"])["code"], 200)
        self.assertEqual(got["launch"]["status"], 200, got)
        answer = json.loads(got["launch"]["body"])
        self.assertEqual((answer["code"], answer["data"]), (200, self.svc.path("velmora")))
        self.assertEqual(len(self.sim.requests("/checkAppLauncherTicket")), ticket_checks + 1)
        self.assertEqual(self.read_report()["uid"], self.pw.pw_uid)
        self.assertIn(f"CORS: Origin = {self.allowed.origin} , HTTP  GET", self.log()[log_from:])


if __name__ == "__main__":
    unittest.main()
