"""New-file processing in the real tallyd: folders set through the local API, archives made by
the zip tool dropped into them, uploads received by the platform simulator over mutual TLS, the
rows read back from the encrypted store with the sqlcipher shell, and the stored folders
registered again when the service starts anew. A folder on a FUSE mount (bindfs) is polled.

The scenario cases of the pipeline itself (answers, refusals, a full pool, backups) run in one
process in service/archive/new_file_processor_test.cc; this test checks the assembly.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(os.environ["TALLY_SOURCE_DIR"], "tools", "platform-sim"))

from api_service import SimulatedPlatformCase, lines_holding, one_line_has, wait_until  # noqa: E402

SIG = "sig-501-Pq4wX8zL"
SCENARIO = {
    "accounts": [{
        "name": "pipe",
        "password": "pipe-pass",
        "user": {"external_id": 1001, "name": "管道"},
        "companies": [{"company_id": 501, "company_name": "示例科技有限公司", "sig": SIG}],
    }, {
        "name": "other",
        "password": "other-pass",
        "user": {"external_id": 2002, "name": "他人"},
        "companies": [{"company_id": 601, "company_name": "另一家公司", "sig": "sig-601-x"}],
    }],
}


class PipelineServiceTest(SimulatedPlatformCase):
    SCENARIO = SCENARIO
    TMP_PREFIX = "tallyd-pipeline-"

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.tmp, "watched")
        os.makedirs(self.folder)

    def drop_zip(self, name, entries):
        """Drops `name`, made from `entries` (name -> bytes), into the watched folder."""
        self.drop_zip_into(self.folder, name, entries)

    def backed_up(self, name):
        backup = os.path.join(self.folder, ".backup")
        if not os.path.isdir(backup):
            return None
        found = [n for n in os.listdir(backup) if n.endswith(" " + name)]
        return os.path.join(backup, found[0]) if found else None

    def rows(self, device, query):
        """The rows of `query` as lists of texts (the shell's echo of the pragmas left out)."""
        out = self.svc.sql(device, query)
        return [line.split("|") for line in out.splitlines() if "|" in line]

    def archive_row(self, device, name):
        rows = self.rows(device, "SELECT status, description, file_number, file_name, company_id "
                         f"FROM filesinfo WHERE zip_file_id=0 AND file_name LIKE '% {name}';")
        return rows[0] if rows else None

    def start_watching(self):
        """Starts tallyd, logs in and has it watch the folder for company 501."""
        self.svc.start()
        self.token, _ = self.svc.client().login("pipe", "pipe-pass")
        answer = self.set_folders([self.folder])
        self.assertEqual(answer["data"][0]["result"], "OK", answer)

    def set_folders(self, folders):
        """Sets the watched folders of company 501 (none: its folder row goes)."""
        body = json.dumps([{"name": "", "user_id": 1001, "company_id": 501, "company_name": "",
                            "watch_folders": folders}])
        answer = self.svc.client().envelope("/setFolders", token=self.token, body=body)
        self.assertEqual(answer["code"], 200, answer)
        return answer

    def test_dropped_archives_before_and_after_a_restart(self):
        self.start_watching()

        pdf = b"%PDF-1.4\n" + b"x" * 5000 + b"\n%%EOF\n"
        self.drop_zip("first.zip", {"a.pdf": pdf, "notes.txt": b"no invoice"})
        moved = wait_until(lambda: self.backed_up("first.zip"), timeout=60,
                           what="first.zip moved to .backup")
        uploads = wait_until(lambda: self.sim.requests(path="/throwsinglepack"), timeout=60,
                             what="an upload")
        self.assertEqual(len(uploads), 1)
        form = uploads[0]["form"]
        self.assertEqual(form["user_id"], ["1001"])
        self.assertEqual(form["company_id"], ["501"])
        self.assertEqual(form["signature"], [SIG])
        self.assertEqual((form["batchIndex"], form["batchTotal"]), (["1"], ["1"]))
        part = [p for p in uploads[0]["parts"] if p["name"] == "files"][0]
        self.assertEqual(part["filename"], "a.pdf")
        self.assertEqual(part["size"], len(pdf))
        device = form["device"][0]

        row = wait_until(lambda: (r := self.archive_row(device, "first.zip")) and r[0] == "1" and r,
                         timeout=60, what="first.zip at status 1")
        self.assertEqual(row, ["1", "成功1个,无需上传1个", "2", moved, "501"])
        files = self.rows(device, "SELECT f.status, f.description FROM filesinfo f JOIN "
                          "filesinfo z ON f.zip_file_id = z.id WHERE z.file_name LIKE "
                          "'% first.zip' ORDER BY f.id;")
        self.assertEqual(files, [["2", "上传成功"], ["3", "非发票原文件类型，无需上传"]])
        self.assertNotIn(SIG, self.svc.log())

        # A new start registers the stored folder before the local API listens.
        self.svc.stop()
        log_before = len(self.svc.log())
        self.svc.start()
        log = self.svc.log()[log_before:]
        registered = log.find(f'add watch folder: "{self.folder}"')
        listening = log.find(f"listenning at port {self.svc.api_port}")
        self.assertGreaterEqual(registered, 0, log)
        self.assertLess(registered, listening, log)

        self.drop_zip("second.zip", {"b.pdf": pdf + b"2"})
        wait_until(lambda: self.backed_up("second.zip"), timeout=60,
                   what="second.zip moved to .backup")
        row = wait_until(lambda: (r := self.archive_row(device, "second.zip")) and r[0] == "1" and r,
                         timeout=60, what="second.zip at status 1")
        self.assertEqual(row[1], "成功1个")
        uploads = self.sim.requests(path="/throwsinglepack")
        self.assertEqual([u["form"]["batchNo"] != uploads[0]["form"]["batchNo"] for u in uploads],
                         [False, True])

    def test_uploads_that_fail_for_a_passing_reason_are_retried_in_their_batch(self):
        # Waits of milliseconds, so that the retries come at once; the service's own defaults
        # spread them over a minute.
        self.new_service(conf_extra="upload_retry_first_delay_ms = 20\n"
                                    "upload_retry_max_delay_ms = 100\n")
        self.sim.patch_scenario({"upload_outcomes": {
            "flaky.pdf": [{"no_answer": True}, {"status": 502}, {"status": 429}, {}],
            "lost.pdf": {"no_answer": True},
            "down.pdf": {"status": 503},
            "refused.pdf": [{"code": 20100}, {}],
        }})
        self.start_watching()
        pdf = b"%PDF-1.4\n" + b"x" * 3000 + b"\n%%EOF\n"
        self.drop_zip("retry.zip", {"flaky.pdf": pdf + b"1", "lost.pdf": pdf + b"2",
                                    "down.pdf": pdf + b"3", "refused.pdf": pdf + b"4"})
        uploads = wait_until(lambda: self.sim.requests(path="/throwsinglepack"), timeout=60,
                             what="an upload")
        device = uploads[0]["form"]["device"][0]
        row = wait_until(lambda: (r := self.archive_row(device, "retry.zip")) and r[0] == "1" and r,
                         timeout=60, what="retry.zip at status 1")
        self.assertEqual(row[1], "成功1个,失败3个")
        files = self.rows(device, "SELECT f.file_name, f.status FROM filesinfo f JOIN "
                          "filesinfo z ON f.zip_file_id = z.id WHERE z.file_name LIKE "
                          "'% retry.zip';")
        self.assertEqual({os.path.basename(n): s for n, s in files},
                         {"flaky.pdf": "2", "lost.pdf": "6", "down.pdf": "6", "refused.pdf": "6"})

        sent = {}
        for u in self.sim.requests(path="/throwsinglepack"):
            name = [p["filename"] for p in u["parts"] if p["name"] == "files"][0]
            sent.setdefault(name, []).append((u["form"]["batchNo"], u["form"]["batchIndex"]))
        for name, positions in sent.items():
            self.assertEqual(len(set(map(str, positions))), 1, (name, positions))
        # flaky: lost, 502, 429, then stored; down: 503 at each of 4 attempts; refused: final.
        # A connection the platform drops may be re-sent once by the HTTP client itself when
        # it was a reused one, so a file answered only by dropped connections reaches the
        # platform between 4 and 8 times.
        self.assertEqual(len(sent["flaky.pdf"]), 4)
        self.assertEqual(len(sent["down.pdf"]), 4)
        self.assertEqual(len(sent["refused.pdf"]), 1)
        self.assertTrue(4 <= len(sent["lost.pdf"]) <= 8, sent["lost.pdf"])
        log = self.svc.log()
        # Each retry and each last attempt that failed is logged with its file and its cause.
        for cause in ("no answer", "HTTP status 502", "HTTP status 429", "HTTP status 503"):
            self.assertTrue(one_line_has(log, ".pdf", cause), cause)
        self.assertEqual(lines_holding(log, "down.pdf", "HTTP status 503"), 4)
        self.assertNotIn(SIG, log)

    def test_links_and_fifos_dropped_as_archives_are_left_alone(self):
        self.start_watching()

        # A hostile user's drops: a link to a file only root may read, a link to a folder, and
        # a FIFO that would hold the reading thread in its open for ever.
        secret = os.path.join(self.tmp, "secret.zip")
        self.make_zip(secret, {"secret.pdf": b"%PDF-1.4 secret"})
        os.symlink(secret, os.path.join(self.folder, "link.zip"))
        os.symlink(self.tmp, os.path.join(self.folder, "dir-link.zip"))
        os.mkfifo(os.path.join(self.folder, "pipe.zip"))
        # Then an ordinary archive: it is processed as usual.
        self.drop_zip("plain.zip", {"p.pdf": b"%PDF-1.4 plain"})
        wait_until(lambda: self.backed_up("plain.zip"), timeout=60, what="plain.zip processed")
        uploads = wait_until(lambda: self.sim.requests(path="/throwsinglepack"), timeout=60,
                             what="the upload of plain.zip")
        device = uploads[0]["form"]["device"][0]

        log = self.svc.log()
        for name in ("link.zip", "pipe.zip"):
            path = os.path.join(self.folder, name)
            self.assertTrue(one_line_has(log, f'"{path}"'), path)  # the file left alone, named
            self.assertIsNone(self.archive_row(device, name))
            self.assertTrue(os.path.lexists(path), f"{name} stays where it was")
        self.assertTrue(os.path.exists(secret))
        self.assertEqual([p["filename"] for u in uploads for p in u["parts"]
                          if p["name"] == "files"], ["p.pdf"])

    # --- A stop or a crash in the middle -------------------------------------------------

    def drop_batch_and_kill_mid_way(self, count=20, before_kill=None):
        """Drops an archive of `count` PDFs while the platform answers slowly, kills tallyd
        with SIGKILL once some uploads are answered and recorded (calling `before_kill` just
        before), and gives the device, the names recorded as uploaded at the kill, and the
        uploads received up to then."""
        self.sim.patch_scenario({"upload_outcomes": {"*.pdf": {"delay_ms": 1000}}})
        self.start_watching()
        pdfs = {f"f{i:02d}.pdf": b"%PDF-1.4\n" + bytes(f"invoice {i}", "ascii") * 300
                for i in range(1, count + 1)}
        self.drop_zip("batch.zip", pdfs)
        first = wait_until(lambda: self.sim.requests(path="/throwsinglepack"), timeout=60,
                           what="the first upload")
        device = first[0]["form"]["device"][0]

        def uploaded():
            rows = self.rows(device, "SELECT id, file_name FROM filesinfo WHERE zip_file_id>0 "
                             "AND status=2;")
            return rows if len(rows) >= 3 else None
        wait_until(uploaded, timeout=60, interval=0.1, what="three uploads recorded")
        if before_kill:
            before_kill()
        self.svc.kill()
        done = {os.path.basename(r[1]) for r in
                self.rows(device, "SELECT id, file_name FROM filesinfo WHERE zip_file_id>0 AND "
                          "status=2;")}
        before = self.sim.requests(path="/throwsinglepack")
        self.assertLess(len(done), count, "the kill came after the whole batch")
        self.sim.patch_scenario({"upload_outcomes": None})
        return device, pdfs, done, before

    def files_of(self, device, name):
        return self.rows(device, "SELECT f.file_name, f.status, f.description FROM filesinfo f "
                         "JOIN filesinfo z ON f.zip_file_id = z.id WHERE z.file_name LIKE "
                         f"'%{name}' ORDER BY f.id;")

    def test_killed_mid_batch_the_restart_sends_each_unanswered_file_in_its_batch(self):
        device, pdfs, done, before = self.drop_batch_and_kill_mid_way()
        self.svc.start()
        row = wait_until(lambda: (r := self.archive_row(device, "batch.zip")) and r[0] == "1" and r,
                         timeout=90, what="batch.zip summarised after the restart")
        self.assertEqual(row[1], f"成功{len(pdfs)}个")

        after = self.sim.requests(path="/throwsinglepack")[len(before):]
        name = self.sent_name
        # Nothing recorded as answered is sent again; everything else is, once.
        resent = [name(u) for u in after]
        self.assertFalse(done & set(resent), "answered files were sent again")
        self.assertEqual(len(resent), len(set(resent)))
        self.assertEqual(set(pdfs), {name(u) for u in before} | set(resent))
        # Same batch, same index for the same file, the same total.
        batches = {u["form"]["batchNo"][0] for u in before + after}
        self.assertEqual(len(batches), 1, batches)
        index = {}
        for u in before + after:
            index.setdefault(name(u), set()).add(u["form"]["batchIndex"][0])
            self.assertEqual(u["form"]["batchTotal"], [str(len(pdfs))])
        self.assertEqual({n: min(i) for n, i in index.items()},
                         {n: str(int(n[1:3])) for n in pdfs})
        self.assertTrue(all(len(i) == 1 for i in index.values()), index)

        files = self.files_of(device, "batch.zip")
        self.assertEqual([f[1] for f in files], ["2"] * len(pdfs))
        log = self.svc.log()
        # The start says which archive it resumes.
        self.assertTrue(one_line_has(log, "at start", "batch.zip"), log)
        # The local API shows it to its user.
        answer = self.svc.client().envelope("/queryZipFiles", token=self.fresh_token(),
                                            form={"page": 1, "page_size": 10})
        self.assertEqual(answer["code"], 200, answer)
        self.assertEqual([(a["status"], a["description"]) for a in answer["data"]],
                         [(1, f"成功{len(pdfs)}个")])
        # Nothing unpacked is left behind.
        tmp = os.path.join(self.svc.dir, ".tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])

    def test_killed_mid_batch_what_cannot_be_sent_again_fails_with_the_reason(self):
        # Killed mid-batch; just before the kill or while tallyd is down, the archive's backup
        # copy or its company's folder row goes. At the restart the files recorded as answered
        # keep their outcome and are not sent again; the others are sent from the copy where it
        # still holds them, and end as "上传失败" with the reason where not.
        half = {f"f{i:02d}.pdf" for i in range(1, 11)}  # what a shortened copy still holds

        def copy():
            return self.backed_up("batch.zip")

        def not_an_archive():
            with open(copy(), "wb") as f:
                f.write(b"PK\x03\x04 cut off by a disk that filled up")

        def shortened(pdfs):
            path = copy()
            os.remove(path)
            self.make_zip(path, {name: data for name, data in pdfs.items() if name in half})

        cases = [
            # (what, done before the kill, done while down (given the PDFs), the reason, the
            # files the copy still holds)
            ("backup copy gone", None, lambda pdfs: os.remove(copy()),
             "上传失败：服务重启时压缩包已不存在，无法重新上传", set()),
            ("backup copy no archive", None, lambda pdfs: not_an_archive(),
             "上传失败：服务重启后压缩包无法重新解压", set()),
            ("backup copy short of entries", None, shortened,
             "上传失败：服务重启后重新解压未找到该文件", half),
            ("folder row cleared mid-batch", lambda: self.set_folders([]), None,
             "上传失败：服务重启时该公司的监控目录已不存在", set()),
        ]
        for number, (what, before_kill, while_down, reason, still_there) in enumerate(cases):
            with self.subTest(what):
                if number:
                    self.sim.reset()
                    self.new_service()
                    self.folder = os.path.join(self.tmp, f"watched-{number}")
                    os.makedirs(self.folder)
                device, pdfs, done, before = self.drop_batch_and_kill_mid_way(
                    before_kill=before_kill)
                backup = copy()  # the path the archive's row holds
                if while_down:
                    while_down(pdfs)
                pending = set(pdfs) - done
                resent, failed = pending & still_there, pending - still_there
                self.assertTrue(failed, "nothing was left to fail")
                if still_there:
                    self.assertTrue(resent, "nothing was left to send again")

                self.svc.start()
                row = wait_until(lambda: (r := self.archive_row(device, "batch.zip")) and
                                 r[0] == "1" and r, timeout=90,
                                 what="batch.zip summarised after the restart")
                self.assertEqual(row[1], f"成功{len(done) + len(resent)}个,失败{len(failed)}个")
                for path, status, description in self.files_of(device, "batch.zip"):
                    name = os.path.basename(path)
                    if name in failed:
                        self.assertEqual((status, description), ("6", reason), name)
                    else:
                        self.assertEqual((status, description), ("2", "上传成功"), name)
                # Sent again: each file the copy still holds, once, in the batch it had.
                after = self.sim.requests(path="/throwsinglepack")[len(before):]
                self.assertEqual(sorted(self.sent_name(u) for u in after), sorted(resent))
                self.assertEqual({u["form"]["batchNo"][0] for u in before + after},
                                 {before[0]["form"]["batchNo"][0]})
                # The log names the archive with the reason (per file, when entries are gone).
                lines = [line for line in self.svc.log().splitlines()
                         if line.find(f'"{backup}"') >= 0 and line.endswith(reason)]
                self.assertEqual(len(lines), len(failed) if still_there else 1, lines)
                tmp = os.path.join(self.svc.dir, ".tmp")
                self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])
                self.svc.stop()

    @staticmethod
    def sent_name(upload):
        return [p["filename"] for p in upload["parts"] if p["name"] == "files"][0]

    def test_a_clean_stop_mid_batch_ends_every_part_and_the_restart_sends_the_rest_once(self):
        # Run against a ThreadSanitizer build too (scripts/test-tsan): a report fails the exit
        # status and standard error of the stop of either run (the harness checks every stop),
        # and the stop runs every thread down in order.
        self.sim.patch_scenario({"upload_outcomes": {"*.pdf": {"delay_ms": 500}}})
        self.start_watching()
        pdfs = {f"f{i:02d}.pdf": b"%PDF-1.4\n" + bytes(f"invoice {i}", "ascii") * 300
                for i in range(1, 21)}
        self.drop_zip("batch.zip", pdfs)
        first = wait_until(lambda: self.sim.requests(path="/throwsinglepack"), timeout=60,
                           what="the first upload")
        device = first[0]["form"]["device"][0]
        self.svc.stop(signal.SIGINT)  # ctrl+c in the console: exit status 0, "bye", no report
        # The last close checkpointed the store.
        self.assertFalse(os.path.exists(self.svc.db_path() + "-wal"))
        # The stop says what it left for the next start.
        self.assertTrue(one_line_has(self.svc.log(), "at stop"), self.svc.log())
        before = self.sim.requests(path="/throwsinglepack")
        self.assertLess(len(before), len(pdfs), "the stop came after the whole batch")
        # Every upload that was running at the stop ended with its outcome recorded.
        recorded = self.rows(device, "SELECT id, file_name FROM filesinfo WHERE zip_file_id>0 "
                             "AND status=2;")
        self.assertEqual(len(recorded), len(before))

        self.sim.patch_scenario({"upload_outcomes": None})
        self.svc.start()
        row = wait_until(lambda: (r := self.archive_row(device, "batch.zip")) and r[0] == "1" and r,
                         timeout=90, what="batch.zip summarised after the restart")
        self.assertEqual(row[1], f"成功{len(pdfs)}个")
        sent = [self.sent_name(u) for u in self.sim.requests(path="/throwsinglepack")]
        self.assertEqual(sorted(sent), sorted(pdfs))
        self.svc.stop()  # the restarted run is checked the same way

    def test_files_that_arrive_while_stopped_are_taken_up_at_start(self):
        self.start_watching()
        pdf = b"%PDF-1.4\n" + b"y" * 4000
        self.drop_zip("early.zip", {"e.pdf": pdf})
        wait_until(lambda: self.backed_up("early.zip"), timeout=60, what="early.zip processed")
        device = wait_until(lambda: self.sim.requests(path="/throwsinglepack"), timeout=60,
                            what="its upload")[0]["form"]["device"][0]
        wait_until(lambda: (r := self.archive_row(device, "early.zip")) and r[0] == "1",
                   timeout=60, what="early.zip summarised")
        self.svc.stop()
        # While stopped: a new archive, and a copy of the finished one (a backup move that
        # failed leaves such a file; it must not be sent at every start).
        self.drop_zip("late.zip", {"l.pdf": pdf + b"late"})
        shutil.copy(self.backed_up("early.zip"), os.path.join(self.folder, "early-again.zip"))
        log_before = len(self.svc.log())
        self.svc.start()
        wait_until(lambda: self.backed_up("late.zip"), timeout=60, what="late.zip processed")
        row = wait_until(lambda: (r := self.archive_row(device, "late.zip")) and r[0] == "1" and r,
                         timeout=60, what="late.zip summarised")
        self.assertEqual(row[1], "成功1个")
        log = self.svc.log()[log_before:]
        late = os.path.join(self.folder, "late.zip")
        again = os.path.join(self.folder, "early-again.zip")
        self.assertIn(f'at start: "{late}" arrived while the service was not running', log)
        self.assertIn(f'at start: "{again}" has the content of an archive already processed: '
                      "skipped", log)
        self.assertTrue(os.path.exists(again))
        self.assertIsNone(self.archive_row(device, "early-again.zip"))
        names = [p["filename"] for u in self.sim.requests(path="/throwsinglepack")
                 for p in u["parts"] if p["name"] == "files"]
        self.assertEqual(names, ["e.pdf", "l.pdf"])

    # --- Sending an archive's failed files again ------------------------------------------

    def archives(self, token):
        """The user's archives as the window reads them: file name -> (id, status, summary)."""
        answer = self.svc.client().envelope("/queryZipFiles", token=token,
                                            form={"page": 1, "page_size": 50})
        self.assertEqual(answer["code"], 200, answer)
        return {os.path.basename(a["file_name"]).rsplit(" ", 1)[-1]:
                (a["id"], a["status"], a["description"]) for a in answer["data"] or []}

    def retry(self, zip_id, token=None):
        return self.svc.client().envelope("/retryFailedFiles", token=token or self.token,
                                          form={"zip_id": zip_id})

    def test_failed_files_are_sent_again_from_the_backup_copy_in_their_batch(self):
        # One attempt per upload, so a failure is final at once.
        self.new_service(conf_extra="upload_attempts = 1\n")
        self.sim.patch_scenario({"upload_outcomes": {
            "b.pdf": {"status": 502}, "c.pdf": {"code": 20100}, "g.pdf": {"status": 503}}})
        self.start_watching()
        pdf = b"%PDF-1.4\n" + b"r" * 3000 + b"\n%%EOF\n"
        drops = {
            "mixed.zip": ({"a.pdf": pdf + b"a", "b.pdf": pdf + b"b", "c.pdf": pdf + b"c",
                           "notes.txt": b"no invoice"}, "成功1个,失败2个"),
            "clean.zip": ({"ok.pdf": pdf + b"ok"}, "成功1个"),
            "gone.zip": ({"g.pdf": pdf + b"g"}, "成功0个,失败1个"),
        }
        for name, (entries, _) in drops.items():
            self.drop_zip(name, entries)
        expected = {name: summary for name, (_, summary) in drops.items()}
        wait_until(lambda: {n: a[2] for n, a in self.archives(self.token).items()} == expected,
                   timeout=60, what="the three archives summarised")
        ids = {name: a[0] for name, a in self.archives(self.token).items()}
        first = self.sim.requests(path="/throwsinglepack")
        device = first[0]["form"]["device"][0]
        mixed_files = lambda: self.files_of(device, "mixed.zip")  # noqa: E731
        os.remove(self.backed_up("gone.zip"))

        # Refused, and nothing changes: neither a row nor an upload.
        other_token, _ = self.svc.client().login("other", "other-pass")
        refusals = [
            ("another user's archive", ids["mixed.zip"], other_token, "未找到该压缩包的上传记录"),
            ("no failed file", ids["clean.zip"], None, "该压缩包没有上传失败的文件"),
            ("backup copy gone", ids["gone.zip"], None,
             "压缩包的备份文件已不存在或无法读取，无法重新上传"),
            ("no such archive", 999999, None, "未找到该压缩包的上传记录"),
        ]
        rows_before = self.rows(device, "SELECT id, status, description, file_name FROM filesinfo "
                                "ORDER BY id;")
        for what, zip_id, token, message in refusals:
            with self.subTest(what):
                answer = self.retry(zip_id, token)
                self.assertNotEqual(answer["code"], 200, answer)
                self.assertEqual(answer["msg"], message)
        for form in ({"page": 1}, {"zip_id": 0}, {"zip_id": "x"}):
            answer = self.svc.client().envelope("/retryFailedFiles", token=self.token, form=form)
            self.assertEqual(answer["code"], 10002, (form, answer))
        self.assertEqual(self.svc.client().envelope(
            "/retryFailedFiles", token="not-a-token", form={"zip_id": ids["mixed.zip"]})["code"],
            20102)
        self.assertEqual(self.rows(device, "SELECT id, status, description, file_name FROM "
                                   "filesinfo ORDER BY id;"), rows_before)
        self.assertEqual(len(self.sim.requests(path="/throwsinglepack")), len(first))

        # The platform takes them now, slowly: while they are sent, the archive is in progress
        # and a second retry is refused.
        self.sim.patch_scenario({"upload_outcomes": {
            "b.pdf": None, "c.pdf": None, "g.pdf": None, "*.pdf": {"delay_ms": 1500}}})
        answer = self.retry(ids["mixed.zip"])
        self.assertEqual((answer["code"], answer["data"], answer["msg"]),
                         (200, 2, "已开始重新上传2个失败文件"), answer)
        again = self.retry(ids["mixed.zip"])
        self.assertEqual((again["code"], again["msg"]), (500, "该压缩包正在处理中，请等处理完成后再试"))
        self.assertEqual(self.archives(self.token)["mixed.zip"][1:], (8, "解压缩完成"))
        self.assertEqual(sorted((os.path.basename(f[0]), f[1]) for f in mixed_files()),
                         [("a.pdf", "2"), ("b.pdf", "5"), ("c.pdf", "5"), ("notes.txt", "3")])

        wait_until(lambda: self.archives(self.token)["mixed.zip"][1:] == (1, "成功3个,无需上传1个"),
                   timeout=60, what="mixed.zip summarised again")
        self.assertEqual(sorted((os.path.basename(f[0]), f[1], f[2]) for f in mixed_files()),
                         [("a.pdf", "2", "上传成功"), ("b.pdf", "2", "上传成功"),
                          ("c.pdf", "2", "上传成功"), ("notes.txt", "3", "非发票原文件类型，无需上传")])
        # Exactly the two failed files went again, each in the batch and at the index it had.
        resent = self.sim.requests(path="/throwsinglepack")[len(first):]
        self.assertEqual(sorted(self.sent_name(u) for u in resent), ["b.pdf", "c.pdf"])
        place = lambda u: (u["form"]["batchNo"], u["form"]["batchIndex"], u["form"]["batchTotal"])  # noqa: E731
        before = {self.sent_name(u): place(u) for u in first}
        for u in resent:
            self.assertEqual(place(u), before[self.sent_name(u)], self.sent_name(u))
            self.assertEqual(u["form"]["signature"], [SIG])
        self.assertEqual(self.retry(ids["mixed.zip"])["msg"], "该压缩包没有上传失败的文件")
        # The unpacked copies are gone again, the backup copy stays.
        tmp = os.path.join(self.svc.dir, ".tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])
        self.assertTrue(self.backed_up("mixed.zip"))

    def mount_bindfs(self):
        """A FUSE mount (bindfs, mounted as root) of the folder tmp/share at tmp/mnt, each with
        the sub-folders watched/ and stage/. Unmounted at the end, after tallyd has stopped,
        whatever the test did."""
        share = os.path.join(self.tmp, "share")
        mnt = os.path.join(self.tmp, "mnt")
        for sub in ("watched", "stage"):
            os.makedirs(os.path.join(share, sub))
        os.makedirs(mnt)
        subprocess.run(["bindfs", share, mnt], check=True)

        def unmount():
            try:
                self.svc.stop()
            finally:
                if subprocess.run(["umount", mnt]).returncode != 0:
                    subprocess.run(["umount", "-l", mnt], check=True)
        self.addCleanup(unmount)
        with open("/proc/self/mounts") as f:
            self.assertIn(f" {mnt} fuse", f.read())
        return share, mnt

    def test_a_folder_on_a_fuse_mount_is_polled(self):
        """inotify sees no change made behind a FUSE mount (as on a network share, by another
        machine): such a folder is polled. An archive dropped through the mount and one written
        into the folder behind it both reach their summary, and the log says why the folder is
        polled."""
        share, mnt = self.mount_bindfs()
        with open(self.svc.path("tallyd.conf"), "a") as f:
            f.write("watch_poll_interval_seconds = 1\n")
        self.folder = os.path.join(mnt, "watched")
        self.start_watching()
        # The log says the folder is polled, how often and why (its file system).
        self.assertTrue(one_line_has(self.svc.log(), f'"{self.folder}"', "1s", "fuse"),
                        self.svc.log())

        pdf = b"%PDF-1.4\n" + b"p" * 3000 + b"\n%%EOF\n"
        drops = {"mounted.zip": (mnt, b"m"), "behind.zip": (share, b"b")}
        for name, (root, tail) in drops.items():
            staged = os.path.join(root, "stage", name)
            self.make_zip(staged, {name[:-4] + ".pdf": pdf + tail})
            os.rename(staged, os.path.join(root, "watched", name))

        for name in drops:
            wait_until(lambda: self.backed_up(name), timeout=60, what=f"{name} moved to .backup")
        uploads = wait_until(
            lambda: len(r := self.sim.requests(path="/throwsinglepack")) == 2 and r, timeout=60,
            what="both uploads")
        device = uploads[0]["form"]["device"][0]
        for name in drops:
            row = wait_until(lambda: (r := self.archive_row(device, name)) and r[0] == "1" and r,
                             timeout=60, what=f"{name} summarised")
            self.assertEqual(row[1], "成功1个", name)
        log = self.svc.log()
        for name in drops:
            path = os.path.join(self.folder, name)
            self.assertIn(f"the watch dog made the finally decision at timeout 4s "
                          f"{self.folder}  -  {path}\n", log)
        names = sorted(p["filename"] for u in self.sim.requests(path="/throwsinglepack")
                       for p in u["parts"] if p["name"] == "files")
        self.assertEqual(names, ["behind.pdf", "mounted.pdf"])

    def fresh_token(self):
        token, _ = self.svc.client().login("pipe", "pipe-pass")
        return token


if __name__ == "__main__":
    unittest.main()
