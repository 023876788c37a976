#!/usr/bin/env python3
"""The data walk of one archive through the real tallyd: how often the service opens, examines
and reads a ZIP archive of 20 files (made by the zip tool: invoice originals .pdf/.xml/.ofd and
a few others) and how many store transactions it spends on it, from the drop into a watched
folder until the archive's summary is stored and its backup copy recorded.

    python3 bench/data_walk/run_data_walk.py [BUILD_DIR] [--trace FILE]

BUILD_DIR defaults to build/ (build/service/tallyd). Sets up its own base directory, platform
simulator, certificates and ports; prints figures, asserts nothing. --trace keeps strace's
output.

How it is counted: `strace -f -y` is attached to the running tallyd (every thread) just before
the archive is renamed into the watched folder and detached once the summary is stored and
the record names the backup copy. -y prints every descriptor with the path it stands for at
the time of the call, so the archive's descriptors are recognised by their path, under its
first name as under its backup name, however they were opened (by name, or again through
/proc/self/fd/N).
- opens: open/openat/openat2/creat calls that return a descriptor of the archive or name it
  (a failed open by its name counts too);
- stat-family calls: stat, lstat, fstat, newfstatat, statx naming the archive by either path,
  acting on one of its descriptors, or naming /proc/self/fd/N (or /dev/fd/N) of one;
- full reads: bytes returned by read/pread64/readv/preadv/preadv2 on its descriptors (and sent
  from them by sendfile/copy_file_range/splice) divided by its size; mmap of it is shown apart;
- directory parses: descriptors of the archive that jumped (a seek or a positioned read away
  from where the previous read ended) to a read that reaches the central directory or the end
  record. A front-to-back read that passes through the directory is not a parse; a parse made
  from bytes a reader already holds in its buffer makes no call and cannot be seen;
- transactions: commits to the store. The store runs in WAL mode, where SQLite writes each WAL
  frame as a 24-byte frame header and then the page; the header of a transaction's last frame,
  and of no other, holds the database size after the commit (bytes 4-7, not zero). SQLCipher
  encrypts the pages, not the frame headers, so the commits are the 24-byte writes to
  rspa.dat-wal whose bytes 4-7 are not all zero. Every commit in the window is counted: the
  service has no other work then (the log-in and the folder are set before the window, and
  the window's only local API calls are the polls for the summary, which only read).
"""

import argparse
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

SCENARIO = {
    "accounts": [{
        "name": "walk",
        "password": "walk-pass",
        "user": {"external_id": 1001, "name": "走查"},
        "companies": [{"company_id": 501, "company_name": "示例科技有限公司",
                       "sig": "sig-501-Dw7kR2pQ"}],
    }],
}
ARCHIVE = "walk.zip"

OPENS = {"open", "openat", "openat2", "creat"}
STATS = {"stat", "lstat", "fstat", "newfstatat", "statx"}
READS = {"read", "pread64", "readv", "preadv", "preadv2"}
POSITIONED = {"pread64", "preadv", "preadv2"}
COPIES = {"sendfile": 1, "copy_file_range": 0, "splice": 0}  # index of the source descriptor
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
FD_CALLS = ("read,pread64,readv,preadv,preadv2,lseek,mmap,fstat,close,dup,dup2,dup3,fcntl,"
            "sendfile,copy_file_range,splice,write,pwrite64,writev,pwritev,pwritev2,ftruncate,"
            "fsync,fdatasync,fadvise64,getdents64,flock")


def archive_entries():
    """The archive's 20 files: 8 PDFs, 5 XML, 4 OFD and 3 others, about 1 MB in all, mostly
    incompressible, so that the central directory lies well past any reader's first buffer."""
    rng = random.Random(20240305)
    entries = {}
    for i in range(8):
        body = rng.randbytes(rng.randint(60, 120) * 1024)
        entries[f"invoice-{i:02d}.pdf"] = b"%PDF-1.7\n" + body + b"\n%%EOF\n"
    for i in range(5):
        items = "".join(f"<Item><Name>item {j}</Name><Amount>{rng.randint(1, 99999)}</Amount>"
                        f"<Tag>{rng.randbytes(24).hex()}</Tag></Item>" for j in range(300))
        entries[f"invoice-{i:02d}.xml"] = (f'<?xml version="1.0" encoding="UTF-8"?>\n'
                                           f"<Invoice><No>{i:08d}</No>{items}</Invoice>\n").encode()
    for i in range(4):
        entries[f"invoice-{i:02d}.ofd"] = b"PK\x03\x04" + rng.randbytes(rng.randint(40, 80) * 1024)
    entries["list.csv"] = "".join(f"{i},{rng.randint(1, 9999)}\n" for i in range(2000)).encode()
    entries["scan.jpg"] = b"\xff\xd8\xff\xe0" + rng.randbytes(50 * 1024)
    entries["readme.txt"] = b"invoices of March\n" * 40
    return entries


def make_archive(stage, entries):
    for name, data in entries.items():
        with open(os.path.join(stage, name), "wb") as f:
            f.write(data)
    path = os.path.join(stage, ARCHIVE)
    subprocess.run(["zip", "-X", "-q", path, *entries], cwd=stage, check=True)
    return path


def end_records_start(path):
    """Where the central directory begins (the end record follows it to the end)."""
    import zipfile
    with zipfile.ZipFile(path) as z:
        return z.start_dir


# --- Reading strace's output -----------------------------------------------------------------

ESCAPES = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34,
           "'": 39, "<": 60, ">": 62, "|": 124}
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"(?:\.\.\.)?')
FD = re.compile(r"(-?\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>")
RESULT = re.compile(r"\)\s+=\s+(-?\d+|0x[0-9a-f]+|\?)(?:<((?:[^>\\]|\\.)*)>)?(.*)$")
CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
TOKEN = re.compile(r'"(?P<string>(?:[^"\\]|\\.)*)"(?:\.\.\.)?'
                   r"|(?:-?\d+|AT_FDCWD)<(?P<path>(?:[^>\\]|\\.)*)>")
PROC_FD = re.compile(r"^/(?:proc/(?:self|thread-self|\d+)|dev)/fd/(\d+)$")


def unescape(text):
    """The bytes of a string as strace prints it (-x: \\xNN, octal and C escapes)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out += c.encode()
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif n.isdigit():
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(int(text[i + 1:j], 8))
            i = j
        else:
            out.append(ESCAPES.get(n, ord(n)))
            i += 2
    return bytes(out)


def path_text(text):
    return unescape(text).decode("utf-8", errors="surrogateescape")


@dataclass
class Call:
    tid: int
    name: str
    strings: list      # the quoted arguments, as bytes
    names: list        # the quoted arguments as paths: a relative one is joined to the folder
                       # of the descriptor just before it (none: left relative)
    fds: list          # (descriptor or "AT_FDCWD", path) of the arguments, in order
    numbers: list      # the other arguments, as texts, in order
    result: str
    result_path: str   # the path of a returned descriptor, or None


def calls(lines):
    """The complete calls of an `strace -f -y -o` output, unfinished and resumed halves joined."""
    pending = {}
    for line in lines:
        line = line.rstrip("\n")
        tid = line.split(None, 1)[0] if line else ""
        if "<unfinished ...>" in line:
            pending[tid] = line[:line.rindex("<unfinished ...>")]
            continue
        m = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$", line)
        if m:
            if m.group(1) not in pending:
                continue  # began before the attach
            line = pending.pop(m.group(1)) + m.group(2)
        m = CALL.match(line)
        if not m:
            continue  # signals, exits, attach notes
        rest = m.group(3)
        strings = [unescape(s) for s in STRING.findall(rest)]
        bare = STRING.sub('""', rest)
        r = RESULT.search(bare)
        if not r:
            continue
        args = bare[:r.start()]
        fds = [(fd, path_text(p)) for fd, p in FD.findall(args)]
        names, folder = [], None
        for t in TOKEN.finditer(rest):
            if t.group("string") is not None:
                name = path_text(t.group("string"))
                names.append(name if name.startswith("/") or folder is None
                             else os.path.join(folder, name))
                folder = None
            else:
                folder = path_text(t.group("path"))
        numbers = [t.strip() for t in FD.sub("", args).split(",")]
        yield Call(int(m.group(1)), m.group(2), strings, names, fds, numbers, r.group(1),
                   path_text(r.group(2)) if r.group(2) is not None else None)


@dataclass
class Descriptor:
    """One opening of the archive (dups share it, as they share its file position)."""
    how: str
    opened_by: int
    pos: int = 0
    read_end: int = 0
    bytes_read: int = 0
    reads: int = 0
    stats: int = 0
    parsed_directory: bool = False
    fds: set = field(default_factory=set)


class Walk:
    def __init__(self, first, backup_dir, size, directory_at, cwd):
        self.first = first
        self.cwd = cwd
        self.backup_dir = backup_dir
        self.size = size
        self.directory_at = directory_at
        self.open = {}          # descriptor number -> Descriptor
        self.descriptors = []
        self.opens = 0
        self.failed_opens = 0
        self.stats = 0
        self.stat_calls = {}
        self.bytes_read = 0
        self.mapped = 0
        self.other = {}         # other calls naming it: name -> count
        self.commits = {}       # WAL file -> commits
        self.frames = {}        # WAL file -> frames
        self.journals = set()

    def is_archive(self, path):
        if path is None:
            return False
        path = path.removesuffix(" (deleted)")
        return path == self.first or (os.path.dirname(path) == self.backup_dir
                                      and path.endswith(" " + ARCHIVE))

    def named(self, call):
        """The path the call names (relative ones resolved against their folder descriptor),
        with /proc/self/fd/N of an open archive descriptor taken as the archive."""
        if not call.names:
            return None
        name = call.names[0]
        m = PROC_FD.match(name)
        if m and int(m.group(1)) in self.open:
            return self.first
        return name if name.startswith("/") else os.path.join(self.cwd, name)

    def descriptor(self, fd, _path=None):
        """The open archive descriptor `fd` (one opened before the trace began is taken up)."""
        fd = int(fd)
        if fd not in self.open:
            d = Descriptor(how="opened before the trace", opened_by=0, fds={fd})
            self.open[fd] = d
            self.descriptors.append(d)
        return self.open[fd]

    def read(self, d, start, count):
        if count <= 0:
            return
        jumped = start != d.read_end
        if jumped and start + count > self.directory_at:
            d.parsed_directory = True
        d.read_end = start + count
        d.bytes_read += count
        d.reads += 1
        self.bytes_read += count

    def take(self, c):
        fd_args = [(fd, p) for fd, p in c.fds if fd != "AT_FDCWD"]
        on_archive = fd_args and self.is_archive(fd_args[0][1])
        if c.name in OPENS:
            named = self.named(c)
            if self.is_archive(c.result_path) or self.is_archive(named):
                if c.result.startswith("-"):
                    self.failed_opens += 1
                    self.opens += 1
                    return
                self.opens += 1
                raw = c.names[0] if c.names else ""
                how = "by name" if self.is_archive(raw) else f"through {raw}"
                d = Descriptor(how=how, opened_by=c.tid, fds={int(c.result)})
                self.open[int(c.result)] = d
                self.descriptors.append(d)
            return
        if c.name in STATS:
            hit = False
            d = None
            if c.name == "fstat" or (c.strings and c.strings[0] == b"" and fd_args):
                if on_archive:
                    hit, d = True, self.descriptor(*fd_args[0])
            else:
                m = PROC_FD.match(c.names[0]) if c.names else None
                if m and int(m.group(1)) in self.open:
                    hit, d = True, self.open[int(m.group(1))]
                elif self.is_archive(self.named(c)):
                    hit = True
            if hit:
                self.stats += 1
                self.stat_calls[c.name] = self.stat_calls.get(c.name, 0) + 1
                if d:
                    d.stats += 1
            return
        if c.name in READS and on_archive:
            d = self.descriptor(*fd_args[0])
            count = int(c.result) if c.result.lstrip("-").isdigit() else -1
            if c.name in POSITIONED:
                self.read(d, int(c.numbers[-1]), count)
            else:
                self.read(d, d.pos, count)
                d.pos += max(count, 0)
            return
        if c.name in COPIES:
            source = COPIES[c.name]
            if len(fd_args) > source and self.is_archive(fd_args[source][1]):
                d = self.descriptor(*fd_args[source])
                count = int(c.result) if c.result.lstrip("-").isdigit() else -1
                self.read(d, d.pos, count)
                d.pos += max(count, 0)
            return
        if c.name == "lseek" and on_archive and c.result.isdigit():
            self.descriptor(*fd_args[0]).pos = int(c.result)
            return
        if c.name == "mmap" and on_archive:
            self.mapped += int(c.numbers[1])
            return
        if c.name in ("dup", "dup2", "dup3", "fcntl") and on_archive and c.result.isdigit():
            if self.is_archive(c.result_path):
                d = self.descriptor(*fd_args[0])
                d.fds.add(int(c.result))
                self.open[int(c.result)] = d
            return
        if c.name == "close" and on_archive:
            d = self.open.pop(int(fd_args[0][0]), None)
            if d:
                d.fds.discard(int(fd_args[0][0]))
            return
        if c.name in WRITES and fd_args:
            target = fd_args[0][1]
            if target.endswith("-journal"):
                self.journals.add(target)
            if target.endswith("-wal") and c.name in ("write", "pwrite64"):
                count = c.numbers[2] if len(c.numbers) > 2 else ""
                if count == "24" and c.strings and len(c.strings[0]) >= 8:
                    self.frames[target] = self.frames.get(target, 0) + 1
                    if c.strings[0][4:8] != b"\0\0\0\0":
                        self.commits[target] = self.commits.get(target, 0) + 1
            return
        if on_archive or (c.name not in WRITES and any(self.is_archive(n) for n in c.names)):
            self.other[c.name] = self.other.get(c.name, 0) + 1


# --- The run ---------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--trace", help="keep strace's output in this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not shutil.which("strace"):
        sys.exit("strace is needed (scripts/setup installs it)")
    os.environ.setdefault("TALLY_SOURCE_DIR", SOURCE)
    os.environ.setdefault("TALLYD", os.path.join(build, "service", "tallyd"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "integration", "api"))
    sys.path.insert(0, os.path.join(SOURCE, "tools", "platform-sim"))
    from api_service import Service, provision, wait_until
    from sim_client import PlatformSim

    work = tempfile.mkdtemp(prefix="tally-data-walk-")
    certs = provision()
    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as f:
        json.dump(SCENARIO, f)
    sim = PlatformSim(cert_dir=os.path.join(certs, "prdcert"), scenario=scenario).start()
    svc = Service(certs, sim.port)
    trace = args.trace or os.path.join(work, "strace.txt")
    tracer = None
    try:
        svc.start()
        client = svc.client()
        token, _ = client.login("walk", "walk-pass")
        watched = os.path.join(work, "watched")
        os.makedirs(watched)
        body = json.dumps([{"name": "", "user_id": 1001, "company_id": 501, "company_name": "",
                            "watch_folders": [watched]}])
        answer = client.envelope("/setFolders", token=token, body=body)
        assert answer["code"] == 200 and answer["data"][0]["result"] == "OK", answer

        stage = os.path.join(work, "stage")
        os.makedirs(stage)
        entries = archive_entries()
        staged = make_archive(stage, entries)
        size = os.path.getsize(staged)
        directory_at = end_records_start(staged)

        # Attached to every thread before the drop; -y names each descriptor's file.
        tracer_err = open(os.path.join(work, "strace.err"), "w+")
        tracer = subprocess.Popen(
            ["strace", "-f", "-y", "-x", "-s", "32", "-o", trace, "-p", str(svc.proc.pid),
             "-e", f"trace=%file,{FD_CALLS}"], stderr=tracer_err)
        wait_until(lambda: "attached" in open(tracer_err.name).read(), timeout=30,
                   what="strace attached")
        time.sleep(0.5)

        first = os.path.join(watched, ARCHIVE)
        began = time.monotonic()
        os.rename(staged, first)

        def summarised():
            rows = svc.client().envelope("/queryZipFiles", token=token,
                                         form={"page": 1, "page_size": 10}).get("data") or []
            return [r for r in rows if r.get("status") == 1
                    and "/.backup/" in r.get("file_name", "")]

        rows = wait_until(summarised, timeout=120, interval=0.25,
                          what="the archive's summary stored, its backup copy recorded")
        elapsed = time.monotonic() - began
        time.sleep(0.5)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        tracer = None

        backup_dir = os.path.join(watched, ".backup")
        with open(trace, encoding="utf-8", errors="surrogateescape") as f:
            walk = Walk(first, backup_dir, size, directory_at, svc.dir)
            for c in calls(f):
                walk.take(c)
        report(walk, len(entries), rows[0], elapsed)
        return 0
    finally:
        if tracer is not None:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=30)
        svc.remove()
        sim.stop()
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
        if args.trace:
            print(f"strace output kept in {args.trace}")


def report(walk, n, row, elapsed):
    print(f"archive: {ARCHIVE}, {n} files, {walk.size} bytes, central directory at "
          f"{walk.directory_at}; summary {row.get('description')!r} after {elapsed:.1f} s")
    print(f"opens of the archive (its path or its backup copy): {walk.opens}"
          + (f" ({walk.failed_opens} failed)" if walk.failed_opens else ""))
    print(f"stat-family calls on it: {walk.stats} "
          f"({', '.join(f'{k} {v}' for k, v in sorted(walk.stat_calls.items())) or 'none'})")
    print(f"full reads: {walk.bytes_read / walk.size:.2f} ({walk.bytes_read} bytes read)"
          + (f"; {walk.mapped} bytes mapped" if walk.mapped else ""))
    parses = sum(d.parsed_directory for d in walk.descriptors)
    print(f"directory parses: {parses}")
    per_file = [f"{os.path.basename(k)}: {v} of {walk.frames[k]} frames"
                for k, v in sorted(walk.commits.items())]
    print(f"store transactions: {sum(walk.commits.values())} "
          f"({', '.join(per_file) or 'no WAL commit seen'})")
    if walk.journals:
        print(f"  also written: {', '.join(sorted(walk.journals))} (not counted)")
    if walk.other:
        print(f"other calls naming it: "
              f"{', '.join(f'{k} {v}' for k, v in sorted(walk.other.items()))}")
    print("each opening:")
    for i, d in enumerate(walk.descriptors, 1):
        print(f"  {i}. {d.how} (thread {d.opened_by}): {d.reads} reads, {d.bytes_read} bytes, "
              f"{d.stats} stat-family calls"
              + (", parsed the directory" if d.parsed_directory else ""))
    print("goal: 1 open, 1 full read, 1 directory parse, <= 3 + ceil(n/8) transactions")
    print(f"  (n = {n}: at most {3 + math.ceil(n / 8)} transactions)")


if __name__ == "__main__":
    sys.exit(main())
