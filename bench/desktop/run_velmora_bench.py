#!/usr/bin/env python3
"""The desktop program's figures on the real velmora under Xvfb, against the real tallyd and
the simulator, with 100,000 archives in the store (filled as bench/api/run_api_bench.py fills
it), each beside bench_bare_webview: a bare WebKitGTK view of the same toolkit showing the same
built page, with a stand-in App that answers what velmora's App answered in the same setup.

- round trip of a bound call that forwards to tallyd (App.IsWatching), timed in the page's
  script, p50 and p99, beside the same request made by curl over one kept connection; both
  paced under the local API's limit of requests per connection, every answer a 200;
- time from the process's start to the log-in view's first contentful paint, p50 over --runs
  starts of each program (every start with empty data and cache folders);
- time from the click on the log-in button to the main view painted with its first page of
  archives and the page count of all of them, p50 over the same runs;
- resident memory of every process of each program (the UI process, WebKit's web and network
  processes) and their sum, p50 over the runs, in three states: the log-in view shown, the main
  view shown after the log-in, and after opening and closing two dialogs (the folders overview
  and an archive's files). Both programs are started directly, each allowing WebDriver to
  attach (WEBKIT_INSPECTOR_SERVER); the log-in view's memory is taken before it attaches.

"/queryZipFiles" page 1 against the last page is bench/api/run_api_bench.py's.

    bench/desktop/run_velmora_bench.py [--build build] [--calls 100] [--runs 5]
                                       [--archives 100000]

Prints figures; asserts nothing about time.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
ACCOUNT, PASSWORD = "13800000000", "demo123"  # the demo user of demo-scenario.json
# The local API admits 5 requests a second on a connection (a burst of 10): paced calls stay
# under it, so every figure is of an answered request, never of a refusal.
CALLS_PER_SECOND = 4
STATES = ("log-in view", "main view", "after two dialogs")
ROLES = ("ui", "web", "network", "other")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def proc_kib(pid, path, field):
    try:
        with open(f"/proc/{pid}/{path}") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field))
    except (OSError, StopIteration):
        return 0


def descendants(pid):
    """Every process below `pid`, from /proc alone (cheap enough to ask four times a second
    while a program starts)."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            threads = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for tid in threads:
            try:
                with open(f"/proc/{parent}/task/{tid}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def role(pid, root):
    if pid == root:
        return "ui"
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            exe = os.path.basename(f.read().split(b"\0")[0].decode())
    except OSError:
        return "other"
    return {"WebKitWebProcess": "web", "WebKitNetworkProcess": "network"}.get(exe, "other")


def resident_sum(root):
    return sum(proc_kib(pid, "status", "VmRSS:") for pid in [root, *descendants(root)])


def memory(root):
    """Resident memory (KiB) of `root` and every process below it, by role. (Not the
    proportional figure: it depends on whatever else runs on the machine with the same
    libraries, and reading it walks a process's page tables under its memory lock, which slows
    a starting program down.)"""
    rss = dict.fromkeys(ROLES, 0)
    for pid in [root, *descendants(root)]:
        rss[role(pid, root)] += proc_kib(pid, "status", "VmRSS:")
    return {"rss": rss}


def settled_memory(root, least=2.0, most=20.0):
    """The memory of `root`'s processes once their resident sum has moved less than 1% for two
    seconds (at least `least` seconds from now, at most `most`)."""
    began, sums = time.monotonic(), []
    while True:
        time.sleep(0.25)
        sums.append(resident_sum(root))
        recent = sums[-8:]
        waited = time.monotonic() - began
        if waited >= most or (waited >= least and len(recent) == 8
                              and max(recent) - min(recent) < 0.01 * max(recent)):
            return memory(root)


STAND_IN = """(() => {
  const answers = %s;
  const unreachable = { code: 500, data: '' };
  const later = (value) => new Promise((done) => setTimeout(() => done(value), 0));
  const app = {};
  for (const name of %s) {
    app[name] = () => later(JSON.parse(JSON.stringify(name in answers ? answers[name] : unreachable)));
  }
  const runtime = { BrowserOpenURL: () => later(null), Quit: () => later(null) };
  Object.defineProperty(window, 'App', { value: Object.freeze(app) });
  Object.defineProperty(window, 'runtime', { value: Object.freeze(runtime) });
})();
"""


def forwarded(page, call):
    """velmora's answer to a call that tallyd answers; anything but 200 is a fault of the run.
    Paced under the local API's limit per connection."""
    time.sleep(1 / CALLS_PER_SECOND)
    pack = page.call(call)
    if pack.get("code") != 200:
        raise AssertionError(f"{call} answered {pack}")
    return pack


def record_answers(page):
    """What velmora's App answers for each call the page makes on the way to the main view and
    its two dialogs, as the script of the bare view's stand-in App, which answers the same
    (whatever the arguments)."""
    answers = {"RpaLogin": forwarded(
        page, f'App.RpaLogin("", {json.dumps(ACCOUNT)}, {json.dumps(PASSWORD)})')}
    t = json.dumps(json.loads(answers["RpaLogin"]["data"])["data"]["token"])
    for name in ("QueryUserSettings", "GetFolders", "IsWatching", "CheckAppVersion",
                 "QueryZipFilesNumber"):
        answers[name] = forwarded(page, f"App.{name}({t})")
    answers["QueryZipFiles"] = forwarded(page, f"App.QueryZipFiles({t}, 1, 10)")
    newest = json.loads(answers["QueryZipFiles"]["data"])["data"][0]["id"]
    answers["QueryUploadFiles"] = forwarded(page, f"App.QueryUploadFiles({t}, {newest}, 1, 10)")
    answers.update(
        AppLaunched=False, GetAppToken="", StorePassword="", ForgetPassword="",
        ReadPassword=page.call(f"App.ReadPassword({json.dumps(ACCOUNT)})"),
        GetAppSettings=page.call("App.GetAppSettings()"), NotifyFailures=False)
    names = page.execute("return Object.keys(App)")
    return STAND_IN % (json.dumps(answers, ensure_ascii=False), json.dumps(names))


def bound_call_times(page, calls):
    """Round trips (ms) of App.IsWatching timed in the page, paced under the local API's limit
    (every answer must be tallyd's 200); and the session token."""
    token = json.loads(forwarded(page, f'App.RpaLogin("", {json.dumps(ACCOUNT)}, '
                                       f'{json.dumps(PASSWORD)})')["data"])["data"]["token"]
    times = page.call(f"""(async () => {{
      const t = {json.dumps(token)}, out = [], gap = {1000 / CALLS_PER_SECOND};
      const pause = (ms) => new Promise((done) => setTimeout(done, ms));
      for (let i = 0; i < {calls} + 5; i++) {{
        await pause(gap);
        const s = performance.now(), answer = await App.IsWatching(t);
        if (answer.code !== 200) throw new Error('App.IsWatching answered ' + JSON.stringify(answer));
        out.push(performance.now() - s);
      }}
      return out.slice(5); }})()""", timeout=60 + 2 * calls / CALLS_PER_SECOND)
    return times, token


class Run:
    """One start of a program on the test display, from its start to the two dialogs, with a
    data and cache folder of its own."""

    def __init__(self, desk, command, env, last_page):
        self.desk, self.command, self.last_page = desk, command, last_page
        self.home = tempfile.mkdtemp(prefix="velmora-bench-run-")
        from desktop_harness import free_port, inspector_env
        self.port = free_port()
        self.env = dict(desk.env, **env, **inspector_env(self.port),
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"))

    def measure(self):
        started = time.time()
        proc = subprocess.Popen(self.command, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        pids = []
        try:
            figures = {"memory": {}}
            figures["memory"][STATES[0]] = settled_memory(proc.pid)
            pids = descendants(proc.pid)
            with self.desk.attach(self.port) as page:
                paint = page.execute(
                    "const p = performance.getEntriesByName('first-contentful-paint');"
                    "return p.length ? performance.timeOrigin + p[0].startTime : null")
                if paint is None:
                    raise AssertionError(f"{self.command[0]}: no contentful paint")
                figures["first_paint"] = paint - started * 1000
                figures["login"] = self.log_in(page)
                figures["memory"][STATES[1]] = settled_memory(proc.pid)
                self.two_dialogs(page)
                figures["memory"][STATES[2]] = settled_memory(proc.pid)
            return figures
        finally:
            pids = pids or descendants(proc.pid)
            proc.terminate()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            end_processes(pids)
            shutil.rmtree(self.home, ignore_errors=True)

    def log_in(self, page):
        page.wait_visible("[data-test=login-submit]")
        page.type(page.find("[data-test=login-account]"), ACCOUNT)
        page.type(page.find("[data-test=login-password]"), PASSWORD)
        # Clicked in the page's script, which then watches every frame until the main view's
        # rows and its page count are in; the frame after that one has painted them.
        return page.call(f"""new Promise((done) => {{
          const start = performance.now();
          document.querySelector('[data-test=login-submit]').click();
          const check = () => {{
            const pager = document.querySelector('[data-test=pager]');
            if (document.querySelector('[data-test=archive-row]') && pager
                && pager.innerText.includes({json.dumps(str(self.last_page))})) {{
              requestAnimationFrame(() => done(performance.now() - start));
            }} else {{
              requestAnimationFrame(check);
            }}
          }};
          requestAnimationFrame(check);
        }})""", timeout=120)

    @staticmethod
    def two_dialogs(page):
        from desktop_harness import wait_until
        page.click_visible("[data-test=open-folders]")
        page.wait_visible("[data-test=dialog-folders]")
        page.click_visible("[data-test=folders-close]")
        wait_until(lambda: not page.visible("[data-test=dialog-folders]"), what="folders closed")
        page.click(page.find("[data-test=archive-row] td"))
        wait_until(lambda: page.execute(
            "return document.querySelectorAll('[data-test=detail-row]').length") > 0,
            what="the archive's files")
        page.click_visible("[data-test=detail-cancel]")
        wait_until(lambda: not page.visible("[data-test=dialog-detail]"), what="detail closed")


def store_files_of(svc, device, zip_id):
    """Three uploaded files of the archive `zip_id` (the newest), which its dialog lists."""
    svc.sql(device, f"""
INSERT INTO filesinfo(create_time, zip_file_id, file_name, size, file_time, ext_type, user_id,
  company_id, company_name, url, upload_time, description, file_sum, file_number, status)
SELECT '2024-03-05 14:07:09+08:00', {zip_id}, '/tmp/a' || i || '.pdf', 1000 + i,
  '2024-03-05 14:00:00+08:00', '.pdf', 10001, 501, '甲公司', 'https://files.sim/1/' || i,
  '2024-03-05 14:07:10+08:00', '上传成功', '', 0, 2 FROM (SELECT 1 AS i UNION SELECT 2 UNION SELECT 3);
""")


def end_processes(pids, timeout=10):
    """Waits for the given processes (the program's web and network processes) to end after
    their program did; kills any still there after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    for pid in pids:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def print_comparison(runs):
    def p50(kind, get):
        return statistics.median(get(r) for r in runs[kind])

    def line(label, get, unit, scale=1.0):
        v, b = p50("velmora", get) * scale, p50("bare", get) * scale
        return (f"  {label:<24} velmora {v:8.1f} {unit}   bare {b:8.1f} {unit}   "
                f"ratio {v / b if b else float('inf'):.2f}")

    def spread(get):
        return "   ".join(f"{k} {min(map(get, runs[k])):.0f}-{max(map(get, runs[k])):.0f} ms"
                           for k in runs)

    n = len(runs["velmora"])
    print(f"start and memory, p50 of {n} runs each:")
    for label, key in (("first paint (log-in)", "first_paint"),
                       ("log-in click to main view", "login")):
        print(line(label, lambda r, k=key: r[k], "ms"))
        print(f"  {'':<24} range: {spread(lambda r, k=key: r[k])}")
    for state in STATES:
        print(f"resident memory, {state} (MiB):")
        for r in ROLES:
            if any(x["memory"][state]["rss"][r] for k in runs for x in runs[k]):
                print(line(r, lambda x, s=state, r=r: x["memory"][s]["rss"][r], "", 1 / 1024))
        print(line("sum", lambda x, s=state: sum(x["memory"][s]["rss"].values()), "", 1 / 1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--archives", type=int, default=100000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bare = os.path.join(build, "bench", "desktop", "bench_bare_webview")
    page_dir = os.path.join(build, "desktop", "page")
    os.environ.setdefault("TALLY_SOURCE_DIR", SOURCE)
    os.environ["TALLY_BUILD_DIR"] = build
    os.environ.setdefault("TALLYD", os.path.join(build, "service", "tallyd"))
    os.environ.setdefault("VELMORA", os.path.join(build, "desktop", "velmora"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "desktop"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "api"))
    sys.path.insert(0, os.path.join(SOURCE, "bench", "api"))
    from api_service import SIM_DIR, Service, provision
    from desktop_harness import Desktop, VelmoraInstallation
    from run_api_bench import store_archives
    sys.path.insert(0, SIM_DIR)
    from sim_client import PlatformSim

    certs = provision()
    sim = PlatformSim(cert_dir=os.path.join(certs, "prdcert"),
                      scenario=os.path.join(SIM_DIR, "demo-scenario.json"))
    sim.start()
    svc = Service(certs, sim.port).start()
    scratch = tempfile.mkdtemp(prefix="velmora-bench-")
    runs = {"velmora": [], "bare": []}
    try:
        svc.client().login(ACCOUNT, PASSWORD)
        device = sim.requests(path="/rpaLogin")[-1]["form"]["device"][0]
        began = time.monotonic()
        store_archives(svc, device, args.archives)
        store_files_of(svc, device, args.archives)
        print(f"{args.archives} archives stored in {time.monotonic() - began:.1f} s")
        with Desktop() as desk:
            inst = VelmoraInstallation(certs, svc.api_port)
            with desk.driver(inst) as page:
                stand_in = os.path.join(scratch, "stand-in.js")
                with open(stand_in, "w") as f:
                    f.write(record_answers(page))
                times, token = bound_call_times(page, args.calls)

            last_page = (args.archives + 9) // 10
            for _ in range(args.runs):  # alternated, so that a slow spell hits both alike
                runs["velmora"].append(Run(desk, [inst.exe], inst.env(), last_page).measure())
                runs["bare"].append(Run(desk, [bare, page_dir, stand_in], {}, last_page).measure())
            inst.remove()

        client = svc.client(http2=True)
        url = f"https://localhost:{svc.api_port}/isWatching"
        cmd = ["curl", "-s", "-o", "/dev/null", "--http2", "--rate", f"{CALLS_PER_SECOND}/s",
               *client.tls_args(), "-H", f"token: {token}", "-w", "%{http_code} %{time_total}\n"]
        for _ in range(args.calls + 5):
            cmd += [url, "-o", "/dev/null"]
        answers = [line.split() for line in
                   subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()][5:]
        if any(code != "200" for code, _ in answers):
            raise AssertionError(f"curl /isWatching: answers other than 200: {answers}")
        curl_times = [float(t) * 1000 for _, t in answers]
    finally:
        svc.remove()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"bound call App.IsWatching ({len(times)} calls): "
          f"p50 {statistics.median(times):.3f} ms, p99 {percentile(times, 99):.3f} ms")
    print(f"curl /isWatching, one kept connection ({len(curl_times)} requests): "
          f"p50 {statistics.median(curl_times):.3f} ms, p99 {percentile(curl_times, 99):.3f} ms")
    print(f"bound-call overhead: p50 {statistics.median(times) - statistics.median(curl_times):.3f} ms,"
          f" p99 {percentile(times, 99) - percentile(curl_times, 99):.3f} ms")
    print_comparison(runs)


if __name__ == "__main__":
    main()
