"""What every integration test of the real tallyd needs: certificate material, free ports, an
installation in a temp base directory of its own with its tallyd.conf and its running tallyd,
and the desktop program's side of the local API (curl with the desktop client certificate).

Every run of tallyd ends in one of three ways, each checked: a stop (Installation.stop: the
signal of a stop control, then exit status 0 and a standard error holding nothing but tallyd's
own lines, "bye" last), a kill on purpose (Installation.kill: SIGKILL, as a crash), or an end
the test expects (Installation.wait_exit: a start that must fail, with its exit status). A
sanitizer's report, a crash or a race at stop therefore fails the test that ran it.

Import it by path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
    import tallyd_harness
"""

import os
import re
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
# What systemd gives a service; left out so that tallyd runs as a console program.
SYSTEMD_VARS = ("INVOCATION_ID", "NOTIFY_SOCKET", "SYSTEMD_EXEC_PID", "JOURNAL_STREAM")
# The date that begins tallyd's own lines on standard error (as in the log).
DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# The lines tallyd writes to standard error while it runs: the HTTPS servers' notes on
# connections (a client that left before its handshake, a full listener, a refused accept) and,
# last, the console's "bye". Anything else there (a sanitizer's report, "runtime error:", a
# fatal message, a library's complaint) is a fault.
OWN_STDERR_LINE = re.compile(DATE + r"(?:http: TLS handshake error from \S+: .+"
                             r"|http: \d+ connections open, as many as the listener takes"
                             r"|http: Accept error: .+; retrying in \d+ms"
                             r"|bye)")
BYE = re.compile(DATE + "bye")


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


def usage(message, program):
    """What tallyd prints on standard error for a command line it does not take: as a console
    program (no command) it prints this with "No command specified!!!" first."""
    return (f"{message}\n\nUsage: {program} <command>\n        where <command> is one of\n"
            "        install, remove, start or stop.\n")


def foreign_stderr(text, program, console=True):
    """The lines of `text`, the standard error of one run of tallyd, that tallyd does not write
    itself; `console` when it ran as a console program (which prints its usage text first)."""
    faults = []
    if console:
        head = usage("No command specified!!!", program)
        if not text.startswith(head):
            faults.append("(the usage text is not first)")
        text = text.replace(head, "", 1)
    return faults + [line for line in text.splitlines() if not OWN_STDERR_LINE.fullmatch(line)]


def assert_clean_stop(returncode, stderr, program, console=True):
    """tallyd ended by one of its stop controls: exit status 0, standard error holding only
    tallyd's own lines and, for a console program, "bye" last. The failure shows all of it."""
    faults = foreign_stderr(stderr, program, console)
    lines = stderr.splitlines()
    if console and not (lines and BYE.fullmatch(lines[-1])):
        faults.append("(the last line is not \"bye\")")
    if returncode != 0 or faults:
        raise AssertionError(f"tallyd did not stop cleanly: exit status {returncode}; not its "
                             f"own on standard error: {faults!r}\n--- standard error ---\n"
                             f"{stderr}")


def wait_until(predicate, timeout=30, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met within {timeout} s")
        time.sleep(interval)


def lines_holding(text, *parts):
    """How many lines of `text` hold every one of `parts`. For the service's own log lines,
    whose words are not a contract: a test asks for the facts a line names, not its wording."""
    return sum(1 for line in text.splitlines() if all(p in line for p in parts))


def one_line_has(text, *parts):
    """Whether one line of `text` holds every one of `parts` (see lines_holding)."""
    return lines_holding(text, *parts) > 0


class Installation:
    """A base directory of its own: a copy of tallyd, a hosts file naming localhost, the local
    API's certificates in "localhost" (a copy, so a test can take a file away) and two free
    ports. The caller adds its own files and then writes tallyd.conf with write_conf.

    Its tallyd runs as self.proc (spawn); standard error is appended to self.stderr_path and
    each run is checked at its end (stop, kill, wait_exit; remove stops a running one).

    A subclass runs another build (tallyd.exe under Wine) by setting `runner` (the words
    before the program on the command line), `shown_name` (the name the program gives itself
    in its usage text) and `stop_signal` (the stop control a console program gets)."""

    runner = ()
    stop_signal = signal.SIGTERM

    def __init__(self, certs, prefix):
        self.certs = certs
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.exe = self.path("tallyd" + os.path.splitext(TALLYD)[1])
        self.shown_name = self.exe
        shutil.copy2(TALLYD, self.exe)
        with open(self.path("hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        shutil.copytree(os.path.join(certs, "localhost"), self.path("localhost"))
        self.api_port = free_port()
        self.launcher_port = free_port()
        self.proc = None
        self.stderr_path = self.path("stderr.txt")
        self._stderr_from = 0  # where the current run's part of stderr_path begins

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

    def spawn(self, *args, env=None):
        """Starts this installation's tallyd with `args` (none: the console program) and
        returns at once; standard output is discarded."""
        self._stderr_from = os.path.getsize(self.stderr_path) if os.path.exists(
            self.stderr_path) else 0
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen([*self.runner, self.exe, *args], cwd=self.dir,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, env=self.env() if env is None else env)
        return self.proc

    def stderr(self):
        """What the current (or last) run wrote to standard error."""
        try:
            with open(self.stderr_path, "rb") as f:
                f.seek(self._stderr_from)
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def _check_running(self, proc):
        """Fails when no run was started, or it ended before the test ended it."""
        if proc is None:
            raise AssertionError("no tallyd runs")
        if proc.poll() is not None:
            raise AssertionError(f"tallyd ended by itself with exit status {proc.returncode}:\n"
                                 f"--- standard error ---\n{self.stderr()}\n--- log (end) ---\n"
                                 f"{self.log()[-4000:]}")

    def stop(self, sig=None, timeout=60):
        """Stops the running tallyd with `sig` (SIGTERM, SIGINT or SIGHUP: a console program's
        stop controls; by default stop_signal) and checks that the stop was clean
        (assert_clean_stop). A tallyd that ended before, or does not end within `timeout` s,
        fails. Nothing runs: nothing to do."""
        proc, self.proc = self.proc, None
        if proc is None:
            return
        self._check_running(proc)
        sig = sig or self.stop_signal
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError(f"tallyd did not end within {timeout} s of {sig.name}; "
                                 f"killed.\n--- standard error ---\n{self.stderr()}")
        assert_clean_stop(proc.returncode, self.stderr(), self.shown_name)

    def kill(self):
        """Kills the running tallyd with SIGKILL on purpose, as a crash would end it. It must
        still have been running, with only its own lines on standard error so far."""
        proc, self.proc = self.proc, None
        self._check_running(proc)
        proc.kill()
        proc.wait()
        foreign = foreign_stderr(self.stderr(), self.shown_name)
        if proc.returncode != -signal.SIGKILL or foreign:
            raise AssertionError(f"tallyd killed: exit status {proc.returncode}; not its own on "
                                 f"standard error: {foreign!r}\n{self.stderr()}")

    def wait_exit(self, code, timeout=60):
        """Waits for the running tallyd to end by itself, as a start that must fail ends: with
        exit status `code` and only its own lines on standard error. Gives that text."""
        proc, self.proc = self.proc, None
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError(f"tallyd still ran after {timeout} s; killed")
        err = self.stderr()
        foreign = foreign_stderr(err, self.shown_name)
        if proc.returncode != code or foreign:
            raise AssertionError(f"tallyd ended with exit status {proc.returncode}, not {code}; "
                                 f"not its own on standard error: {foreign!r}\n{err}")
        return err

    def log(self):
        try:
            with open(self.path("rpa.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def remove(self):
        """Stops a tallyd still running (checked as any stop), then removes the directory."""
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """The desktop program's side of the local API: curl with the desktop client certificate.
    With `run_as` (uid, gid) curl runs as that local user, who must be able to read
    `certs`/cert (a copy of the certificate of its own)."""

    def __init__(self, certs, port, http2=False, run_as=None):
        self.certs = certs
        self.port = port
        self.http2 = http2
        self.run_as = run_as

    def tls_args(self):
        cert = os.path.join(self.certs, "cert")
        return ["--cacert", os.path.join(cert, "ca.crt"), "--cert",
                os.path.join(cert, "client.pem"), "--key", os.path.join(cert, "client.key")]

    def request(self, path, token=None, form=None, body=None, content_type=None, method=None,
                query="", token_header="token", headers=()):
        """One request; returns (HTTP status, response headers (lower-case names), body bytes)."""
        with tempfile.TemporaryDirectory() as tmp:
            if self.run_as:
                os.chown(tmp, *self.run_as)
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
                if self.run_as:
                    os.chown(data, *self.run_as)
                cmd += ["--data-binary", "@" + data]
                cmd += ["-H", f"Content-Type: {content_type or 'application/json'}"]
            if method:
                cmd += ["-X", method]
            cmd.append(f"https://localhost:{self.port}{path}{'?' + query if query else ''}")
            if self.run_as:
                uid, gid = self.run_as
                cmd = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--",
                       *cmd]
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
