"""A real systemd for a test: booted by systemd-nspawn in a root of its own, never this machine's.

Booted in a namespace that sees the machine's own /tmp, systemd runs `systemd-tmpfiles --boot`
there and empties it. So the container's root is an overlay of "/" whose upper layer is a
tmpfs (nspawn's --volatile=overlay): whatever the booted system writes or removes stays in that
tmpfs. nspawn refuses --volatile=overlay on "/" itself, so "/" is first bound read-only into a
private mount namespace (with a tmpfs on its /run for nspawn's own state, so that nothing is
left on the machine either) and that binding is the container's directory. /tmp, /var/tmp and
/run inside are fresh tmpfs; the network is private (loopback only).

    with Container("tally-test-1234") as c:       # booted; stopped and gone at the end
        c.run("systemctl", "is-active", "dbus")   # a command inside (all its namespaces)
        c.path("/etc/hosts")                      # a file inside, seen from the machine
        with c.network():                         # this thread in the container's network
            ...                                   # sockets and programs started here too

No machined runs on these machines, so the container is not registered: its leader process is
the one child of the nspawn process, and commands enter its namespaces with nsenter.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import tempfile
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

# Run by `unshare --mount --propagation private`, so the mounts are the namespace's alone and
# go with it; $0 is the machine name.
_START = r"""set -e
mount -t tmpfs -o mode=0755 tally-nspawn-run /run
mkdir /run/root
mount --bind / /run/root
mount -o remount,bind,ro /run/root
exec systemd-nspawn --quiet --directory=/run/root --volatile=overlay --boot \
  --private-network --register=no --keep-unit --link-journal=no --machine="$0" \
  --tmpfs=/tmp --tmpfs=/var/tmp --console=pipe
"""

# What a command inside gets for an environment: nothing of the test's own.
_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG": "C.UTF-8", "HOME": "/root", "TERM": "dumb"}


def _halt_with_parent():
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Container:
    def __init__(self, name, boot_timeout=90):
        self.name = name
        self.boot_timeout = boot_timeout
        self.proc = None
        self.leader = None
        self._console = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._console = tempfile.NamedTemporaryFile(prefix="nspawn-console-", suffix=".txt")
        # A session of its own: the whole group can be killed when a stop does not end it. Should
        # the test itself be killed, nspawn gets the SIGTERM of a halt.
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", _START, self.name],
            stdin=subprocess.DEVNULL, stdout=self._console, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_halt_with_parent)
        deadline = time.monotonic() + self.boot_timeout
        # nspawn's child forks the container's first process and ends; that process is the
        # child of nspawn that runs systemd.
        while self.leader is None:
            self._check_alive()
            for child in self._children(self.proc.pid):
                try:
                    if os.readlink(f"/proc/{child}/exe").endswith("/systemd"):
                        self.leader = child
                except FileNotFoundError:
                    pass
            if time.monotonic() > deadline:
                raise AssertionError(f"nspawn started no container:\n{self.console()}")
            time.sleep(0.05)
        # The system is up once the boot's jobs are done; "degraded" (a unit of this machine's
        # own that cannot run in a container) is up as well.
        while True:
            self._check_alive()
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"systemd did not finish booting (state {state!r}):\n"
                                     f"{self.console()}")
            time.sleep(0.2)
        self.state = state

    def _check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended with status {self.proc.returncode}:\n"
                                 f"{self.console()}")

    @staticmethod
    def _children(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def console(self):
        """What the booting system wrote on its console."""
        if self._console is None:
            return ""
        with open(self._console.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, timeout=30):
        """Halts the container (SIGTERM to nspawn: a clean shutdown), or kills the whole process
        group when it does not end in time. The overlay's tmpfs goes with the namespace."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.leader is not None:
            # The container's processes are gone with their PID namespace's first process.
            deadline = time.monotonic() + timeout
            while os.path.exists(f"/proc/{self.leader}") and time.monotonic() < deadline:
                time.sleep(0.05)
        if self._console is not None:
            self._console.close()
            self._console = None
        self.proc = None

    # --- inside --------------------------------------------------------------------------

    def command(self, *args):
        """The command line that runs `args` in the container (every namespace of its first
        process) with an environment of its own."""
        return ["nsenter", "-t", str(self.leader), "-a", "env", "-i",
                *(f"{k}={v}" for k, v in _ENV.items()), *args]

    def run(self, *args, check=True, timeout=120, input=None):
        """Runs `args` inside and returns the completed process (text). With `check`, a non-zero
        exit fails with what the command said."""
        done = subprocess.run(self.command(*args), text=True, capture_output=True,
                              timeout=timeout, input=input)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(args)}: exit status {done.returncode}\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def path(self, path):
        """A path inside the container, as the machine reaches it (through the leader's root)."""
        return f"/proc/{self.leader}/root{path}"

    @contextlib.contextmanager
    def network(self):
        """This thread in the container's network namespace (loopback only) for the block:
        sockets it opens and programs it starts are there, then it is back in its own."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open(f"/proc/{self.leader}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(theirs, CLONE_NEWNET) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns into the container's network: {os.strerror(err)}")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns back: {os.strerror(err)}")
        finally:
            os.close(own)
            os.close(theirs)
