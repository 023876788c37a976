"""The process that unpacks each archive, against the real tallyd run as root: what it may do
(a probe run through the same entry as every archive), an unpacking process that dies or hangs,
and one taken over by its archive that plants links for root to follow. The fault switch is the
hidden setting extract_fault_switch: with it, an archive named "fault-..." makes the process
misbehave that way.
"""

import hashlib
import json
import os
import re
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import SimulatedPlatformCase, one_line_has, wait_until  # noqa: E402

USER = 65534  # nobody: the user who owns the watched folder
SIG = "sig-611-Pq8wZ3xN"
SCENARIO = {
    "accounts": [{
        "name": "mallory",
        "password": "mallory-pass",
        "user": {"external_id": 2011, "name": "用户"},
        "companies": [{"company_id": 611, "company_name": "示例贸易有限公司", "sig": SIG}],
    }],
}


def status_field(status_text, key):
    """A field of a /proc/PID/status line as the probe logged it ("CapEff:\t0000...")."""
    m = re.search(re.escape(key) + r":\s+(\S+)", status_text)
    return m.group(1) if m else None


@unittest.skipUnless(os.geteuid() == 0, "tallyd runs as root; so must this test")
class ExtractSandboxTest(SimulatedPlatformCase):
    SCENARIO = SCENARIO
    TMP_PREFIX = "tallyd-sandbox-"

    def setUp(self):
        super().setUp()
        self.inbox = os.path.join(self.tmp, "inbox")
        os.makedirs(self.inbox, mode=0o755)
        os.chown(self.inbox, USER, USER)

    def start(self, conf_extra="extract_fault_switch = 1\n"):
        self.new_service(conf_extra)
        self.svc.start()
        client = self.svc.client()
        self.token, _ = client.login("mallory", "mallory-pass")
        body = json.dumps([{"name": "", "user_id": 2011, "company_id": 611, "company_name": "",
                            "watch_folders": [self.inbox]}])
        answer = client.envelope("/setFolders", token=self.token, body=body)
        self.assertEqual([r["result"] for r in answer["data"]], ["OK"], answer)

    def drop(self, name, entries):
        staged = os.path.join(tempfile.mkdtemp(dir=self.tmp), name)
        with zipfile.ZipFile(staged, "w") as z:
            for entry, data in entries.items():
                z.writestr(entry, data)
        os.rename(staged, os.path.join(self.inbox, name))

    def summaries(self, count):
        """The archives' (name, status, description) once `count` have their outcome."""
        def done():
            a = self.svc.client().envelope("/queryZipFiles", token=self.token,
                                           form={"page": 1, "page_size": 50})
            # Final: the summary (1) or the failed unpacking (4); "解压缩完成" (8) still sends.
            rows = [z for z in a["data"] or [] if z["status"] in (1, 4)]
            return len(rows) >= count and rows
        rows = wait_until(done, timeout=120, what=f"{count} archives with their outcome")
        # The backup's name: the date and the time, then the archive's own name.
        return {re.sub(r"^\S+ \S+ ", "", os.path.basename(z["file_name"])):
                (z["status"], z["description"]) for z in rows}

    def uploaded(self):
        return sorted(p["filename"] for u in self.sim.requests(path="/throwsinglepack")
                      for p in u["parts"] if p["name"] == "files")

    def test_the_probe_runs_unprivileged_confined_and_without_a_network(self):
        self.start()
        log_start = self.svc.log()
        # The sandbox's set-up writes one line at start, naming its account (UID:GID); these
        # machines have every facility, so no second line names one that is missing.
        setup = [line for line in log_start.splitlines() if "sandboxed_extraction.cc:" in line]
        self.assertEqual(len(setup), 1, log_start)
        self.assertRegex(setup[0], r"\(\d+:\d+\)")

        self.drop("fault-probe.zip", {"a.pdf": b"%PDF-1.4 probe"})
        rows = self.summaries(1)
        self.assertEqual(rows["fault-probe.zip"], (4, "解压缩失败"))
        log = self.svc.log()
        probe = [line for line in log.splitlines() if "sandbox probe:" in line]
        self.assertEqual(len(probe), 1, log)
        line = probe[0]
        uid = status_field(line, "Uid")
        self.assertNotEqual(uid, "0", line)
        self.assertEqual(re.search(r"Uid:\s+(\d+)\s+(\d+)\s+(\d+)", line).groups(), (uid,) * 3)
        self.assertEqual(status_field(line, "CapEff"), "0000000000000000", line)
        self.assertEqual(status_field(line, "CapPrm"), "0000000000000000", line)
        self.assertEqual(status_field(line, "CapBnd"), "0000000000000000", line)
        self.assertEqual(status_field(line, "NoNewPrivs"), "1", line)
        self.assertIsNone(re.search(r"Groups:\s+\d", line), line)
        # Writes in its own folder only; /etc/shadow stays closed.
        self.assertIn("shadow=EACCES", line)
        self.assertIn("own=ok", line)
        self.assertRegex(line, r"sibling=E[A-Z]+")
        self.assertIn("tmp=EACCES", line)  # /tmp is open to every user: Landlock refuses
        # The socket after the probe's line is answered by the filter, which kills.
        self.assertNotIn("sandbox probe: socket=", log)
        self.assertTrue(one_line_has(log, "fault-probe.zip", "SIGSYS"), log)
        self.assertFalse([n for n in os.listdir("/tmp") if n.startswith("tally-probe-")])

    def test_a_process_that_crashes_or_hangs_fails_its_archive_and_the_next_one_succeeds(self):
        self.start("extract_fault_switch = 1\nextract_timeout_seconds = 3\n")
        # The archive's line names why its process ended: the signal, or the deadline.
        cases = [("fault-segv.zip", "SIGSEGV"), ("fault-hang.zip", "3 s")]
        for name, why in cases:
            with self.subTest(name):
                begun = time.monotonic()
                self.drop(name, {"a.pdf": b"%PDF-1.4 " + name.encode()})
                self.drop("after-" + name, {"after.pdf": b"%PDF-1.4 after " + name.encode()})
                rows = self.summaries(2 * (cases.index((name, why)) + 1))
                self.assertEqual(rows[name], (4, "解压缩失败"))
                self.assertEqual(rows["after-" + name], (1, "成功1个"), rows)
                self.assertLess(time.monotonic() - begun, 60)
                self.assertTrue(one_line_has(self.svc.log(), name, why), self.svc.log())
                self.assertIn("unzip file failed!!", self.svc.log())
        # The service answered all along, and the failed archives' folders are gone.
        tmp = self.svc.path(".tmp")
        self.assertFalse([n for n in os.listdir(tmp) if "fault-" in n and "after" not in n],
                         os.listdir(tmp))
        self.assertEqual(self.uploaded(), ["after.pdf", "after.pdf"])

    def test_links_planted_by_a_compromised_process_are_refused(self):
        self.start()
        # The refused file as reported, and why it is refused.
        cases = {"fault-plant-symlink.zip": ("/shadow.xml", "symbolic link"),
                 "fault-plant-hardlink.zip": ("/linked.xml", "2 links"),
                 "fault-plant-outside.zip": ("/../../../etc/shadow", "plain path")}
        for name in cases:
            self.drop(name, {"a.pdf": b"%PDF-1.4 " + name.encode()})
        self.drop("plain.zip", {"plain.pdf": b"%PDF-1.4 plain"})
        rows = self.summaries(len(cases) + 1)
        for name, (file, why) in cases.items():
            with self.subTest(name):
                self.assertEqual(rows[name], (4, "解压缩失败"))
                self.assertTrue(one_line_has(self.svc.log(), name, file, why), self.svc.log())
        self.assertEqual(rows["plain.zip"], (1, "成功1个"))
        # Nothing of /etc/shadow went anywhere: only the plain archive's file was sent.
        self.assertEqual(self.uploaded(), ["plain.pdf"])
        with open("/etc/shadow", "rb") as f:
            shadow = hashlib.sha256(f.read()).hexdigest()
        sent = [p["sha256"] for u in self.sim.requests(path="/throwsinglepack")
                for p in u["parts"] if p["name"] == "files"]
        self.assertNotIn(shadow, sent)


if __name__ == "__main__":
    unittest.main()
