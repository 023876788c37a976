#!/usr/bin/env python3
"""The desktop program's figures on the real velmora under Xvfb, against the real tallyd and
the simulator:

- round trip of a bound call that forwards to tallyd (App.IsWatching), timed in the page's
  script, p50 and p99, beside the same request made by curl over one kept connection;
- time from the process's start to the page's first paint;
- resident memory of velmora (and of its web processes) after a log-in.

    bench/desktop/run_velmora_bench.py [--build build] [--calls 300]

Prints figures; asserts nothing about time.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def process_start_epoch_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return (boot + start_ticks / os.sysconf("SC_CLK_TCK")) * 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.splitlines():
        p, pp = map(int, line.split())
        children.setdefault(pp, []).append(p)
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--calls", type=int, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("TALLY_SOURCE_DIR", SOURCE)
    os.environ["TALLY_BUILD_DIR"] = build
    os.environ.setdefault("TALLYD", os.path.join(build, "service", "tallyd"))
    os.environ.setdefault("VELMORA", os.path.join(build, "desktop", "velmora"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "desktop"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "api"))
    from api_service import SIM_DIR, Service, provision
    from desktop_harness import Desktop, VelmoraInstallation
    sys.path.insert(0, SIM_DIR)
    from sim_client import PlatformSim

    certs = provision()
    sim = PlatformSim(cert_dir=os.path.join(certs, "prdcert"),
                      scenario=os.path.join(SIM_DIR, "demo-scenario.json"))
    sim.start()
    svc = Service(certs, sim.port).start()
    try:
        with Desktop() as desk:
            inst = VelmoraInstallation(certs, svc.api_port)
            with desk.driver(inst) as page:
                pid = int(subprocess.run(["pgrep", "-n", "-f", inst.exe], capture_output=True,
                                         text=True).stdout.split()[0])
                paint = page.execute(
                    "const p = performance.getEntriesByType('paint');"
                    "return {origin: performance.timeOrigin,"
                    " first: p.length ? p[0].startTime : performance.now()}")
                first_frame = paint["origin"] + paint["first"] - process_start_epoch_ms(pid)

                login = json.loads(page.call('App.RpaLogin("", "demo", "demo123")')["data"])
                token = login["data"]["token"]
                times = page.call(
                    f"""(async () => {{
                      const t = {json.dumps(token)}, out = [];
                      for (let i = 0; i < 20; i++) await App.IsWatching(t);
                      for (let i = 0; i < {args.calls}; i++) {{
                        const s = performance.now(); await App.IsWatching(t);
                        out.push(performance.now() - s);
                      }}
                      return out; }})()""", timeout=300)
                main_rss = rss_kib(pid)
                total_rss = main_rss + sum(rss_kib(c) for c in descendants(pid))
            inst.remove()

        client = svc.client(http2=True)
        url = f"https://localhost:{svc.api_port}/isWatching"
        cmd = ["curl", "-s", "-o", "/dev/null", "--http2", *client.tls_args(), "-H",
               f"token: {token}", "-w", "%{time_total}\n"]
        for _ in range(args.calls + 20):
            cmd += [url, "-o", "/dev/null"]
        curl_times = [float(x) * 1000 for x in
                      subprocess.run(cmd, capture_output=True, text=True).stdout.split()][20:]
    finally:
        svc.remove()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)

    print(f"bound call App.IsWatching ({len(times)} calls): "
          f"p50 {statistics.median(times):.3f} ms, p99 {percentile(times, 99):.3f} ms")
    print(f"curl /isWatching, one kept connection ({len(curl_times)} requests): "
          f"p50 {statistics.median(curl_times):.3f} ms, p99 {percentile(curl_times, 99):.3f} ms")
    print(f"bound-call overhead: p50 {statistics.median(times) - statistics.median(curl_times):.3f} ms,"
          f" p99 {percentile(times, 99) - percentile(curl_times, 99):.3f} ms")
    print(f"first paint after process start: {first_frame:.0f} ms")
    print(f"resident memory after log-in: velmora {main_rss / 1024:.1f} MiB, "
          f"with its web processes {total_rss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
