"""The real tallyd as a console program, as its own service's command tool, and as a service.

systemd does not run as the init process here, so:
- install and remove write into a unit folder of the test's own, and every other service
  manager command goes to a stand-in systemctl (its path is the setting "systemctl") that
  records its calls and answers "is-active" from a state file the test controls;
- service mode is entered by starting tallyd with the environment systemd gives a service
  (INVOCATION_ID, NOTIFY_SOCKET naming a datagram socket this test reads), and controls are
  the signals systemd would send: SIGTERM stop, SIGUSR1 pause, SIGUSR2 continue, SIGWINCH
  interrogate, and SIGHUP from a log rotation (the log is opened again).
"""

import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from tallyd_harness import (Installation, accepts_connections, assert_clean_stop,  # noqa: E402
                            provision, usage)

SOURCE_KEY = "SYSTEM/CurrentControlSet/Services/EventLog/Application/ZqtRpaServer"

STAND_IN_SYSTEMCTL = """#!/bin/sh
# Stand-in for systemctl: records each call; "is-active" answers from the file "state".
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  is-active)
    s=$(cat "$d/state" 2>/dev/null || echo inactive)
    echo "$s"
    [ "$s" = active ] && exit 0
    exit 3 ;;
  start) echo active > "$d/state" ;;
  stop) [ -e "$d/stuck" ] || echo inactive > "$d/state" ;;
esac
exit 0
"""


# Stand-in for useradd: records each call.
STAND_IN_USERADD = """#!/bin/sh
echo "$*" >> "$(dirname "$0")/useradd-calls"
"""

HOST = "launch.host.test"  # the launcher's web host name, mapped in the hosts file

CERTS = None  # certificate material of every base, made once


def setUpModule():
    global CERTS
    CERTS = provision("tallyd-host-certs-")


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


class Base(Installation):
    """A base directory of its own: a copy of tallyd, tallyd.conf, unit folder, registry,
    hosts file, ports; the local API's certificates in "localhost" (a copy, so a test can
    take a file away)."""

    def __init__(self, conf_extra=""):
        # A space in the path puts the unit file's quoting to work.
        super().__init__(CERTS, "tallyd host ")
        self.units = self.path("units")
        self.registry = self.path("registry")
        self.bin = self.path("bin")
        for d in (self.units, self.registry, self.bin):
            os.makedirs(d)
        self.systemctl = os.path.join(self.bin, "systemctl")
        with open(self.systemctl, "w") as f:
            f.write(STAND_IN_SYSTEMCTL)
        os.chmod(self.systemctl, 0o755)
        self.useradd = os.path.join(self.bin, "useradd")
        with open(self.useradd, "w") as f:
            f.write(STAND_IN_USERADD)
        os.chmod(self.useradd, 0o755)
        self.write_conf([("unit_dir", self.units), ("registry_root", self.registry),
                         ("systemctl", self.systemctl), ("useradd", self.useradd),
                         ("maker_domain", "maker.example"),
                         ("launcher_host", HOST)],
                        conf_extra)

    def run(self, *args, timeout=60):
        return subprocess.run([self.exe, *args], cwd=self.dir, env=self.env(),
                              capture_output=True, text=True, timeout=timeout)

    def calls(self):
        try:
            with open(os.path.join(self.bin, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def useradd_calls(self):
        try:
            with open(os.path.join(self.bin, "useradd-calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def unit_path(self):
        return os.path.join(self.units, "ZqtRpaServer.service")

    def set_state(self, state):
        with open(os.path.join(self.bin, "state"), "w") as f:
            f.write(state + "\n")

    def wait_log(self, pattern, count=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(re.findall(pattern, self.log())) >= count:
                return
            time.sleep(0.05)
        raise AssertionError(f"{count} x {pattern!r} not in the log:\n{self.log()}")


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def read_line(stream, timeout=20):
    """One line from a process's pipe, or an error when none comes in time."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError(f"no line within {timeout} s (got {data!r})")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise AssertionError(f"stream closed (got {data!r})")
        data += chunk
    return data.decode()


class HostTest(unittest.TestCase):
    def base(self, conf_extra=""):
        b = Base(conf_extra)
        self.addCleanup(b.remove)
        return b

    def assert_quiet_success(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "")


class ConsoleModeTest(HostTest):
    def start_console(self, b, **env):
        p = subprocess.Popen([b.exe], cwd=b.dir, env=b.env(**env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def test_each_console_signal_ends_the_process_with_bye(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                b = self.base()
                p = self.start_console(b)
                self.assertEqual(read_line(p.stdout), "Press ctrl+c to quit...\n")
                self.assertTrue(accepts_connections(b.api_port))
                self.assertTrue(accepts_connections(b.launcher_port))
                p.send_signal(sig)
                out, err = p.communicate(timeout=20)
                # Exit status 0; on standard error the usage text, the servers' own lines
                # perhaps, and "bye" last.
                assert_clean_stop(p.returncode, err.decode(), b.exe)
                self.assertEqual(out, b"")
                # The start routine ran once, without retries.
                self.assertEqual(b.log().count("Launch local services successfully"), 1)
                with open(b.path("hosts")) as f:
                    self.assertTrue(f.read().endswith(f"\n\n127.0.0.1    {HOST}"))

    def test_inherited_service_environment_is_not_service_mode(self):
        # A program started from inside some systemd service inherits its variables; only the
        # process systemd itself started is the service.
        b = self.base()
        p = self.start_console(b, INVOCATION_ID=uuid.uuid4().hex, SYSTEMD_EXEC_PID="1")
        self.assertEqual(read_line(p.stdout), "Press ctrl+c to quit...\n")
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=20)
        assert_clean_stop(p.returncode, err.decode(), b.exe)
        self.assertNotIn("runService", b.log())

    def test_malformed_settings_end_the_start(self):
        b = self.base(conf_extra="api_port = banana\n")
        r = b.run()
        self.assertEqual(r.returncode, 1)
        with open(b.path("tallyd.conf")) as f:
            line = f.read().splitlines().index("api_port = banana") + 1
        message = f'tallyd.conf:{line}: malformed value for key "api_port"'
        self.assertIn(message, r.stderr)
        self.assertIn(message, b.log())
        self.assertNotIn("Press ctrl+c", r.stdout)


class CommandTest(HostTest):
    def test_install_word_in_any_case(self):
        for word in ("INSTALL", "Install", "install"):
            with self.subTest(word=word):
                b = self.base()
                self.assert_quiet_success(b.run(word))
                with open(b.unit_path()) as f:
                    unit = f.read()
                self.assertIn("\nDescription=Quorvane RPA server\n", unit)
                self.assertIn("Robotic Process Automation tool developed by maker.example\n",
                              unit)
                # The hosts file is rewritten by a step with full rights before the service.
                self.assertIn(f'\nExecStartPre=+"{b.exe}" hosts\nExecStart="{b.exe}" is '
                              'auto-started\n', unit)
                # Confined, but its own folder and registry store stay writable.
                for path in (b.dir, b.registry):
                    self.assertIn(f'\nReadWritePaths="-{path}"\n', unit)
                self.assertNotIn(b.path("hosts"), unit)
                self.assertTrue(os.path.isdir(os.path.join(b.registry, SOURCE_KEY)))
                self.assertEqual(b.calls(), ["daemon-reload", "enable ZqtRpaServer.service"])
                self.assertNotIn("Failed", b.log())
                # The user archives are unpacked as is made, unless the system has it.
                made = [] if user_exists("_tally-extract") else [
                    "--system --user-group --no-create-home --home-dir /nonexistent --shell "
                    "/usr/sbin/nologin --comment tally archive unpacking _tally-extract"]
                self.assertEqual(b.useradd_calls(), made)

    def test_hosts_word_rewrites_the_hosts_file_and_nothing_else(self):
        # By hand, and as systemd runs the unit's ExecStartPre= step: in the service's
        # environment, yet not as the service.
        for name, env in (("by hand", {}),
                          ("pre-start step", {"INVOCATION_ID": uuid.uuid4().hex})):
            with self.subTest(name):
                b = self.base()
                cmd = [b.exe, "hosts"]
                if env:
                    cmd = ["/bin/sh", "-c",
                           'SYSTEMD_EXEC_PID=$$; export SYSTEMD_EXEC_PID; exec "$0" "$@"', *cmd]
                r = subprocess.run(cmd, cwd=b.dir, env=b.env(**env), capture_output=True,
                                   text=True, timeout=60)
                self.assert_quiet_success(r)
                with open(b.path("hosts")) as f:
                    self.assertEqual(f.read(), f"127.0.0.1 localhost\n\n127.0.0.1    {HOST}")
                self.assertEqual(b.calls(), [])
                self.assertFalse(os.path.exists(b.unit_path()))
                self.assertNotIn("runService", b.log())

    def test_unknown_word_prints_usage_and_does_nothing(self):
        b = self.base()
        r = b.run("Reinstall")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, usage("Invalid command reinstall", b.exe))
        self.assertFalse(os.listdir(b.units))
        self.assertEqual(b.calls(), [])
        self.assertNotIn("Failed", b.log())

    def test_install_twice_fails_and_changes_nothing(self):
        b = self.base()
        self.assert_quiet_success(b.run("install"))
        with open(b.unit_path(), "rb") as f:
            unit = f.read()
        calls = b.calls()

        r = b.run("install")
        self.assertEqual(r.returncode, 1)  # a failed command is no success
        self.assertIn("Failed to install ZqtRpaServer: service ZqtRpaServer already exists\n",
                      b.log())
        with open(b.unit_path(), "rb") as f:
            self.assertEqual(f.read(), unit)
        self.assertEqual(b.calls(), calls)

    def test_install_with_registered_source_leaves_no_unit(self):
        b = self.base()
        os.makedirs(os.path.join(b.registry, SOURCE_KEY))
        r = b.run("install")
        self.assertEqual(r.returncode, 1)  # a failed command is no success
        self.assertIn("Failed to install ZqtRpaServer: SetupelogSource() failed: ", b.log())
        self.assertFalse(os.path.exists(b.unit_path()))

    def test_remove(self):
        b = self.base()
        self.assert_quiet_success(b.run("install"))
        self.assert_quiet_success(b.run("Remove"))
        self.assertFalse(os.path.exists(b.unit_path()))
        self.assertFalse(os.path.exists(os.path.join(b.registry, SOURCE_KEY)))
        self.assertIn("disable ZqtRpaServer.service", b.calls())

    def test_remove_when_not_installed(self):
        b = self.base()
        r = b.run("remove")
        self.assertEqual(r.returncode, 1)  # a failed command is no success
        log = b.log()
        source = log.find("RemoveelogSource() failed: ")
        failure = log.find(
            "Failed to remove ZqtRpaServer: service ZqtRpaServer is not installed\n")
        self.assertGreaterEqual(source, 0, log)
        self.assertGreater(failure, source, log)

    def test_start(self):
        b = self.base()
        r = b.run("start")
        self.assertEqual(r.returncode, 1)  # a failed command is no success
        self.assertIn("Failed to start ZqtRpaServer: could not access service: ", b.log())

        self.assert_quiet_success(b.run("install"))
        self.assert_quiet_success(b.run("start"))
        self.assertEqual(b.calls()[-1], "start --no-block ZqtRpaServer.service")

    def test_stop(self):
        b = self.base()
        self.assert_quiet_success(b.run("install"))
        r = b.run("stop")
        self.assertEqual(r.returncode, 1)  # a failed command is no success
        self.assertIn("Failed to stop ZqtRpaServer: could not send control=1: ", b.log())

        b.set_state("active")
        self.assert_quiet_success(b.run("STOP"))
        self.assertIn("stop --no-block ZqtRpaServer.service", b.calls())
        self.assertEqual(b.calls()[-1], "is-active ZqtRpaServer.service")

    def test_stop_gives_up_when_the_service_stays_active(self):
        b = self.base()
        self.assert_quiet_success(b.run("install"))
        b.set_state("active")
        open(os.path.join(b.bin, "stuck"), "w").close()
        r = b.run("stop")
        self.assertEqual(r.returncode, 1)  # a failed command is no success
        self.assertIn(
            "Failed to stop ZqtRpaServer: timeout waiting for service to go to state=1\n",
            b.log())
        # It kept asking until it gave up.
        self.assertGreater(b.calls().count("is-active ZqtRpaServer.service"), 10)


class ServiceModeTest(HostTest):
    def start_service(self, b, exec_pid=False, **env):
        sock_path = b.path("notify.sock")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        self.addCleanup(sock.close)
        env = b.env(INVOCATION_ID=uuid.uuid4().hex, NOTIFY_SOCKET=sock_path, **env)
        # The command line is not looked at under the service manager: give the unit's words.
        if exec_pid:
            # As systemd 248 and later name the process they started.
            cmd = ["/bin/sh", "-c", 'SYSTEMD_EXEC_PID=$$; export SYSTEMD_EXEC_PID; exec "$0" "$@"',
                   b.exe, "is", "auto-started"]
        else:
            cmd = [b.exe, "is", "auto-started"]
        p = subprocess.Popen(cmd, cwd=b.dir, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p, sock

    def notify(self, sock, timeout=20):
        sock.settimeout(timeout)
        try:
            return sock.recv(4096).decode()
        except socket.timeout:
            raise AssertionError("no status report from the service")

    def test_lifecycle_through_status_reports(self):
        b = self.base()
        p, sock = self.start_service(b, exec_pid=True)
        self.assertEqual(self.notify(sock), "STATUS=start pending")
        self.assertEqual(self.notify(sock), "READY=1\nSTATUS=running")
        b.wait_log("Launch local services successfully")

        p.send_signal(signal.SIGUSR1)
        self.assertEqual(self.notify(sock), "STATUS=paused")
        p.send_signal(signal.SIGWINCH)
        self.assertEqual(self.notify(sock), "STATUS=paused")
        self.assertEqual(self.notify(sock), "STATUS=paused")
        p.send_signal(signal.SIGUSR2)
        self.assertEqual(self.notify(sock), "READY=1\nSTATUS=running")

        # A log rotation: rpa.log renamed, then SIGHUP, which is no stop; the lines from then
        # on go to a new rpa.log.
        os.rename(b.path("rpa.log"), b.path("rpa.log.1"))
        p.send_signal(signal.SIGHUP)
        p.send_signal(signal.SIGWINCH)
        self.assertEqual(self.notify(sock), "READY=1\nSTATUS=running")
        self.assertEqual(self.notify(sock), "READY=1\nSTATUS=running")

        p.send_signal(signal.SIGTERM)
        self.assertEqual(self.notify(sock), "STOPPING=1\nSTATUS=stop pending")
        self.assertEqual(self.notify(sock), "STATUS=stopped")
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertEqual((out, err), (b"", b""))
        with open(b.path("rpa.log.1"), encoding="utf-8") as f:
            rotated = f.read()
        self.assertIn("runService : ZqtRpaServer\n", rotated)
        self.assertNotIn("service stopped.", rotated)
        log = b.log()
        self.assertIn("service stopped.\n", log)
        self.assertNotIn("runService", log)
        log = rotated + log
        # The unit's pre-start step rewrites the hosts file; the confined service does not.
        with open(b.path("hosts")) as f:
            self.assertEqual(f.read(), "127.0.0.1 localhost\n")
        self.assertEqual(log.count("Launch local services successfully"), 1)
        self.assertNotIn("Failed to launch", log)

    def test_failing_start_is_retried_until_it_succeeds_then_never_again(self):
        # Without the local API's authority file the start fails, until the file is there.
        b = self.base()
        ca = b.path("localhost", "ca.crt")
        os.rename(ca, ca + ".aside")
        p, sock = self.start_service(b)
        self.assertEqual(self.notify(sock), "STATUS=start pending")
        self.assertEqual(self.notify(sock), "READY=1\nSTATUS=running")
        failed = "Failed to launch local services"
        b.wait_log(failed, count=3)

        # Paused, the service still retries (on the slow tick).
        p.send_signal(signal.SIGUSR1)
        self.assertEqual(self.notify(sock), "STATUS=paused")
        b.wait_log(failed, count=b.log().count(failed) + 1)

        os.rename(ca + ".aside", ca)
        failures_before = b.log().count(failed)
        b.wait_log("Launch local services successfully")
        # At most one attempt was under way when the file appeared.
        self.assertLessEqual(b.log().count(failed) - failures_before, 1)
        self.assertTrue(accepts_connections(b.api_port))
        self.assertTrue(accepts_connections(b.launcher_port))

        # Back on the fast tick several ticks pass; none calls the start routine again.
        p.send_signal(signal.SIGUSR2)
        self.assertEqual(self.notify(sock), "READY=1\nSTATUS=running")
        settled = b.log().count("services")
        time.sleep(2)
        self.assertEqual(b.log().count("services"), settled)

        p.send_signal(signal.SIGTERM)
        self.assertEqual(self.notify(sock), "STOPPING=1\nSTATUS=stop pending")
        _, err = p.communicate(timeout=20)
        assert_clean_stop(p.returncode, err.decode(), b.exe, console=False)
        self.assertEqual(b.log().count("Launch local services successfully"), 1)

if __name__ == "__main__":
    unittest.main()
