"""What every integration test of the real tallyd needs: certificate material, free ports, an
installation in a temp base directory of its own with its tallyd.conf, and the desktop
program's side of the local API (curl with the desktop client certificate).

Import it by path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
    import tallyd_harness
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

SOURCE = os.environ.get("TALLY_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
TALLYD = os.environ.get("TALLYD", os.path.join(SOURCE, "build", "service", "tallyd"))
PROVISION = os.path.join(SOURCE, "scripts", "provision-certs")
SIM_DIR = os.path.join(SOURCE, "tools", "platform-sim")
# What systemd gives a service; left out so that tallyd runs as a console program.
SYSTEMD_VARS = ("INVOCATION_ID", "NOTIFY_SOCKET", "SYSTEMD_EXEC_PID", "JOURNAL_STREAM")


def provision(prefix="tallyd-certs-"):
    """Certificate material for every installation of a module, made once; the caller removes
    the folder at the end."""
    certs = tempfile.mkdtemp(prefix=prefix)
    subprocess.run([PROVISION, certs], check=True, capture_output=True)
    return certs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts_connections(port, timeout=20):
    """Whether the port takes connections within `timeout` (listeners start in the
    background, after the start routine has returned). Tries at least once."""
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def wait_until(predicate, timeout=30, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {timeout} s")
        time.sleep(interval)


class Installation:
    """A base directory of its own: a copy of tallyd, a hosts file naming localhost, the local
    API's certificates in "localhost" (a copy, so a test can take a file away) and two free
    ports. The caller adds its own files and then writes tallyd.conf with write_conf."""

    def __init__(self, certs, prefix):
        self.certs = certs
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.exe = self.path("tallyd")
        shutil.copy2(TALLYD, self.exe)
        with open(self.path("hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        shutil.copytree(os.path.join(certs, "localhost"), self.path("localhost"))
        self.api_port = free_port()
        self.launcher_port = free_port()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_conf(self, settings, extra=""):
        """tallyd.conf: the ports, the two certificate folders and the hosts file of this
        installation, then `settings` (name, value) in order, then the text `extra`."""
        lines = [("api_port", self.api_port), ("launcher_port", self.launcher_port),
                 ("launcher_cert_dir", f"{self.certs}/webhost"),
                 ("platform_cert_dir", f"{self.certs}/prdcert"),
                 ("hosts_file", self.path("hosts")), *settings]
        with open(self.path("tallyd.conf"), "w") as f:
            f.write("".join(f"{name} = {value}\n" for name, value in lines) + extra)

    def env(self, **extra):
        """The caller's environment without systemd's variables, plus `extra`."""
        env = {k: v for k, v in os.environ.items() if k not in SYSTEMD_VARS}
        env.update(extra)
        return env

    def log(self):
        try:
            with open(self.path("rpa.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """The desktop program's side of the local API: curl with the desktop client certificate."""

    def __init__(self, certs, port, http2=False):
        self.certs = certs
        self.port = port
        self.http2 = http2

    def tls_args(self):
        cert = os.path.join(self.certs, "cert")
        return ["--cacert", os.path.join(cert, "ca.crt"), "--cert",
                os.path.join(cert, "client.pem"), "--key", os.path.join(cert, "client.key")]

    def request(self, path, token=None, form=None, body=None, content_type=None, method=None,
                query="", token_header="token", headers=()):
        """One request; returns (HTTP status, response headers (lower-case names), body bytes)."""
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "body")
            head = os.path.join(tmp, "head")
            cmd = ["curl", "-sS", "--max-time", "120", "-o", out, "-D", head, "-w",
                   "%{http_code}", "--http2" if self.http2 else "--http1.1", *self.tls_args()]
            if token is not None:
                cmd += ["-H", f"{token_header}: {token}"]
            for h in headers:
                cmd += ["-H", h]
            if form is not None:
                for name, value in form.items():
                    cmd += ["--data-urlencode", f"{name}={value}"]
            if body is not None:
                data = os.path.join(tmp, "data")
                with open(data, "wb") as f:
                    f.write(body if isinstance(body, bytes) else body.encode("utf-8"))
                cmd += ["--data-binary", "@" + data]
                cmd += ["-H", f"Content-Type: {content_type or 'application/json'}"]
            if method:
                cmd += ["-X", method]
            cmd.append(f"https://localhost:{self.port}{path}{'?' + query if query else ''}")
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=180)
            if done.returncode != 0:
                raise AssertionError(f"curl failed ({done.returncode}): {done.stderr}")
            with open(out, "rb") as f:
                data = f.read()
            headers_out = {}
            with open(head, encoding="latin-1") as f:
                for line in f.read().splitlines()[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers_out[name.strip().lower()] = value.strip()
            return int(done.stdout), headers_out, data
