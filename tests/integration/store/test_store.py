"""The real tallyd opens (or creates) its encrypted database "rspa.dat" before the local API
listens; a database it cannot read ends the start, and the file stays as it was. A restart
opens the same database: its rows are there, and the service goes by them."""

import os
import shutil
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))
from tallyd_harness import Installation, accepts_connections, provision  # noqa: E402
from api_service import SimulatedPlatformCase  # noqa: E402

NOT_A_DATABASE = "file is encrypted or is not a database"

CERTS = None


def setUpModule():
    global CERTS
    CERTS = provision("tallyd-store-certs-")


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


class Base(Installation):
    """A base directory of its own with a copy of tallyd, its settings and a board serial of
    its own (part of the device identifier, and so of the database key)."""

    def __init__(self):
        super().__init__(CERTS, "tallyd-store-")
        os.makedirs(self.path("registry"))
        os.makedirs(self.path("units"))
        with open(self.path("board_serial"), "w") as f:
            f.write("BOARD-0001\n")
        self.write_conf([("registry_root", self.path("registry")),
                         ("unit_dir", self.path("units")), ("systemctl", "/bin/false"),
                         ("board_serial_file", self.path("board_serial"))])

    def database(self):
        with open(self.path("rspa.dat"), "rb") as f:
            return f.read()


class StoreStartTest(unittest.TestCase):
    def base(self):
        b = Base()
        self.addCleanup(b.remove)
        return b

    def run_until_listening(self, b):
        """Starts tallyd, waits until the local API listens, stops it (checked: a clean stop)."""
        b.spawn()
        try:
            self.assertTrue(accepts_connections(b.api_port), b.log())
        finally:
            b.stop(signal.SIGINT)

    def test_first_start_creates_an_encrypted_database_and_the_next_keeps_it(self):
        b = self.base()
        self.run_until_listening(b)
        first = b.database()
        self.assertGreaterEqual(len(first), 4 * 1024)
        self.assertNotEqual(first[:16], b"SQLite format 3\x00")
        self.assertEqual(len(first) % 1024, 0)  # pages of 1024 bytes
        self.run_until_listening(b)
        self.assertNotIn("create local database failed", b.log())
        # The same file, not a new one: a new database would start with a salt of its own.
        self.assertEqual(b.database()[:16], first[:16])

    def test_a_database_written_with_another_key_ends_the_start_and_stays_untouched(self):
        origin = self.base()
        self.run_until_listening(origin)

        def copied_to_another_folder():
            b = self.base()  # the path is part of the key
            shutil.copy2(origin.path("rspa.dat"), b.path("rspa.dat"))
            return b

        def on_another_machine():
            # Same place, another board serial: another device identifier, another key.
            with open(origin.path("board_serial"), "w") as f:
                f.write("BOARD-0002\n")
            return origin

        for what, make in (("copied to another folder", copied_to_another_folder),
                           ("another machine", on_another_machine)):
            with self.subTest(what):
                b = make()
                before = b.database()
                b.spawn()
                b.wait_exit(1)  # the start fails
                log = b.log()
                self.assertIn(f'init database "{b.path("rspa.dat")}" failed, error '
                              f"{NOT_A_DATABASE}", log)
                self.assertIn(f"create local database failed! error: {NOT_A_DATABASE}", log)
                self.assertFalse(accepts_connections(b.api_port, timeout=0.5))
                self.assertEqual(b.database(), before)
    def test_a_machine_without_board_serial_keeps_its_database_when_machine_id_stands_in(self):
        b = self.base()
        os.remove(b.path("board_serial"))
        b.write_conf([("registry_root", b.path("registry")), ("unit_dir", b.path("units")),
                      ("systemctl", "/bin/false"),
                      ("board_serial_file", b.path("board_serial")),
                      ("machine_id_file", b.path("machine-id"))])
        # Neither file there: the identifier an earlier version formed without a serial.
        self.run_until_listening(b)
        earlier = b.database()
        with open(b.path("machine-id"), "w") as f:
            f.write("0f1e2d3c4b5a69788796a5b4c3d2e1f0\n")
        self.run_until_listening(b)
        moved = b.database()
        self.assertNotEqual(moved[:1024], earlier[:1024])  # another key: other bytes
        self.run_until_listening(b)  # the new key alone opens it from now on
        log = b.log()
        self.assertEqual(log.count("re-encrypted under the key of this installation's device "
                                   "identifier"), 1, log)
        self.assertNotIn("create local database failed", log)


class StoreRestartTest(SimulatedPlatformCase):
    """A user logged in through the platform simulator, then a restart of the service."""

    SCENARIO = {
        "accounts": [{
            "name": "restart",
            "password": "restart-pass",
            "user": {"external_id": 2002, "name": "重启"},
            "companies": [{"company_id": 702, "company_name": "重启测试有限公司",
                           "sig": "sig-702-Rt5kW2"}],
        }],
    }
    TMP_PREFIX = "tallyd-store-restart-"

    def test_a_restart_opens_the_same_database_with_its_rows(self):
        self.svc.start()
        token, _ = self.svc.client().login("restart", "restart-pass")
        device = self.sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]
        self.svc.stop()
        query = "SELECT id, name, token FROM userinfo ORDER BY id;\n"
        rows = self.svc.sql(device, query)
        self.assertIn("|重启|" + token, rows)

        self.svc.start()
        # The service finds the stored session: the token from before the restart still opens
        # the local API.
        self.assertEqual(self.svc.client().envelope("/isWatching", token=token)["code"], 200)
        self.svc.stop()
        self.assertEqual(self.svc.sql(device, query), rows)
        self.assertNotIn("create local database failed", self.svc.log())


if __name__ == "__main__":
    unittest.main()
