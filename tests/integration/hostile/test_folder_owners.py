"""Watched folders belong to the local user who set them: the real tallyd, run as root, and two
local users made for this module, whose desktop clients (curl with a copy of the client
certificate of their own) run as themselves. A user may have only their own folder watched, on a
way nobody else can change; what the service opens, lists and moves in it, it does as that user,
so a name there that leads to another user's file does not read that file; root may still have
any folder watched that the refusal rules allow. Folder rows stored before owners were kept take
the owner of their folder at the next start.
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import SimulatedPlatformCase, one_line_has, wait_until  # noqa: E402

SCENARIO = {
    "accounts": [
        {"name": "alice", "password": "alice-pass", "user": {"external_id": 3001, "name": "甲"},
         "companies": [{"company_id": 701, "company_name": "甲公司", "sig": "sig-701-aQ9xZ2"}]},
        {"name": "bob", "password": "bob-pass", "user": {"external_id": 3002, "name": "乙"},
         "companies": [{"company_id": 702, "company_name": "乙公司", "sig": "sig-702-bW4yK7"}]},
        {"name": "root", "password": "root-pass", "user": {"external_id": 3003, "name": "丙"},
         "companies": [{"company_id": 703, "company_name": "丙公司", "sig": "sig-703-cE8uM1"}]},
    ],
}
ACCOUNTS = {"alice": (3001, 701), "bob": (3002, 702), "root": (3003, 703)}
PDF = b"%PDF-1.4\n" + b"x" * 2000 + b"\n%%EOF\n"


class LocalUser:
    """A local account made for the test (no home of its own on the machine)."""

    def __init__(self, name):
        self.name = name
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name],
                       check=True, capture_output=True)
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)


class FolderOwnerTest(SimulatedPlatformCase):
    SCENARIO = SCENARIO
    TMP_PREFIX = "tallyd-owners-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        suffix = str(os.getpid())
        cls.alice = LocalUser("tallya" + suffix)
        cls.addClassCleanup(cls.alice.remove)
        cls.bob = LocalUser("tallyb" + suffix)
        cls.addClassCleanup(cls.bob.remove)

    def setUp(self):
        super().setUp()
        # Root's folders down to each user's home, which others may pass through: what keeps a
        # user out of another's folder here is the service's rule, not the modes.
        os.chmod(self.tmp, 0o755)
        self.homes = os.path.join(self.tmp, "home")
        os.mkdir(self.homes, 0o755)
        self.home_a = self.user_folder(self.alice, os.path.join(self.homes, "alice"))
        self.home_b = self.user_folder(self.bob, os.path.join(self.homes, "bob"))
        self.inbox_a = self.user_folder(self.alice, os.path.join(self.home_a, "inbox"))
        self.inbox_b = self.user_folder(self.bob, os.path.join(self.home_b, "inbox"))

    @staticmethod
    def user_folder(user, path):
        os.mkdir(path, 0o755)
        os.chown(path, user.uid, user.gid)
        return path

    def client_of(self, user):
        """A client that runs as `user`, with a copy of the client certificate it can read."""
        if user is None:
            return self.svc.client()
        certs = tempfile.mkdtemp(dir=self.tmp, prefix="certs-")
        shutil.copytree(os.path.join(self.certs, "cert"), os.path.join(certs, "cert"))
        for root, _, files in os.walk(certs):
            os.chown(root, user.uid, user.gid)
            for f in files:
                os.chown(os.path.join(root, f), user.uid, user.gid)
        return self.svc.client(run_as=(user.uid, user.gid), certs=certs)

    def set_folders(self, user, account, folders):
        """Logs in to `account` from a client of `user` (None: root) and sets its company's
        folders; gives the result of each folder."""
        client = self.client_of(user)
        token, _ = client.login(account, account + "-pass")
        user_id, company = ACCOUNTS[account]
        body = json.dumps([{"name": "", "user_id": user_id, "company_id": company,
                            "company_name": "", "watch_folders": folders}])
        answer = client.envelope("/setFolders", token=token, body=body)
        self.assertEqual(answer["code"], 200, answer)
        return [r["result"] for r in answer["data"]]

    def drop_as(self, user, folder, name, entries):
        """Makes the archive `name` of `entries`, gives it to `user` and moves it into
        `folder` in one rename, as that user saving it there."""
        staged = os.path.join(tempfile.mkdtemp(dir=self.tmp), name)
        self.make_zip(staged, entries)
        os.chown(staged, user.uid, user.gid)
        os.rename(staged, os.path.join(folder, name))
        return os.path.join(folder, name)

    def device(self):
        return self.sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]

    def archive_summary(self, name):
        out = self.svc.sql(self.device(), "SELECT status, description FROM filesinfo WHERE "
                           f"zip_file_id=0 AND file_name LIKE '% {name}';")
        rows = [line.split("|") for line in out.splitlines() if "|" in line]
        return rows[0] if rows and rows[0][0] == "1" else None

    def assert_flows_as(self, user, folder, name):
        """An archive `user` drops into `folder` is uploaded, summarised and moved to the
        backup folder, which that user made and owns."""
        self.drop_as(user, folder, name, {"a.pdf": PDF})
        moved = wait_until(lambda: self.backed_up(folder, name), timeout=60,
                           what=f"{name} moved to .backup")
        for made in (os.path.dirname(moved), moved):
            st = os.stat(made)
            self.assertEqual((st.st_uid, st.st_gid), (user.uid, user.gid), made)
        summary = wait_until(lambda: self.archive_summary(name), timeout=60,
                             what=f"{name} summarised")
        self.assertEqual(summary, ["1", "成功1个"])

    def test_a_user_may_have_only_their_own_folder_watched(self):
        self.svc.start()
        # A's own folder below B's home (B could rename it away), and the system's folders.
        under_b = self.user_folder(self.alice, os.path.join(self.home_b, "for-alice"))
        asked = [self.inbox_a, self.inbox_b, under_b, "/var/spool/cron/crontabs", "/var/spool"]
        self.assertEqual(self.set_folders(self.alice, "alice", asked),
                         ["OK", "Failed", "Failed", "Failed", "Failed"])
        log = self.svc.log()
        a, b = self.alice.uid, self.bob.uid
        # Each refusal names the folder, the caller and, where one is the cause, the folder
        # of another user and that user.
        for facts in ((f'"{self.inbox_b}"', f"uid {a}", f"uid {b}"),
                      (f'"{under_b}"', f"uid {a}", self.home_b, f"uid {b}"),
                      ('"/var/spool/cron/crontabs"', f"uid {a}"),
                      ('"/var/spool"', f"uid {a}", "uid 0")):
            self.assertTrue(one_line_has(log, *facts), facts)

        # B's folder is still B's to register; root may have any allowed folder watched.
        self.assertEqual(self.set_folders(self.bob, "bob", [self.inbox_b]), ["OK"])
        self.assertEqual(self.set_folders(None, "root", [under_b]), ["OK"])
        # Saved again by A, A's folder keeps being watched.
        self.assertEqual(self.set_folders(self.alice, "alice", [self.inbox_a]), ["OK"])
        self.assert_flows_as(self.alice, self.inbox_a, "mine.zip")

    def test_a_client_gone_before_its_user_is_looked_up_adds_no_folder(self):
        # The request is sent and the connection closed at once: by the time the service asks
        # who holds the other end, nobody does, and the folder is refused.
        self.svc.start()
        client = self.client_of(self.alice)
        token, _ = client.login("alice", "alice-pass")
        user_id, company = ACCOUNTS["alice"]
        body = json.dumps([{"name": "", "user_id": user_id, "company_id": company,
                            "company_name": "", "watch_folders": [self.inbox_b]}])
        cert = os.path.join(client.certs, "cert")
        script = f"""
import socket, ssl
ctx = ssl.create_default_context(cafile={os.path.join(cert, "ca.crt")!r})
ctx.load_cert_chain({os.path.join(cert, "client.pem")!r}, {os.path.join(cert, "client.key")!r})
body = {body.encode()!r}
with socket.create_connection(("127.0.0.1", {self.svc.api_port})) as raw:
    tls = ctx.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(b"POST /setFolders HTTP/1.1\\r\\nHost: localhost\\r\\nToken: {token}\\r\\n"
                b"Content-Type: application/json\\r\\nContent-Length: %d\\r\\n\\r\\n" % len(body)
                + body)
    print(tls.getsockname()[1])
"""
        # The system's Python: the one running the test may be out of the user's reach.
        done = subprocess.run(["setpriv", f"--reuid={self.alice.uid}",
                               f"--regid={self.alice.gid}", "--clear-groups", "--",
                               "/usr/bin/python3", "-c", script],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        port = done.stdout.strip()
        # The refusal names the folder and the connection whose user was not found.
        wait_until(lambda: one_line_has(self.svc.log(), f'"{self.inbox_b}"', f"127.0.0.1:{port}"),
                   timeout=60, what="the refusal")
        self.assertNotIn(f'add watch folder: "{self.inbox_b}"', self.svc.log())

    def test_a_link_to_another_users_private_file_is_not_read(self):
        private_dir = os.path.join(self.home_b, "private")
        os.mkdir(private_dir, 0o700)
        os.chown(private_dir, self.bob.uid, self.bob.gid)
        private = os.path.join(private_dir, "salary.zip")
        self.make_zip(private, {"salary.pdf": b"%PDF-1.4 salary"})
        os.chown(private, self.bob.uid, self.bob.gid)
        os.chmod(private, 0o600)
        self.svc.start()
        self.assertEqual(self.set_folders(self.alice, "alice", [self.inbox_a]), ["OK"])

        # The kernel lets a user link only to files of their own (protected_hardlinks): the
        # link is made here as root, as on a machine that allows it.
        link = os.path.join(self.inbox_a, "stolen.zip")
        os.link(private, link)
        wait_until(lambda: one_line_has(self.svc.log(), f'"{link}"', "Permission denied"),
                   timeout=60, what="the refusal to open")
        self.assertTrue(os.path.isfile(link))
        self.assertEqual(os.stat(private).st_nlink, 2)
        self.assert_flows_as(self.alice, self.inbox_a, "own.zip")
        self.assertEqual(self.uploaded_names(), ["a.pdf"])

    def test_a_backup_folder_the_user_cannot_write_is_refused(self):
        backups = os.path.join(self.tmp, "backups")
        os.mkdir(backups, 0o755)
        with open(os.path.join(self.svc.registry, "SOFTWARE", "Pelloran", "backupFolder"),
                  "w") as f:
            f.write(f"sz:{backups}\n")
        self.svc.start()
        self.assertEqual(self.set_folders(self.alice, "alice", [self.inbox_a]), ["OK"])
        archive = self.drop_as(self.alice, self.inbox_a, "a.zip", {"a.pdf": PDF})
        wait_until(lambda: one_line_has(self.svc.log(), f'"{backups}"', f'"{archive}"'),
                   timeout=60, what="the refused backup")
        self.assertTrue(os.path.isfile(archive))
        self.assertEqual(os.listdir(backups), [])

    def test_folders_stored_before_owners_were_kept_take_their_folders_owner(self):
        self.svc.start()
        self.assertEqual(self.set_folders(self.alice, "alice", [self.inbox_a]), ["OK"])
        self.svc.stop()
        # The folder table as it was before: without the owner columns.
        self.svc.sql(self.device(), """BEGIN;
CREATE TABLE before AS SELECT id, create_time, name, company_id, tax_code, user_id,
  watch_folder, sig, status, company_name FROM companyinfo;
DROP TABLE companyinfo;
CREATE TABLE "companyinfo" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "create_time" DATE,
  "name" VARCHAR NOT NULL DEFAULT '',
  "company_id" INTEGER NOT NULL DEFAULT 0,
  "tax_code" VARCHAR DEFAULT '',
  "user_id" INTEGER DEFAULT 0,
  "watch_folder" varchar DEFAULT '',
  "sig" varchar DEFAULT '',
  "status" integer DEFAULT 0,
  "company_name" varchar DEFAULT ''
);
INSERT INTO companyinfo SELECT * FROM before;
DROP TABLE before;
COMMIT;
""")
        self.svc.start()
        self.assertTrue(one_line_has(self.svc.log(), f'"{self.inbox_a}"', f"uid {self.alice.uid}"),
                        self.svc.log())
        out = self.svc.sql(self.device(), "SELECT owner_uid, owner_gid FROM companyinfo;")
        self.assertIn(f"{self.alice.uid}|{self.alice.gid}", out)
        self.assert_flows_as(self.alice, self.inbox_a, "after.zip")


if __name__ == "__main__":
    unittest.main()
