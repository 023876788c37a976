"""The real tallyd against the platform simulator, for the local API's tests and benchmark.

    certs = provision()                        # once per module; remove it at the end
    with PlatformSim(cert_dir=certs + "/prdcert", scenario=path) as sim:
        svc = Service(certs, sim.port)         # its own base directory, ports, registry, hosts
        svc.start()
        client = svc.client()
        status, answer = client.call("/rpaLogin", form={"name": ..., "password": ...})
        ...
        svc.stop(); svc.remove()

Requests go through curl with the desktop client certificate (mutual TLS). The store can be
opened beside the service with the sqlcipher shell (Service.sql): the key is derived from the
database path, the device identifier and the two key formats that this harness writes into
tallyd.conf.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SOURCE = os.environ.get("TALLY_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
TALLYD = os.environ.get("TALLYD", os.path.join(SOURCE, "build", "service", "tallyd"))
PROVISION = os.path.join(SOURCE, "scripts", "provision-certs")
SIM_DIR = os.path.join(SOURCE, "tools", "platform-sim")

# Key formats of the test installations (11 and 9 characters, two %s each).
KEY_FORMAT_1 = "ts@%s|%s!ab"
KEY_FORMAT_2 = "%s*cd*%s~"
APP_PATH_KEY = "SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/tallyd.exe"
JSON_TYPE = "application/json; charset=utf-8"


def provision():
    """Certificate material for every service of a module, made once."""
    certs = tempfile.mkdtemp(prefix="tallyd-api-certs-")
    subprocess.run([PROVISION, certs], check=True, capture_output=True)
    return certs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=30, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {timeout} s")
        time.sleep(interval)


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

    def call(self, path, **kw):
        """A request whose answer must be an envelope: returns (HTTP status, decoded envelope)."""
        status, headers, data = self.request(path, **kw)
        if status != 200:
            raise AssertionError(f"{path}: HTTP {status}, body {data!r}")
        if headers.get("content-type") != JSON_TYPE:
            raise AssertionError(f"{path}: content type {headers.get('content-type')!r}")
        return status, json.loads(data)

    def envelope(self, path, **kw):
        return self.call(path, **kw)[1]

    def login(self, name, password):
        answer = self.envelope("/rpaLogin", form={"name": name, "password": password})
        if answer["code"] != 200:
            raise AssertionError(f"log-in of {name} failed: {answer}")
        return answer["data"]["token"], answer


class Service:
    """One installation of tallyd: base directory with its own copy of the program,
    tallyd.conf, registry root, hosts file, hardware identity files and ports."""

    def __init__(self, certs, sim_port, board_serial="BOARD-TEST-0001", conf_extra=""):
        self.certs = certs
        self.dir = tempfile.mkdtemp(prefix="tallyd-api-")
        self.exe = os.path.join(self.dir, "tallyd")
        shutil.copy2(TALLYD, self.exe)
        self.registry = self.path("registry")
        os.makedirs(os.path.join(self.registry, APP_PATH_KEY))
        os.makedirs(os.path.join(self.registry, "SOFTWARE", "Pelloran"))
        with open(self.path("hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        self.set_board_serial(board_serial)
        with open(self.path("cpuinfo"), "w") as f:
            f.write("processor\t: 0\nphysical id\t: 0\n")
        shutil.copytree(os.path.join(certs, "localhost"), self.path("localhost"))
        self.api_port = free_port()
        self.launcher_port = free_port()
        with open(self.path("tallyd.conf"), "w") as f:
            f.write(f"platform_host = localhost\nplatform_port = {sim_port}\n"
                    f"platform_cert_dir = {certs}/prdcert\n"
                    f"launcher_cert_dir = {certs}/webhost\n"
                    f"api_port = {self.api_port}\nlauncher_port = {self.launcher_port}\n"
                    f"registry_root = {self.registry}\nhosts_file = {self.path('hosts')}\n"
                    f"unit_dir = {self.path('units')}\n"
                    f"board_serial_file = {self.path('board_serial')}\n"
                    f"cpuinfo_file = {self.path('cpuinfo')}\n"
                    f"db_key_format_1 = {KEY_FORMAT_1}\ndb_key_format_2 = {KEY_FORMAT_2}\n"
                    f"platform_timeout_seconds = 20\n{conf_extra}")
        self.proc = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def set_board_serial(self, serial):
        """The hardware identity seam: the device identifier follows this file at once."""
        with open(self.path("board_serial"), "w") as f:
            f.write(serial + "\n")

    def start(self, timeout=30):
        self.proc = subprocess.Popen([self.exe], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env={k: v for k, v in os.environ.items()
                                          if k not in ("INVOCATION_ID", "NOTIFY_SOCKET")})
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"tallyd ended with {self.proc.returncode}:\n{self.log()}")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.api_port)) == 0:
                    return self
            if time.monotonic() > deadline:
                raise AssertionError(f"the local API does not listen:\n{self.log()}")
            time.sleep(0.05)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def restart(self):
        self.stop()
        return self.start()

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def client(self, http2=False):
        return Client(self.certs, self.api_port, http2)

    def log(self):
        try:
            with open(self.path("rpa.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- The store, beside the service -------------------------------------------------------

    def db_path(self):
        return self.path("rspa.dat")

    def db_key(self, device):
        path = self.db_path()
        first = KEY_FORMAT_1.replace("%s", path, 1).replace("%s", device, 1)
        second = KEY_FORMAT_2.replace("%s", device, 1).replace("%s", path, 1)
        return hashlib.md5(first.encode()).hexdigest() + hashlib.md5(second.encode()).hexdigest()

    def sql(self, device, script):
        """Runs `script` on the service's database with the sqlcipher shell; returns its
        output. `device` is the device identifier the service used (the platform sees it)."""
        prologue = (f"PRAGMA key = \"x'{self.db_key(device)}'\";\n"
                    "PRAGMA cipher_page_size = 1024;\nPRAGMA busy_timeout = 10000;\n")
        done = subprocess.run(["sqlcipher", "-batch", self.db_path()], input=prologue + script,
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0 or "Error" in done.stderr:
            raise AssertionError(f"sqlcipher failed: {done.stderr}")
        return done.stdout
