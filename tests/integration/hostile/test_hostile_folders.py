"""A hostile local user against the real tallyd, run as root: the user owns a watched folder and
plays with links and renames in it to have the service read or write a folder of the system.
The platform simulator receives the uploads; the service's log says what it refused.

The "system" folder of these cases is a folder of root's in the test's own directory: whether a
link is followed depends on who owns the link and the folder holding it, never on where it
leads, so the machine's own folders are spared.
"""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import SimulatedPlatformCase, wait_until  # noqa: E402

USER = 65534  # nobody: the ordinary user who owns the watched folders
SIG = "sig-601-Hs7vQ2mK"
SCENARIO = {
    "accounts": [{
        "name": "mallory",
        "password": "mallory-pass",
        "user": {"external_id": 2001, "name": "用户"},
        "companies": [{"company_id": 601, "company_name": "示例贸易有限公司", "sig": SIG}],
    }],
}


class HostileFolderTest(SimulatedPlatformCase):
    SCENARIO = SCENARIO
    TMP_PREFIX = "tallyd-hostile-"

    def setUp(self):
        super().setUp()
        # The user's home with two watched folders; the system folder beside it is root's.
        self.home = self.user_folder(os.path.join(self.tmp, "home"))
        self.inbox = self.user_folder(os.path.join(self.home, "inbox"))
        self.other = self.user_folder(os.path.join(self.home, "other"))
        self.system = os.path.join(self.tmp, "system")
        os.makedirs(self.system, mode=0o755)

    @staticmethod
    def user_folder(path):
        os.makedirs(path, mode=0o755)
        os.chown(path, USER, USER)
        return path

    @staticmethod
    def user_link(target, at):
        os.symlink(target, at)
        os.lchown(at, USER, USER)

    def watch(self, *folders):
        self.svc.start()
        client = self.svc.client()
        token, _ = client.login("mallory", "mallory-pass")
        body = json.dumps([{"name": "", "user_id": 2001, "company_id": 601, "company_name": "",
                            "watch_folders": list(folders)}])
        answer = client.envelope("/setFolders", token=token, body=body)
        self.assertEqual(answer["code"], 200, answer)
        self.assertEqual([r["result"] for r in answer["data"]], ["OK"] * len(folders), answer)

    def uploaded_names(self):
        return [p["filename"] for u in self.sim.requests(path="/throwsinglepack")
                for p in u["parts"] if p["name"] == "files"]

    def backed_up(self, folder, name):
        backup = os.path.join(folder, ".backup")
        if not os.path.isdir(backup):
            return None
        found = [n for n in os.listdir(backup) if n.endswith(" " + name)]
        return os.path.join(backup, found[0]) if found else None

    def test_backup_folder_as_a_link_to_a_system_folder(self):
        self.user_link(self.system, os.path.join(self.inbox, ".backup"))
        self.watch(self.inbox)
        self.drop_zip_into(self.inbox, "a.zip", {"a.pdf": b"%PDF-1.4 a"})

        archive = os.path.join(self.inbox, "a.zip")
        line = (f'backup folder "{self.inbox}/.backup" is reached through a link that is not '
                f'followed: "{archive}" stays where it is')
        wait_until(lambda: line in self.svc.log() or not os.path.exists(archive), timeout=60,
                   what="the backup step")
        self.assertEqual(os.listdir(self.system), [])
        self.assertTrue(os.path.isfile(archive))
        self.assertIn(line, self.svc.log())
        self.assertEqual(wait_until(self.uploaded_names, timeout=60, what="the upload"), ["a.pdf"])

    def test_watched_folder_swapped_for_a_link(self):
        # A file of the system that the user would like uploaded and moved away.
        secret = os.path.join(self.system, "secret.zip")
        self.make_zip(secret, {"secret.pdf": b"%PDF-1.4 secret"})
        self.watch(self.inbox, self.other)

        moved = os.path.join(self.home, "inbox-moved")
        os.rename(self.inbox, moved)
        self.user_link(self.system, self.inbox)
        # An event for a file of that name in the moved folder would now name the system's file.
        with open(os.path.join(moved, "secret.zip"), "wb") as f:
            f.write(b"bait")

        # A later archive in the other folder is processed: the bait's events were read by then.
        self.drop_zip_into(self.other, "later.zip", {"later.pdf": b"%PDF-1.4 later"})
        wait_until(lambda: self.backed_up(self.other, "later.zip"), timeout=60,
                   what="later.zip processed")
        self.assertEqual(self.uploaded_names(), ["later.pdf"])
        self.assertEqual(os.listdir(self.system), ["secret.zip"])
        self.assertNotIn(f"{self.inbox}/secret.zip", self.svc.log())
        self.assertIn(f'watched folder "{self.inbox}" was moved away or deleted: it is no longer '
                      "watched", self.svc.log())

    def test_folder_above_a_watched_folder_swapped_for_a_link(self):
        # The watched folder stays where it is on disk, so its events still come, under a path
        # text that now leads through the user's link to a folder of the system.
        attic = self.user_folder(os.path.join(self.tmp, "attic"))
        box = self.user_folder(os.path.join(attic, "box"))
        inbox = self.user_folder(os.path.join(box, "inbox"))
        system_inbox = os.path.join(self.system, "inbox")
        os.makedirs(system_inbox, mode=0o755)
        secret = os.path.join(system_inbox, "secret.zip")
        self.make_zip(secret, {"secret.pdf": b"%PDF-1.4 secret"})
        self.watch(inbox, self.other)

        os.rename(box, os.path.join(attic, "box-moved"))
        self.user_link(self.system, box)
        with open(os.path.join(attic, "box-moved", "inbox", "secret.zip"), "wb") as f:
            f.write(b"bait")
        line = f"{box} is a link that another user can change: not followed"
        wait_until(lambda: line in self.svc.log(), timeout=60, what="the bait refused")

        self.drop_zip_into(self.other, "later.zip", {"later.pdf": b"%PDF-1.4 later"})
        wait_until(lambda: self.backed_up(self.other, "later.zip"), timeout=60,
                   what="later.zip processed")
        self.assertEqual(self.uploaded_names(), ["later.pdf"])
        self.assertEqual(os.listdir(system_inbox), ["secret.zip"])
        self.assertIn(f'"{inbox}/secret.zip" cannot be processed: ', self.svc.log())

    def test_link_to_a_watched_folder_is_one_folder(self):
        link = os.path.join(self.home, "inbox-link")
        self.user_link(self.inbox, link)
        self.watch(self.inbox, link, self.other)

        self.drop_zip_into(self.inbox, "once.zip", {"once.pdf": b"%PDF-1.4 once"})
        wait_until(lambda: self.backed_up(self.inbox, "once.zip"), timeout=60,
                   what="once.zip processed")
        # A later archive elsewhere: a second handling of once.zip would have come by then.
        self.drop_zip_into(self.other, "later.zip", {"later.pdf": b"%PDF-1.4 later"})
        wait_until(lambda: self.backed_up(self.other, "later.zip"), timeout=60,
                   what="later.zip processed")
        self.assertEqual(sorted(self.uploaded_names()), ["later.pdf", "once.pdf"])
        self.assertNotIn(f"{link}/once.zip", self.svc.log())
        self.assertIn(f'the folder "{link}" is the watched folder "{self.inbox}"', self.svc.log())

if __name__ == "__main__":
    unittest.main()
