"""The two HTTPS listeners of the real tallyd, talked to by real clients: curl (HTTP/1.1 and
HTTP/2), nghttp, openssl s_client, and Python's own TLS client where a test needs exact
timing between requests of one connection.

Each test runs tallyd in the foreground in a base directory of its own with its own ports;
the certificate material comes from scripts/provision-certs, made once for the module.
"""

import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import tallyd_harness  # noqa: E402
from tallyd_harness import free_port  # noqa: E402

PROVISION = os.path.join(os.environ["TALLY_SOURCE_DIR"], "scripts", "provision-certs")
LAUNCHER_HOST = "launcher.example.test"
DURATION = r"[0-9.]+(ns|µs|ms|s)"
# A local API request without a token: the envelope of "not logged in".
NOT_LOGGED_IN = r'^\{"code":20102,"msg":"用户未登录","requestid":"isWatching@\d+"\}$'
BURST, RATE = 10, 5  # each connection's bucket: its size, and tokens back per second
PAGE_ORIGIN = "https://page.example"  # the page origin the installations allow
CORS_HEADERS = {
    "access-control-allow-origin": PAGE_ORIGIN,
    "access-control-allow-headers":
        "Origin,X-Requested-With,X-Extra-Header,Content-Type,Accept,AccessToken,X-CSRF-Token,"
        "Authorization,Token,Cache-Control,Content-Language,errcallback,logintype,notoken,"
        "pragma",
    "access-control-allow-credentials": "true",
    "access-control-allow-methods": "POST, GET, OPTIONS, PUT, DELETE, UPDATE",
    "access-control-expose-headers":
        "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Cache-Control,"
        "Content-Language,Content-Type,errcallback,logintype,notoken,pragma",
    "vary": "Origin",
}

CERTS = None


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="tallyd-http-certs-")
    subprocess.run([PROVISION, CERTS, "--launcher-host", LAUNCHER_HOST], check=True,
                   capture_output=True)


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def cert(*parts):
    return os.path.join(CERTS, *parts)


def accepts_connections(port, address="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as s:
        s.settimeout(5)
        return s.connect_ex((address, port)) == 0


def log_messages(text):
    """The messages of the log's lines, without the date and source prefix."""
    return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: ", "", line)
            for line in text.splitlines()]


class Tallyd(tallyd_harness.Installation):
    """tallyd in the foreground in a base directory of its own; every run is checked at its
    end as the harness checks it (exit status, standard error)."""

    def __init__(self, api_port=None, conf=""):
        super().__init__(CERTS, "tallyd-http-")
        for d in ("registry", "units"):
            os.makedirs(self.path(d))
        if api_port:
            self.api_port = api_port
        self.write_conf([("registry_root", self.path("registry")),
                         ("unit_dir", self.path("units")), ("launcher_host", LAUNCHER_HOST),
                         ("platform_host", "127.0.0.1"), ("platform_port", free_port()),
                         ("launcher_allowed_origins", PAGE_ORIGIN)], conf)

    def start(self, wait=True):
        self.spawn()
        if wait:
            self.wait_log(rf"truely SSL listenning at port {self.api_port}$")
            self.wait_log(rf"plain SSL listenning at port {self.launcher_port}$")
            self.wait_log(r"^Launch local services successfully$")
            self.wait_until(lambda: accepts_connections(self.api_port) and
                            accepts_connections(self.launcher_port), "listeners")
        return self

    def messages(self):
        return log_messages(self.log())

    def wait_until(self, done, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if done():
                return
            time.sleep(0.05)
        raise AssertionError(f"no {what} within {timeout} s; log:\n{self.log()}")

    def wait_log(self, pattern, count=1):
        self.wait_until(
            lambda: sum(1 for m in self.messages() if re.search(pattern, m)) >= count,
            f"{count} x {pattern!r} in the log")

    # Clients.

    def api_url(self, path):
        return f"https://localhost:{self.api_port}{path}"

    def launcher_url(self, path):
        return f"https://{LAUNCHER_HOST}:{self.launcher_port}{path}"

    def curl(self, url, *args, client_cert="desktop", http2=False):
        """(exit status, status code, header text, body) of one curl call; to the launcher, as a
        page of the allowed origin calls it."""
        header_file = self.path(f"headers-{threading.get_ident()}-{time.monotonic_ns()}")
        cmd = ["curl", "-sS", "-o", "-", "-D", header_file,
               "-w", "\n%{http_code}", "--max-time", "30",
               "--http2" if http2 else "--http1.1"]
        if LAUNCHER_HOST in url:
            cmd += ["--resolve", f"{LAUNCHER_HOST}:{self.launcher_port}:127.0.0.1",
                    "--cacert", cert("webhost", "root.crt"), "-H", f"Origin: {PAGE_ORIGIN}"]
        else:
            cmd += ["--cacert", cert("localhost", "ca.crt")]
        if client_cert == "desktop":
            cmd += ["--cert", cert("cert", "client.pem"), "--key", cert("cert", "client.key")]
        elif client_cert == "foreign":  # issued by the platform's authority
            cmd += ["--cert", cert("prdcert", "client.pem"), "--key",
                    cert("prdcert", "client.key")]
        r = subprocess.run(cmd + list(args) + [url], capture_output=True, timeout=60)
        out = r.stdout.decode("utf-8", "replace")
        body, _, code = out.rpartition("\n")
        headers = ""
        if os.path.exists(header_file):
            with open(header_file) as f:
                headers = f.read()
            os.remove(header_file)
        return r.returncode, int(code or 0), headers, body

    def desktop_tls(self):
        ctx = ssl.create_default_context(cafile=cert("localhost", "ca.crt"))
        ctx.load_cert_chain(cert("cert", "client.pem"), cert("cert", "client.key"))
        return ctx


def header_map(text):
    out = {}
    for line in text.splitlines()[1:]:
        name, sep, value = line.partition(":")
        if sep:
            out[name.strip().lower()] = value.strip()
    return out


class HttpTest(unittest.TestCase):
    def tallyd(self, **kw):
        t = Tallyd(**kw)
        self.addCleanup(t.remove)
        return t

    def count(self, messages, pattern):
        return sum(1 for m in messages if re.fullmatch(pattern, m))


def admitted_bound(seconds):
    """What one connection's bucket may let through over `seconds`: the burst, the refill, and
    one for a token that was nearly whole when the span began."""
    return BURST + RATE * seconds + 1


def nghttp_seconds(text):
    """nghttp's "+7.33ms" / "+411us" / "+1.02s" as seconds."""
    value, unit = re.fullmatch(r"\+([0-9.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]


class RateLimitTest(HttpTest):
    def test_requests_at_once_over_one_http2_connection_are_held_to_the_bucket(self):
        t = self.tallyd().start()
        sent = 30
        r = subprocess.run(
            ["nghttp", "-s", "-m", str(sent), "--cert", cert("cert", "client.pem"), "--key",
             cert("cert", "client.key"), t.api_url("/isWatching")],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = re.findall(r"^\s*\d+\s+(\+\S+)\s+(\+\S+)\s+\S+\s+(\d{3})\s", r.stdout, re.M)
        self.assertEqual(len(rows), sent, r.stdout)
        codes = [code for _, _, code in rows]
        self.assertEqual(set(codes) - {"200", "429"}, set(), r.stdout)
        refused = codes.count("429")
        self.assertEqual(r.stdout.count("Too Many Requests\n"), refused)
        # From the first request sent to the last answer received: every admission lies within.
        span = (max(nghttp_seconds(end) for end, _, _ in rows) -
                min(nghttp_seconds(start) for _, start, _ in rows))
        admitted = sent - refused
        self.assertGreaterEqual(admitted, BURST, r.stdout)  # the bucket starts full
        self.assertLessEqual(admitted, admitted_bound(span), f"over {span:.3f} s\n{r.stdout}")
        t.wait_log(rf"GET /isWatching {DURATION}", count=sent)
        messages = t.messages()
        self.assertEqual(self.count(messages, r"/isWatching"), sent)
        self.assertEqual(self.count(messages, rf"GET /isWatching {DURATION}"), sent)

    def test_request_200ms_after_a_429_on_the_same_connection_is_served(self):
        t = self.tallyd().start()
        conn = http.client.HTTPSConnection("localhost", t.api_port, context=t.desktop_tls(),
                                           timeout=30)
        self.addCleanup(conn.close)
        conn.connect()
        # One request after another until the bucket refuses one; each admitted request must
        # fit the bucket's bound for the time since the first was sent.
        first_sent = time.monotonic()
        admitted = 0
        for _ in range(1000):
            conn.request("GET", "/isWatching")
            resp = conn.getresponse()
            body = resp.read()
            if resp.status == 429:
                break
            self.assertEqual(resp.status, 200, body)
            self.assertRegex(body.decode(), NOT_LOGGED_IN)
            admitted += 1
            span = time.monotonic() - first_sent
            self.assertLessEqual(admitted, admitted_bound(span), f"over {span:.3f} s")
        self.assertEqual(resp.status, 429, f"no refusal after {admitted} requests")
        self.assertGreaterEqual(admitted, BURST)  # the bucket starts full
        self.assertEqual(body, b"Too Many Requests\n")
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        time.sleep(0.2)  # one token's refill
        conn.request("GET", "/isWatching")
        resp = conn.getresponse()
        body = resp.read()
        self.assertNotEqual(resp.status, 429)
        self.assertEqual(resp.status, 200, body)
        self.assertRegex(body.decode(), NOT_LOGGED_IN)

    def test_eleven_connections_are_all_served(self):
        t = self.tallyd().start()
        results = [None] * 11

        def one(i):
            results[i] = t.curl(t.api_url("/isWatching"), http2=i % 2 == 0)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(11)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        for rc, code, _, body in results:
            self.assertEqual(rc, 0, body)
            self.assertNotIn(code, (0, 429), body)
            self.assertEqual(code, 200, body)
            self.assertRegex(body, NOT_LOGGED_IN)


class HandshakeTest(HttpTest):
    def test_local_api_requires_a_client_certificate_of_its_authority(self):
        t = self.tallyd().start()
        mark = len(t.messages())
        for client_cert in ("none", "foreign"):
            with self.subTest(client_cert=client_cert):
                for http2 in (False, True):
                    rc, code, _, _ = t.curl(t.api_url("/isWatching"), client_cert=client_cert,
                                            http2=http2)
                    self.assertNotEqual(rc, 0)
                    self.assertEqual(code, 0)
                # TLS 1.2 settles the client certificate inside the handshake itself.
                args = ["openssl", "s_client", "-tls1_2", "-connect",
                        f"127.0.0.1:{t.api_port}", "-CAfile", cert("localhost", "ca.crt")]
                if client_cert == "foreign":
                    args += ["-cert", cert("prdcert", "client.pem"), "-key",
                             cert("prdcert", "client.key")]
                r = subprocess.run(args, input=b"", capture_output=True, timeout=60)
                self.assertNotEqual(r.returncode, 0, r.stdout)
        # No handler ran and the service log did not hear of it; standard error did.
        for m in t.messages()[mark:]:
            self.assertNotRegex(m, r"isWatching|TLS|handshake|certificate")
        t.wait_until(lambda: t.stderr().count("http: TLS handshake error from 127.0.0.1:")
                     >= 6, "handshake errors on standard error")

        # The desktop client's certificate passes, over TLS 1.2 as well.
        r = subprocess.run(
            ["openssl", "s_client", "-tls1_2", "-connect", f"127.0.0.1:{t.api_port}",
             "-CAfile", cert("localhost", "ca.crt"), "-cert", cert("cert", "client.pem"),
             "-key", cert("cert", "client.key"), "-verify_return_error"],
            input=b"", capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_launcher_takes_a_client_without_certificate_but_checks_one_offered(self):
        t = self.tallyd().start()
        for http2 in (False, True):
            rc, code, headers, body = t.curl(t.launcher_url("/isAppInstalled"),
                                             client_cert="none", http2=http2)
            self.assertEqual((rc, code), (0, 200))
            self.assertRegex(body, r'^\{"code":200,"msg":"ok","requestid":"isAppInstalled-\d+"\}')
            self.assertEqual(header_map(headers)["access-control-allow-origin"], PAGE_ORIGIN)
        # The desktop certificate is not from the launcher's client authority.
        rc, code, _, _ = t.curl(t.launcher_url("/isAppInstalled"), client_cert="desktop")
        self.assertNotEqual(rc, 0)
        # The chain presented is the leaf for the web host followed by its issuer.
        r = subprocess.run(
            ["openssl", "s_client", "-showcerts", "-servername", LAUNCHER_HOST, "-connect",
             f"127.0.0.1:{t.launcher_port}", "-CAfile", cert("webhost", "root.crt"),
             "-verify_return_error"], input=b"", capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"-----BEGIN CERTIFICATE-----"), 2)

    def test_only_tls12_with_forward_secret_aead_suites_or_tls13(self):
        t = self.tallyd().start()
        # Both listeners hold RSA certificates (scripts/provision-certs), hence ECDHE-RSA.
        listeners = {
            "local API": ["-connect", f"127.0.0.1:{t.api_port}", "-CAfile",
                          cert("localhost", "ca.crt"), "-cert", cert("cert", "client.pem"),
                          "-key", cert("cert", "client.key")],
            "launcher": ["-connect", f"127.0.0.1:{t.launcher_port}", "-servername",
                         LAUNCHER_HOST, "-CAfile", cert("webhost", "root.crt")],
        }
        cases = [
            # (client offer, handshake completes); SECLEVEL=0 lets the client itself offer
            # what the system's configuration would keep it from offering.
            (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
            (["-tls1_2", "-cipher", "AES128-SHA"], False),          # static RSA, CBC
            (["-tls1_2", "-cipher", "AES256-GCM-SHA384"], False),   # static RSA key exchange
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], False),  # CBC
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
            (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
            (["-tls1_3"], True),
        ]
        for name, target in listeners.items():
            for offer, accepted in cases:
                with self.subTest(listener=name, offer=" ".join(offer)):
                    r = subprocess.run(["openssl", "s_client", "-verify_return_error"] + target +
                                       offer, input=b"", capture_output=True, timeout=60)
                    self.assertEqual(r.returncode == 0, accepted, r.stdout + r.stderr)

    def test_renegotiation_is_refused(self):
        t = self.tallyd().start()
        p = subprocess.Popen(
            ["openssl", "s_client", "-tls1_2", "-msg", "-connect", f"127.0.0.1:{t.launcher_port}",
             "-servername", LAUNCHER_HOST, "-CAfile", cert("webhost", "root.crt")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stdin.close)
        watchdog = threading.Timer(60, p.kill)  # only against a hang; nothing waits on it
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        seen = []
        for line in iter(p.stdout.readline, b""):
            seen.append(line)
            if b"Verify return code" in line:
                break  # the first handshake is done
        # "R" on a line of its own makes s_client start a new handshake on the connection.
        p.stdin.write(b"R\n")
        p.stdin.flush()
        for line in iter(p.stdout.readline, b""):
            seen.append(line)
            if b"no_renegotiation" in line or b"Finished" in line:
                break
        output = b"".join(seen)
        self.assertIn(b"RENEGOTIATING", output)
        self.assertIn(b"Alert [length 0002], warning no_renegotiation", output)


class RouterTest(HttpTest):
    def test_answers_outside_the_routes_leave_no_log_line(self):
        t = self.tallyd().start()
        mark = len(t.messages())
        cases = [
            # (url, extra curl args, status, body, location)
            (t.api_url("/rpaLogin"), [], 405, "", None),
            (t.api_url("/nothing"), [], 404, "404 page not found\n", None),
            (t.api_url("/isWatching/"), [], 404, "404 page not found\n", None),
            (t.api_url("/a/../isWatching?token=x"), ["--path-as-is"], 301, "",
             "/isWatching?token=x"),
            (t.api_url("//isWatching"), ["--path-as-is"], 301, "", "/isWatching"),
            (t.launcher_url("/launchRpaApp/abc"), ["-X", "OPTIONS"], 405, "", None),
            (t.launcher_url("/launchRpaApp/"), [], 404, "404 page not found\n", None),
        ]
        for url, args, status, body, location in cases:
            for http2 in (False, True):
                with self.subTest(url=url, args=args, http2=http2):
                    client_cert = "none" if LAUNCHER_HOST in url else "desktop"
                    rc, code, headers, got = t.curl(url, *args, client_cert=client_cert,
                                                    http2=http2)
                    self.assertEqual(rc, 0)
                    self.assertEqual(code, status)
                    self.assertEqual(got, body)
                    if location:
                        self.assertEqual(header_map(headers)["location"], location)
        # Other parts of the service may log meanwhile; none of these requests did.
        for m in t.messages()[mark:]:
            self.assertNotRegex(m, r"rpaLogin|nothing|isWatching|launchRpaApp|CORS|GET|OPTIONS")

    def test_options_on_is_app_installed_is_answered_by_cors(self):
        t = self.tallyd().start()
        for http2 in (False, True):
            with self.subTest(http2=http2):
                mark = len(t.messages())
                rc, code, headers, body = t.curl(
                    t.launcher_url("/isAppInstalled"), "-X", "OPTIONS", client_cert="none",
                    http2=http2)
                self.assertEqual((rc, code, body), (0, 204, ""))
                got = header_map(headers)
                for name, value in CORS_HEADERS.items():
                    self.assertEqual(got.get(name), value, name)
                self.assertNotIn("content-type", got)
                t.wait_log(rf"OPTIONS /isAppInstalled {DURATION}", count=1 + http2)
                new = [m for m in t.messages()[mark:]
                       if "isAppInstalled" in m or m.startswith(("CORS", "Export"))]
                self.assertEqual(len(new), 3, new)
                self.assertEqual(new[:2], ["/isAppInstalled",
                                           "CORS: Origin = https://page.example , HTTP  OPTIONS"])
                self.assertRegex(new[2], rf"^OPTIONS /isAppInstalled {DURATION}$")

    def test_launch_ticket_is_masked_in_both_lines(self):
        t = self.tallyd().start()
        rc, code, _, body = t.curl(
            t.launcher_url("/launchRpaApp/TICKET-1234?ticket=TICKET-5678&x=1"),
            client_cert="none")
        # No desktop program in this installation: found missing before the platform is asked.
        self.assertEqual((rc, code), (0, 200), body)
        self.assertRegex(body, r'^\{"code":10005,"msg":"程序信息丢失,需要重新安装App",'
                               r'"requestid":"launchRpaApp-\d+"\}$')
        t.wait_log(rf"GET /launchRpaApp/\S+ {DURATION}")
        log = t.log()
        self.assertNotIn("TICKET-", log)
        messages = t.messages()
        self.assertIn("/launchRpaApp/******?ticket=******&x=1", messages)
        self.assertEqual(
            self.count(messages, rf"GET /launchRpaApp/\*\*\*\*\*\* {DURATION}"), 1)


class ListenerSetupTest(HttpTest):
    def test_a_taken_port_stops_only_that_listener(self):
        with socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET) as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("", 0))
            taken.listen()
            port = taken.getsockname()[1]
            t = self.tallyd(api_port=port).start(wait=False)
            t.wait_log(rf"plain SSL listenning at port {t.launcher_port}$")
            t.wait_log(r"^HTTPS server stopped\.$")
            messages = t.messages()
            listening = messages.index(f"truely SSL listenning at port {port}")
            failed = next(i for i, m in enumerate(messages) if m.startswith("ListenAndServeTLS2: "))
            self.assertGreater(failed, listening)
            self.assertIn(f":{port}", messages[failed])
            self.assertIn("address already in use", messages[failed].lower())
            self.assertEqual(messages[failed + 1:].count("HTTPS server stopped."), 1)
            self.assertIn("Launch local services successfully", messages)
            # The launcher serves on, and the database was opened before.
            t.wait_until(lambda: accepts_connections(t.launcher_port), "launcher listener")
            rc, code, _, _ = t.curl(t.launcher_url("/isAppInstalled"), client_cert="none")
            self.assertEqual((rc, code), (0, 200))
            self.assertTrue(os.path.exists(t.path("rspa.dat")))
            self.assertIsNone(t.proc.poll())

    def test_listeners_take_loopback_only_unless_widened(self):
        # Another address of this machine, which every machine has: a socket bound to
        # 127.0.0.1 refuses a connection to 127.0.0.2, one bound to every address takes it.
        outside = "127.0.0.2"
        cases = [
            # (tallyd.conf line, reachable on the other address)
            ("", False),
            ("listen_address = 0.0.0.0\n", True),
            ("listen_address = ::\n", True),
        ]
        for conf, reachable in cases:
            with self.subTest(conf=conf):
                t = Tallyd(conf=conf)
                try:
                    t.start()
                    for port in (t.api_port, t.launcher_port):
                        self.assertTrue(accepts_connections(port, "127.0.0.1"))
                        self.assertEqual(accepts_connections(port, outside), reachable)
                    # A real request arrives by both names of loopback.
                    for host in ("localhost", "127.0.0.1"):
                        rc, code, _, body = t.curl(f"https://{host}:{t.api_port}/isWatching")
                        self.assertEqual((rc, code), (0, 200), body)
                finally:
                    t.remove()

    def test_unreadable_certificate_material(self):
        cases = [
            # (file taken away, process ends, log text)
            ("ca.crt", False, "ReadFile err: open "),
            ("server.pem", True, "program corrupt! open "),
            ("server.key", True, "program corrupt! open "),
        ]
        for missing, ends, text in cases:
            with self.subTest(missing=missing):
                t = Tallyd()
                try:
                    os.remove(t.path("localhost", missing))
                    t.start(wait=False)
                    if ends:
                        t.wait_exit(1)
                    else:
                        t.wait_log(r"^Failed to launch local services$")
                        self.assertIsNone(t.proc.poll())
                    line = next((m for m in t.messages() if m.startswith(text)), None)
                    self.assertIsNotNone(line, t.log())
                    self.assertIn(missing, line)
                    self.assertNotIn("SSL listenning", t.log())
                    self.assertFalse(accepts_connections(t.api_port))
                finally:
                    t.remove()


if __name__ == "__main__":
    unittest.main()
