"""The real tallyd against the platform simulator, for the local API's tests and benchmark.

    certs = provision()                        # once per module; remove it at the end
    with PlatformSim(cert_dir=certs + "/prdcert", scenario=path) as sim:
        svc = Service(certs, sim.port)         # its own base directory, ports, registry, hosts
        svc.start()
        client = svc.client()
        status, answer = client.call("/rpaLogin", form={"name": ..., "password": ...})
        ...
        svc.stop(); svc.remove()                # the stop is checked (tallyd_harness)

Requests go through curl with the desktop client certificate (mutual TLS). The store can be
opened beside the service with the sqlcipher shell (Service.sql): the key is derived from the
database path, the device identifier and the two key formats that this harness writes into
tallyd.conf.
"""

import hashlib
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import tallyd_harness  # noqa: E402
from tallyd_harness import (SIM_DIR, lines_holding, one_line_has,  # noqa: E402,F401
                            provision as _provision, wait_until)

# Key formats of the test installations (11 and 9 characters, two %s each).
KEY_FORMAT_1 = "ts@%s|%s!ab"
KEY_FORMAT_2 = "%s*cd*%s~"
APP_PATH_KEY = "SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/tallyd.exe"
JSON_TYPE = "application/json; charset=utf-8"


def provision():
    """Certificate material for every service of a module, made once."""
    return _provision("tallyd-api-certs-")


def zip_bytes(files):
    """A ZIP archive of {name: bytes}, as a user would drop into a watched folder."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return buf.getvalue()


class Client(tallyd_harness.Client):
    """The desktop program's side of the local API, with the answers read as envelopes."""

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


class Service(tallyd_harness.Installation):
    """One installation of tallyd: base directory with its own copy of the program,
    tallyd.conf, registry root, hosts file, hardware identity files and ports."""

    def __init__(self, certs, sim_port, board_serial="BOARD-TEST-0001", conf_extra=""):
        super().__init__(certs, "tallyd-api-")
        self.registry = self.path("registry")
        os.makedirs(os.path.join(self.registry, APP_PATH_KEY))
        os.makedirs(os.path.join(self.registry, "SOFTWARE", "Pelloran"))
        self.set_board_serial(board_serial)
        with open(self.path("cpuinfo"), "w") as f:
            f.write("processor\t: 0\nphysical id\t: 0\n")
        self.write_conf([("platform_host", "localhost"), ("platform_port", sim_port),
                         ("registry_root", self.registry), ("unit_dir", self.path("units")),
                         ("board_serial_file", self.path("board_serial")),
                         ("cpuinfo_file", self.path("cpuinfo")),
                         ("db_key_format_1", KEY_FORMAT_1), ("db_key_format_2", KEY_FORMAT_2),
                         ("platform_timeout_seconds", 20)], conf_extra)

    def set_board_serial(self, serial):
        """The hardware identity seam: the device identifier follows this file at once."""
        with open(self.path("board_serial"), "w") as f:
            f.write(serial + "\n")

    def start(self, timeout=30):
        """Starts tallyd in the console; its standard error goes to self.stderr_path. Ended
        by stop() (checked: exit status 0, nothing on standard error but tallyd's own lines),
        kill() (a crash on purpose) or remove()."""
        self.spawn()
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"tallyd ended with {self.proc.returncode}:\n{self.log()}\n"
                                     f"--- standard error ---\n{self.stderr()}")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.api_port)) == 0:
                    return self
            if time.monotonic() > deadline:
                raise AssertionError(f"the local API does not listen:\n{self.log()}")
            time.sleep(0.05)

    def restart(self):
        self.stop()
        return self.start()

    def client(self, http2=False, run_as=None, certs=None):
        """A client of the local API; with `run_as` (uid, gid) it runs as that local user, with
        the copy of the certificate material in `certs` (see Client)."""
        return Client(certs or self.certs, self.api_port, http2, run_as)

    # --- The store, beside the service -------------------------------------------------------

    def db_path(self):
        return self.path("rspa.dat")

    def service_path(self, path):
        """`path` as the service names it (another system's form in a subclass)."""
        return path

    def db_key(self, device):
        path = self.service_path(self.db_path())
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


class SimulatedPlatformCase(unittest.TestCase):
    """A test case with a temp folder of its own, the platform simulator answering SCENARIO,
    and an installation of tallyd against it (self.svc, not started). Certificates are made
    once per class."""

    SCENARIO = {}
    TMP_PREFIX = "tallyd-"
    SERVICE = Service  # the installation's kind (another build's in a subclass)

    @classmethod
    def setUpClass(cls):
        cls.certs = provision()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        # Cleanups, so that each runs although one before it fails (a stop found unclean).
        from sim_client import PlatformSim
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        scenario = os.path.join(self.tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(self.SCENARIO, f)
        self.sim = PlatformSim(cert_dir=os.path.join(self.certs, "prdcert"), scenario=scenario)
        self.sim.start()
        self.addCleanup(self.sim.stop)
        self.new_service()

    def new_service(self, conf_extra=""):
        """Another installation of tallyd against the simulator as self.svc (not started),
        removed at the end as the first one is: for a case of a table that needs a database of
        its own, or settings of its own (`conf_extra`, lines of tallyd.conf)."""
        self.svc = self.SERVICE(self.certs, self.sim.port, conf_extra=conf_extra)
        self.addCleanup(self.svc.remove)
        return self.svc

    def make_zip(self, path, entries):
        """Makes the archive `path` with the zip tool from `entries` (name -> bytes)."""
        stage = tempfile.mkdtemp(dir=self.tmp)
        for entry, data in entries.items():
            with open(os.path.join(stage, entry), "wb") as f:
                f.write(data)
        subprocess.run(["zip", "-X", "-q", path, *entries], cwd=stage, check=True)

    def uploaded_names(self):
        """The names of the files the simulator received as uploads, in order."""
        return [p["filename"] for u in self.sim.requests(path="/throwsinglepack")
                for p in u["parts"] if p["name"] == "files"]

    def backed_up(self, folder, name):
        """The backup copy of `name` in `folder`'s ".backup", or None."""
        backup = os.path.join(folder, ".backup")
        if not os.path.isdir(backup):
            return None
        found = [n for n in os.listdir(backup) if n.endswith(" " + name)]
        return os.path.join(backup, found[0]) if found else None

    def drop_zip_into(self, folder, name, entries):
        """Makes `name` from `entries` and moves it into `folder` in one rename."""
        staged = os.path.join(tempfile.mkdtemp(dir=self.tmp), name)
        self.make_zip(staged, entries)
        os.rename(staged, os.path.join(folder, name))

