"""A hostile local user against the real tallyd, run as root: each test plays one attack and
shows it failing. The class HostileLocalUserTest gathers them; a new attack is one more test
method that starts its own tallyd with `self.tallyd(settings)` (tallyd.conf lines of its own)
and talks to it with the helpers below.
"""
import os
import resource
import select
import shutil
import socket
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from tallyd_harness import (Client, Installation, accepts_connections, one_line_has,  # noqa: E402
                            provision, wait_until)

CERTS = None  # certificate material of every installation, made once


def setUpModule():
    global CERTS
    CERTS = provision("tallyd-hostile-certs-")
    # The attacks hold more connections than a default soft limit of descriptors allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


class Tallyd(Installation):
    """tallyd as a console program in a base directory of its own; standard error (where the
    HTTPS servers note handshake failures) goes to stderr_path, and its stop is checked."""

    def __init__(self, settings=()):
        super().__init__(CERTS, "tallyd-hostile-")
        for d in ("registry", "units"):
            os.makedirs(self.path(d))
        self.write_conf([("registry_root", self.path("registry")),
                         ("unit_dir", self.path("units")), ("systemctl", "/bin/false"),
                         *settings])

    def start(self):
        self.spawn()
        wait_until(lambda: "Launch local services successfully" in self.log() or
                   self.proc.poll() is not None, what="the start routine")
        if self.proc.poll() is not None:
            raise AssertionError(f"tallyd ended with {self.proc.returncode}:\n{self.log()}")
        if not (accepts_connections(self.api_port) and accepts_connections(self.launcher_port)):
            raise AssertionError("the listeners do not take connections")
        return self

    def desktop(self):
        """The desktop program's side of the local API (curl with its client certificate)."""
        return Client(CERTS, self.api_port)

    def desktop_tls(self):
        """A TLS connection to the local API with the desktop program's certificate."""
        ctx = ssl.create_default_context(cafile=os.path.join(CERTS, "localhost", "ca.crt"))
        ctx.load_cert_chain(os.path.join(CERTS, "cert", "client.pem"),
                            os.path.join(CERTS, "cert", "client.key"))
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection(("127.0.0.1", self.api_port), timeout=60)
        return ctx.wrap_socket(raw, server_hostname="localhost")


def idle_connections(port, count):
    """`count` TCP connections to `port` that never send a byte."""
    conns = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        conns.append(s)
    return conns


def closed_by_peer(conn):
    """Whether the other side has closed `conn` (a non-blocking socket that never sent)."""
    poll = select.poll()  # select() takes no descriptor past 1023
    poll.register(conn, select.POLLIN)
    if not poll.poll(0):
        return False
    try:
        return conn.recv(1) == b""
    except (ConnectionResetError, BlockingIOError):
        return True


def http1_status(tls, path):
    """Sends one HTTP/1.1 GET over `tls` and returns the answer's status code."""
    tls.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    head = b""
    while b"\r\n" not in head:
        chunk = tls.recv(4096)
        if not chunk:
            raise AssertionError("connection closed before the answer")
        head += chunk
    return int(head.split(b" ", 2)[1])


@unittest.skipUnless(os.geteuid() == 0, "tallyd runs as root; so must this test")
class HostileLocalUserTest(unittest.TestCase):
    def tallyd(self, settings=()):
        t = Tallyd(settings)
        self.addCleanup(t.remove)  # stops it (checked) after the test's own cleanups
        return t.start()

    def test_idle_connections_do_not_lock_the_desktop_program_out(self):
        # A deadline far away: only the connection cap may close the idle connections here.
        cap = 1024
        t = self.tallyd([("max_connections_per_listener", cap),
                         ("tls_handshake_deadline_seconds", 3600)])
        idle = idle_connections(t.api_port, 1100)
        self.addCleanup(lambda: [c.close() for c in idle])

        status, _, body = t.desktop().request("/isWatching")
        self.assertEqual(status, 200, body)
        # The cap made room by closing the oldest connections that never started a handshake.
        newcomers = len(idle) + 1 - cap
        wait_until(lambda: sum(closed_by_peer(c) for c in idle[:newcomers]) == newcomers,
                   timeout=120, what=f"the oldest {newcomers} idle connections closed")
        self.assertFalse(any(closed_by_peer(c) for c in idle[newcomers:]))
        self.assertIn(f"{cap} connections open, as many as the listener takes", t.stderr())

    def test_tls_1_1_is_refused(self):
        t = self.tallyd()
        for port in (t.api_port, t.launcher_port):
            with self.subTest(port=port):
                r = subprocess.run(
                    ["openssl", "s_client", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
                     "-connect", f"127.0.0.1:{port}",
                     "-cert", os.path.join(CERTS, "cert", "client.pem"),
                     "-key", os.path.join(CERTS, "cert", "client.key")],
                    input=b"", capture_output=True, timeout=60)
                self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertRegex(r.stdout + r.stderr, rb"(?i)alert|protocol version")

    def test_a_handshake_that_never_finishes_is_closed_at_the_deadline(self):
        t = self.tallyd([("tls_handshake_deadline_seconds", 2)])
        established = t.desktop_tls()  # finished its handshake first; the deadline is not its
        self.addCleanup(established.close)
        stalled = socket.create_connection(("127.0.0.1", t.api_port), timeout=60)
        self.addCleanup(stalled.close)
        stalled.sendall(b"\x16\x03\x01\x02\x00")  # a ClientHello's record header, then nothing
        self.assertFalse(select.select([stalled], [], [], 0)[0])  # open at first

        try:
            self.assertEqual(stalled.recv(1), b"")  # blocks until the server closes it
        except ConnectionResetError:
            pass  # closed with our bytes unread: a reset
        # The server notes the client it closed and why: the handshake never came.
        wait_until(lambda: one_line_has(t.stderr(), "127.0.0.1:", "handshake"),
                   what="the handshake deadline noted")
        # The established connection has been idle as long, and is still served: the deadline
        # bounds the handshake only.
        self.assertEqual(http1_status(established, "/isWatching"), 200)


if __name__ == "__main__":
    unittest.main()
