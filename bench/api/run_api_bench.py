#!/usr/bin/env python3
"""Local API latency on the real tallyd: p50 and p99 of "/isWatching" and of "/queryZipFiles"
(page 10 of 100,000 archives) with a valid token over one HTTP/2 connection, the main view's
four loads at once, each beside the same request refused for want of a token (20102).

    bench/api/run_api_bench.py [--build build] [--archives 100000] [--rounds 100]

Sets up its own base directory, simulator, certificates and ports; prints figures, asserts
nothing about time.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--archives", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=100)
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
    try:
        svc.start()
        token, _ = svc.client().login("alice", "alice-Pw-9kQ2")
        device = sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]
        began = time.monotonic()
        svc.sql(device, f"""
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {args.archives})
INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, file_time, ext_type, user_id,
  company_id, company_name, url, upload_time, description, file_sum, file_number, status)
SELECT '2024-03-05 14:07:09+08:00', 0, '/backup/2024-03-05 14：07：09 a' || i || '.zip', i,
  '2024-03-05 14:00:00+08:00', '.zip', 10001, 501, '甲公司', '',
  '2024-03-05 14:07:10+08:00', '成功3个', '', 3, 1 FROM n;
""")
        print(f"{args.archives} archives stored in {time.monotonic() - began:.1f} s")
        done = subprocess.run([os.path.join(build, "bench", "api", "bench_api_latency"),
                               "--port", str(svc.api_port), "--cert-dir",
                               os.path.join(certs, "cert"), "--token", token,
                               "--rounds", str(args.rounds)])
        return done.returncode
    finally:
        svc.remove()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
