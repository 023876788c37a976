#!/usr/bin/env python3
"""Local API latency on the real tallyd with 100,000 archives: p50, p99 and p99.9 of
"/isWatching", of "/queryZipFiles" (page 1 and the last page), of "/queryZipFilesNumber", of
"/stopWatching" and of "/startWatching" with a valid token, of "/isWatching" without one, and of
the main view's four loads at once, at least 2,000 samples each, beside the machine's scheduling noise of the same
run; the single requests once more on tallyd_fixed_check, a build whose token check gives a
fixed verdict, running beside it with the same archives.

    bench/api/run_api_bench.py [--build build] [--fixed-build build-fixed-check]
                               [--archives 100000] [--samples 2000] [--connections 96]
                               [--no-fixed]

tallyd_fixed_check is configured (-DTALLY_BENCH_FIXED_TOKEN_CHECK=ON) and built in a build
folder of its own, brought up to date on every run. Sets up its own base directories,
simulator, certificates and ports; prints figures, asserts nothing about time.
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
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--connections", type=int, default=96)
    parser.add_argument("--fixed-build", default=os.path.join(SOURCE, "build-fixed-check"))
    parser.add_argument("--no-fixed", action="store_true", help="skip tallyd_fixed_check")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    fixed_exe = None if args.no_fixed else build_fixed_check(os.path.abspath(args.fixed_build))
    os.environ.setdefault("TALLY_SOURCE_DIR", SOURCE)
    os.environ.setdefault("TALLYD", os.path.join(build, "service", "tallyd"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "api"))
    sys.path.insert(0, os.path.join(SOURCE, "tools", "platform-sim"))
    from api_service import Service, provision
    from sim_client import PlatformSim

    scenario = os.path.join(SOURCE, "tests", "integration", "api", "scenario.json")
    certs = provision()
    sim = PlatformSim(cert_dir=os.path.join(certs, "prdcert"), scenario=scenario).start()
    services = [Service(certs, sim.port)]
    if fixed_exe:
        services.append(Service(certs, sim.port))
        shutil.copy2(fixed_exe, services[1].exe)
    try:
        tokens = []
        for svc in services:
            svc.start()
            tokens.append(svc.client().login("alice", "alice-Pw-9kQ2")[0])
            device = sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]
            began = time.monotonic()
            store_archives(svc, device, args.archives)
            print(f"{args.archives} archives stored in {time.monotonic() - began:.1f} s")
        command = [os.path.join(build, "bench", "api", "bench_api_latency"),
                   "--port", str(services[0].api_port), "--cert-dir",
                   os.path.join(certs, "cert"), "--token", tokens[0],
                   "--samples", str(args.samples), "--connections", str(args.connections),
                   "--last-page", str((args.archives + 9) // 10)]
        if fixed_exe:
            command += ["--fixed-port", str(services[1].api_port), "--fixed-token", tokens[1]]
        return subprocess.run(command).returncode
    finally:
        for svc in services:
            svc.remove()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)


def build_fixed_check(folder):
    """Configures (once) and builds tallyd_fixed_check in `folder`; returns the program."""
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", folder, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DTALLY_BENCH_FIXED_TOKEN_CHECK=ON"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", folder, "-j2", "tallyd"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "service", "tallyd_fixed_check")


def store_archives(svc, device, count):
    svc.sql(device, f"""
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, file_time, ext_type, user_id,
  company_id, company_name, url, upload_time, description, file_sum, file_number, status)
SELECT '2024-03-05 14:07:09+08:00', 0, '/backup/2024-03-05 14：07：09 a' || i || '.zip', i,
  '2024-03-05 14:00:00+08:00', '.zip', 10001, 501, '甲公司', '',
  '2024-03-05 14:07:10+08:00', '成功3个', '', 3, 1 FROM n;
""")


if __name__ == "__main__":
    sys.exit(main())
