"""A hostile local user against the real tallyd, run as root: the user owns a watched folder and
plays with links and renames in it to have the service read or write a folder of the system,
offers the system's folders for watching, and drops what is no archive, names that would break
a log line, and an archive that unpacks to gigabytes. The platform simulator receives the
uploads; the service's log says what it refused.

The "system" folder of the link cases is a folder of root's in the test's own directory: whether
a link is followed depends on who owns the link and the folder holding it, never on where it
leads, so the machine's own folders are spared. "/etc" and "/" themselves are only offered to
"/setFolders", whose refusal comes before any watch.
"""

import errno
import hashlib
import json
import os
import re
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import SimulatedPlatformCase, one_line_has, wait_until  # noqa: E402

USER = 65534  # nobody: the ordinary user who owns the watched folders
SIG = "sig-601-Hs7vQ2mK"
SIG_2 = "sig-602-Rt3nB8wE"  # a second company of the same user
SCENARIO = {
    "accounts": [{
        "name": "mallory",
        "password": "mallory-pass",
        "user": {"external_id": 2001, "name": "用户"},
        "companies": [
            {"company_id": 601, "company_name": "示例贸易有限公司", "sig": SIG},
            {"company_id": 602, "company_name": "示例物流有限公司", "sig": SIG_2},
        ],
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
        answer = self.set_folders({601: folders})
        self.assertEqual([r["result"] for r in answer["data"]], ["OK"] * len(folders), answer)

    def set_folders(self, folders_of):
        """Starts tallyd and sets the folders of each company (company id -> folders); gives
        the answer of "/setFolders"."""
        self.svc.start()
        client = self.svc.client()
        token, _ = client.login("mallory", "mallory-pass")
        body = json.dumps([{"name": "", "user_id": 2001, "company_id": company, "company_name": "",
                            "watch_folders": list(folders)}
                           for company, folders in folders_of.items()])
        answer = client.envelope("/setFolders", token=token, body=body)
        self.assertEqual(answer["code"], 200, answer)
        return answer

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
        self.assertTrue(one_line_has(self.svc.log(), f'"{inbox}/secret.zip"'), self.svc.log())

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

    # --- Folders of the system offered for watching ------------------------------------------

    def inotify_watches(self):
        """(device, inode) of every folder the service's inotify instances watch."""
        watched = set()
        fdinfo = f"/proc/{self.svc.proc.pid}/fdinfo"
        for fd in os.listdir(fdinfo):
            try:
                with open(os.path.join(fdinfo, fd)) as f:
                    text = f.read()
            except OSError:
                continue  # closed meanwhile
            for ino, sdev in re.findall(r"^inotify wd:\S+ ino:([0-9a-f]+) sdev:([0-9a-f]+)",
                                        text, re.M):
                dev = int(sdev, 16)  # the kernel's own encoding: 12 bits major, 20 bits minor
                watched.add((os.makedev(dev >> 20, dev & 0xfffff), int(ino, 16)))
        return watched

    def test_system_folders_offered_for_watching_fail(self):
        etc_link = os.path.join(self.home, "etc-link")
        self.user_link("/etc", etc_link)
        # The folder offered, the folder it leads to, the refused entry that it falls under.
        cases = [("/etc", "/etc", "/etc"), ("/", "/", "/"), ("/etc/ssl", "/etc/ssl", "/etc"),
                 (etc_link, "/etc", "/etc")]
        answer = self.set_folders({601: [self.inbox] + [offered for offered, _, _ in cases]})
        self.assertEqual([(r["folder"], r["result"]) for r in answer["data"]],
                         [(self.inbox, "OK")] + [(offered, "Failed") for offered, _, _ in cases])
        log = self.svc.log()
        for offered, real, entry in cases:
            # The refusal names the folder offered and the system folder it leads into.
            self.assertTrue(one_line_has(log, f'"{offered}"', real), offered)
            self.assertTrue(one_line_has(log, "add watch folder failed! error", entry), offered)

        watched = self.inotify_watches()
        self.assertIn((os.stat(self.inbox).st_dev, os.stat(self.inbox).st_ino), watched)
        system = {(st.st_dev, st.st_ino) for st in
                  [os.stat("/")] + [os.stat(os.path.join(top, d))
                                    for top, dirs, _ in os.walk("/etc") for d in ["."] + dirs]}
        self.assertEqual(watched & system, set())

    # --- What a user drops into a watched folder ---------------------------------------------

    def test_links_and_a_fifo_dropped_as_archives_are_left_alone(self):
        secret = os.path.join(self.system, "secret.zip")
        self.make_zip(secret, {"secret.pdf": b"%PDF-1.4 secret"})
        self.watch(self.inbox)
        # The user's own drops: links to a file and a folder of root's, and a FIFO that would
        # hold a reading thread in its open for ever.
        fifo = os.path.join(self.inbox, "pipe.zip")
        dir_link = os.path.join(self.inbox, "dir-link.zip")
        self.user_link(secret, os.path.join(self.inbox, "link.zip"))
        self.user_link(self.system, dir_link)
        os.mkfifo(fifo)
        os.chown(fifo, USER, USER)
        self.drop_zip_into(self.inbox, "later.zip", {"later.pdf": b"%PDF-1.4 later"})
        wait_until(lambda: self.backed_up(self.inbox, "later.zip"), timeout=60,
                   what="later.zip processed")

        self.assertEqual(wait_until(self.uploaded_names, timeout=60, what="the upload"),
                         ["later.pdf"])
        log = self.svc.log()
        for name in ("link.zip", "pipe.zip"):
            path = os.path.join(self.inbox, name)
            self.assertTrue(one_line_has(log, f'"{path}"'), path)
            self.assertTrue(os.path.lexists(path), f"{name} stays where it was")
        self.assertEqual(os.listdir(self.system), ["secret.zip"])
        # The link to a folder is taken for a sub-folder, which is not followed.
        named = [line.split(": ", 1)[1] for line in log.splitlines() if f'"{dir_link}"' in line]
        self.assertTrue(named)
        self.assertEqual([n for n in named if not n.startswith("event (path): ")], [])
        system = os.stat(self.system)
        self.assertNotIn((system.st_dev, system.st_ino), self.inotify_watches())
        # Nobody holds the FIFO open for reading: an open for writing finds no reader.
        with self.assertRaises(OSError) as raised:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        self.assertEqual(raised.exception.errno, errno.ENXIO)

    def test_a_newline_in_a_dropped_name_stays_inside_its_log_line(self):
        self.watch(self.inbox)
        name = "evil\nFORGED archive.zip"
        self.drop_zip_into(self.inbox, name, {"inner\nFORGED entry.pdf": b"%PDF-1.4 evil"})
        wait_until(lambda: self.backed_up(self.inbox, name), timeout=60,
                   what="the archive processed")
        # The part's header keeps its one line too: the newline goes as "%0A".
        self.assertEqual(wait_until(self.uploaded_names, timeout=60, what="the upload"),
                         ["inner%0AFORGED entry.pdf"])

        lines = self.svc.log().splitlines()
        self.assertTrue([line for line in lines if "evil\\nFORGED archive.zip" in line])
        self.assertTrue([line for line in lines if "inner\\nFORGED entry.pdf" in line])
        # Every line is a whole line of the log: none begins with the text after a newline.
        self.assertEqual([line for line in lines
                          if not re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+:\d+: ", line)], [])

    def test_same_archive_name_in_folders_of_two_companies(self):
        other = self.user_folder(os.path.join(self.home, "company-602"))
        # Answers come slowly: both archives wait in the upload queue together.
        self.sim.patch_scenario({"upload_outcomes": {"*.pdf": {"delay_ms": 1500}}})
        answer = self.set_folders({601: [self.inbox], 602: [other]})
        self.assertEqual([r["result"] for r in answer["data"]], ["OK", "OK"], answer)
        content = {601: b"%PDF-1.4 invoice of company 601\n" * 50,
                   602: b"%PDF-1.4 invoice of company 602\n" * 60}
        self.drop_zip_into(self.inbox, "same.zip", {"same.pdf": content[601]})
        self.drop_zip_into(other, "same.zip", {"same.pdf": content[602]})

        uploads = wait_until(lambda: (u := self.sim.requests(path="/throwsinglepack"))
                             and len(u) >= 2 and u, timeout=60, what="both uploads")
        received = {}
        for u in uploads:
            part = [p for p in u["parts"] if p["name"] == "files"][0]
            received.setdefault((u["form"]["company_id"][0], u["form"]["signature"][0]),
                                []).append((part["filename"], part["sha256"]))
        self.assertEqual(received, {
            ("601", SIG): [("same.pdf", hashlib.sha256(content[601]).hexdigest())],
            ("602", SIG_2): [("same.pdf", hashlib.sha256(content[602]).hexdigest())]})

    def test_an_archive_that_unpacks_to_4_gib_fails_within_the_limits(self):
        self.watch(self.inbox)
        staged = os.path.join(tempfile.mkdtemp(dir=self.tmp), "bomb.zip")
        with zipfile.ZipFile(staged, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("zeros.pdf", "w", force_zip64=True) as f:
                zeros = bytes(1 << 20)
                for _ in range(4096):
                    f.write(zeros)
        self.assertLess(os.path.getsize(staged), 8 << 20)
        os.rename(staged, os.path.join(self.inbox, "bomb.zip"))
        # A later archive: the bomb was handled by then, whatever became of it.
        wait_until(lambda: self.backed_up(self.inbox, "bomb.zip"), timeout=120,
                   what="bomb.zip processed")
        self.drop_zip_into(self.inbox, "later.zip", {"later.pdf": b"%PDF-1.4 later"})
        wait_until(lambda: self.backed_up(self.inbox, "later.zip"), timeout=60,
                   what="later.zip processed")

        token, _ = self.svc.client().login("mallory", "mallory-pass")
        answer = wait_until(lambda: (a := self.svc.client().envelope(
            "/queryZipFiles", token=token, form={"page": 1, "page_size": 10})) and
            len([z for z in a["data"] if z["status"] in (1, 4)]) == 2 and a, timeout=60,
            what="both archives summarised")
        bomb = [(z["status"], z["description"]) for z in answer["data"]
                if z["file_name"].endswith(" bomb.zip")]
        self.assertEqual(bomb, [(4, "解压缩失败")], answer)
        self.assertRegex(self.svc.log(), r'archive "[^"]*bomb\.zip" unpacks to an entry that '
                         r"unpacks to \d+ bytes from \d+ packed bytes, more than 200 to 1: "
                         r"over the limit extract_max_ratio")
        self.assertEqual(self.uploaded_names(), ["later.pdf"])
        tmp = os.path.join(self.svc.dir, ".tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])

    # --- Secrets in request parameters ---------------------------------------------------------

    def test_secret_query_fields_with_encoded_names_are_masked_in_the_log(self):
        self.svc.start()
        client = self.svc.client()
        # Names that the service decodes to a secret's name.
        names = ["pass%77ord", "PASS%57ORD", "%74oken", "tic%6Bet", "si%67", "sig%6Eature"]
        secrets = {name: f"hush-{i}-Zq8" for i, name in enumerate(names)}
        query = "&".join(f"{name}={value}" for name, value in secrets.items())
        client.request("/rpaLogin", query=query, form={"name": "mallory", "password": "pw-Zq8"})
        wait_until(lambda: "/rpaLogin" in self.svc.log(), timeout=30, what="the request logged")
        log = self.svc.log()
        for name, value in secrets.items():
            self.assertNotIn(value, log, name)
        self.assertNotIn("pw-Zq8", log)


if __name__ == "__main__":
    unittest.main()
