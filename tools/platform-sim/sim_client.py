"""Starts a platform simulator for a test and talks to its control endpoints.

    sys.path.insert(0, os.path.join(source_dir, "tools", "platform-sim"))
    from sim_client import PlatformSim

    with PlatformSim(cert_dir=base + "/prdcert", record=base + "/sim") as sim:
        sim.patch_scenario({"force_code": {"/rpaLogin": 10008}})
        ... point the service at localhost:sim.port ...
        uploads = sim.requests(path="/throwsinglepack")

Standard library only. Control calls present the platform client certificate of cert_dir,
the same one the service uses, since the simulator accepts no other.
"""

import http.client
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


class PlatformSim:
    def __init__(self, cert_dir, scenario=None, record=None, port=0, args=()):
        self.cert_dir = cert_dir
        self.scenario_file = scenario
        self.record = record
        self.port = port
        self.args = list(args)
        self.proc = None
        self._tls = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self, timeout=30):
        fd, port_file = tempfile.mkstemp(prefix="platform-sim-port-")
        os.close(fd)
        os.unlink(port_file)
        cmd = [sys.executable, os.path.join(HERE, "platform_sim.py"), "--cert-dir",
               self.cert_dir, "--port", str(self.port), "--port-file", port_file]
        if self.scenario_file:
            cmd += ["--scenario", self.scenario_file]
        if self.record:
            cmd += ["--record", self.record]
        self.proc = subprocess.Popen(cmd + self.args, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        try:
            while not os.path.exists(port_file):
                if self.proc.poll() is not None:
                    raise RuntimeError(f"platform-sim ended with status {self.proc.returncode}")
                if time.monotonic() > deadline:
                    raise RuntimeError("platform-sim did not start")
                time.sleep(0.05)
            with open(port_file) as f:
                self.port = int(f.read())
        except BaseException:
            self.stop()
            raise
        finally:
            if os.path.exists(port_file):
                os.unlink(port_file)
        return self

    def stop(self, timeout=10):
        """Stops the simulator with SIGTERM; returns its exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def url(self, path="", host="localhost"):
        return f"https://{host}:{self.port}{path}"

    def tls_context(self):
        if self._tls is None:
            ctx = ssl.create_default_context(cafile=os.path.join(self.cert_dir, "ca.crt"))
            ctx.load_cert_chain(os.path.join(self.cert_dir, "client.pem"),
                                os.path.join(self.cert_dir, "client.key"))
            self._tls = ctx
        return self._tls

    def control(self, method, what, value=None, query=""):
        """One control call; returns (HTTP status, decoded JSON answer)."""
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.tls_context(),
                                           timeout=30)
        try:
            body = None if value is None else json.dumps(value).encode("utf-8")
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, f"/__control/{what}{query}", body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()

    def _ok(self, method, what, value=None, query=""):
        status, answer = self.control(method, what, value, query)
        if status != 200:
            raise RuntimeError(f"platform-sim {method} {what}: {status} {answer}")
        return answer

    def scenario(self):
        return self._ok("GET", "scenario")

    def patch_scenario(self, patch):
        """Merges patch into the scenario (JSON merge patch: null removes a member)."""
        return self._ok("POST", "scenario", patch)

    def replace_scenario(self, scenario):
        return self._ok("PUT", "scenario", scenario)

    def requests(self, path=None, since=0):
        params = {"since": since}
        if path:
            params["path"] = path
        query = "?" + urllib.parse.urlencode(params)
        return self._ok("GET", "requests", query=query)

    def stats(self):
        return self._ok("GET", "stats")

    def reset(self):
        """Forgets the record and zeroes the counters; the scenario stays."""
        return self._ok("POST", "reset")
