#!/usr/bin/env python3
"""Checks that every component includes only what it links.

Reads the targets, their sources and their dependencies from CMake's file API in a configured
build folder, and every `#include "..."` of the tree's own files. A file of target T may include
a header of the tree only when the header belongs to T or to a target T depends on; headers of a
platform implementation (platform/linux/, platform/windows/) are private to it, behind the
public headers of platform/include/. Prints each breach and exits with 1 when there is one.

    check_boundaries.py SOURCE_DIR BUILD_DIR
"""

import glob
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
PRIVATE_FOLDERS = ("platform/linux/", "platform/windows/")


def codemodel(build):
    query = os.path.join(build, ".cmake", "api", "v1", "query", "codemodel-v2")
    if not os.path.exists(query):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "w").close()
        subprocess.run(["cmake", build], check=True, stdout=subprocess.DEVNULL)
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
    model = [o for o in index["objects"] if o["kind"] == "codemodel"][0]
    config = json.load(open(os.path.join(reply, model["jsonFile"])))["configurations"][0]
    targets = {}
    for entry in config["targets"]:
        t = json.load(open(os.path.join(reply, entry["jsonFile"])))
        targets[t["id"]] = t
    return targets


def main(source, build):
    targets = codemodel(build)
    names = {tid: t["name"] for tid, t in targets.items()}
    # Which targets each file of the tree is compiled into; a header belongs to the targets of
    # the source beside it with its stem, else to those compiled from its folder.
    owners_of_file, owners_of_dir, deps = {}, {}, {}
    for tid, t in targets.items():
        deps[names[tid]] = {names[d["id"]] for d in t.get("dependencies", [])}
        for s in t.get("sources", []):
            path = s["path"]
            if os.path.isabs(path) or path.startswith(".."):
                continue  # generated or outside the tree
            owners_of_file.setdefault(path, set()).add(names[tid])
            owners_of_dir.setdefault(os.path.dirname(path), set()).add(names[tid])

    platform_targets = {n for p, o in owners_of_file.items() if p.startswith(PRIVATE_FOLDERS)
                        for n in o if not n.endswith("_test")}

    def owners(header):
        if header.startswith("platform/include/"):
            return platform_targets  # the public face of whichever implementation is built
        stem = os.path.splitext(header)[0]
        for ext in (".cc", ".cpp", ".c"):
            if stem + ext in owners_of_file:
                return owners_of_file[stem + ext]
        return owners_of_dir.get(os.path.dirname(header), set())

    def resolve(includer, text):
        for base in (os.path.dirname(includer), "", "platform/include"):
            candidate = os.path.normpath(os.path.join(base, text))
            if os.path.isfile(os.path.join(source, candidate)):
                return candidate
        return None

    breaches = []
    checked = set()
    for path, users in sorted(owners_of_file.items()):
        files = [path]
        header = os.path.splitext(path)[0] + ".h"
        if os.path.isfile(os.path.join(source, header)):
            files.append(header)
        for f in files:
            if (f, tuple(sorted(users))) in checked:
                continue
            checked.add((f, tuple(sorted(users))))
            try:
                text = open(os.path.join(source, f), encoding="utf-8").read()
            except (OSError, UnicodeDecodeError):
                continue
            for inc in INCLUDE.findall(text):
                target_file = resolve(f, inc)
                if target_file is None:
                    continue  # a third-party or generated header
                for private in PRIVATE_FOLDERS:
                    if target_file.startswith(private) and not f.startswith(private):
                        breaches.append(f"{f}: includes {inc}, private to {private}")
                have = owners(target_file)
                if not have:
                    continue  # a header compiled into nothing (tools, data)
                for user in users:
                    if user in have or deps.get(user, set()) & have:
                        continue
                    breaches.append(f"{f} ({user}): includes {inc} of {'/'.join(sorted(have))}, "
                                    f"which {user} does not link")
    for b in sorted(set(breaches)):
        print(b)
    if breaches:
        print(f"{len(set(breaches))} include(s) cross a boundary the build does not declare")
        return 1
    print(f"include boundaries: {len(checked)} files of {len(targets)} targets checked")
    return 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
