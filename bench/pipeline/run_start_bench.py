#!/usr/bin/env python3
"""Time from start to listening of the real tallyd with 10,000 finished archives in the store,
without and then with 3 unfinished archives of 20 PDFs each (their files without an outcome,
their backup copies on disk), which the start finishes before the local API listens.

    bench/pipeline/run_start_bench.py [--build build] [--archives 10000] [--unfinished 3]

Sets up its own base directory, simulator, certificates and ports; prints figures, asserts
nothing about time.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def timed_start(svc):
    began = time.monotonic()
    svc.start(timeout=300)
    return time.monotonic() - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--archives", type=int, default=10000)
    parser.add_argument("--unfinished", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("TALLY_SOURCE_DIR", SOURCE)
    os.environ.setdefault("TALLYD", os.path.join(build, "service", "tallyd"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "api"))
    sys.path.insert(0, os.path.join(SOURCE, "tools", "platform-sim"))
    from api_service import Service, provision
    from sim_client import PlatformSim

    scenario = os.path.join(SOURCE, "tests", "integration", "api", "scenario.json")
    certs = provision()
    sim = PlatformSim(cert_dir=os.path.join(certs, "prdcert"), scenario=scenario).start()
    svc = Service(certs, sim.port)
    work = tempfile.mkdtemp(prefix="tally-start-bench-")
    try:
        svc.start()
        client = svc.client()
        token, _ = client.login("alice", "alice-Pw-9kQ2")
        device = sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]
        watched = os.path.join(work, "watched")
        os.makedirs(watched)
        body = json.dumps([{"name": "", "user_id": 10001, "company_id": 501, "company_name": "",
                            "watch_folders": [watched]}])
        answer = client.envelope("/setFolders", token=token, body=body)
        assert answer["code"] == 200, answer
        svc.sql(device, f"""
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {args.archives})
INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, file_time, ext_type, user_id,
  company_id, company_name, url, upload_time, description, file_sum, file_number, status)
SELECT '2024-03-05 14:07:09+08:00', 0, '/backup/2024-03-05 14：07：09 a' || i || '.zip', i,
  '2024-03-05 14:00:00+08:00', '.zip', 10001, 501, '甲公司', '',
  '2024-03-05 14:07:10+08:00', '成功3个', 'S' || i, 3, 1 FROM n;
""")
        svc.stop()
        plain = timed_start(svc)
        svc.stop()

        # The unfinished archives: backup copies on disk, rows without outcomes.
        backup = os.path.join(work, "backup")
        os.makedirs(backup)
        script = []
        for u in range(args.unfinished):
            stage = os.path.join(work, f"stage{u}")
            os.makedirs(stage)
            names = [f"u{u}-{f:02d}.pdf" for f in range(20)]
            for name in names:
                with open(os.path.join(stage, name), "wb") as f:
                    f.write(b"%PDF-1.4\n" + os.urandom(100 * 1024))
            archive = os.path.join(backup, f"unfinished{u}.zip")
            subprocess.run(["zip", "-X", "-q", "-0", archive, *names], cwd=stage, check=True)
            archive_id = 2_000_000 + 100 * u
            script.append(
                "INSERT INTO filesinfo(id, create_time, zip_file_id, file_name, size, file_time, "
                "ext_type, user_id, company_id, company_name, upload_time, description, file_sum, "
                f"file_number, status) VALUES({archive_id}, '2024-03-05 14:07:09+08:00', 0, "
                f"'{archive}', 1, '2024-03-05 14:00:00+08:00', '.zip', "
                f"10001, 501, '甲公司', '2024-03-05 14:07:09+08:00', '解压缩完成', 'U{u}', 20, 8);")
            for f, name in enumerate(names):
                script.append(
                    "INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, file_time, "
                    "ext_type, user_id, company_id, company_name, upload_time, description, "
                    "status) VALUES('2024-03-05 14:07:09+08:00', "
                    f"{archive_id}, '{svc.dir}/.tmp/{archive_id}-unfinished{u}.zip/{name}', 1, "
                    "'2024-03-05 14:00:00+08:00', '.pdf', 10001, 501, '甲公司', "
                    "'2024-03-05 14:07:09+08:00', '已解压', 0);")
        svc.sql(device, "\n".join(script))
        resumed = timed_start(svc)
        taken_up = svc.log().count("files without an outcome: resuming it")
        if taken_up != args.unfinished:
            print(f"only {taken_up} archives were resumed:\n{svc.log()[-3000:]}")
            return 1
        print(f"start to listening, {args.archives} archives stored: {plain:.2f} s; with "
              f"{args.unfinished} unfinished archives of 20 PDFs resumed first: {resumed:.2f} s")
        return 0
    finally:
        svc.remove()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
