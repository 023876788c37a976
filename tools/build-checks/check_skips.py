#!/usr/bin/env python3
"""Fails on any test that skipped without being on the list of accepted skips.

A skipped GoogleTest case passes in CTest's eyes, and a skip inside a program that CTest runs as
one test (the Windows programs under Wine) does not show at all; this reads the output of such
runs for both and compares the skipped tests with tests/accepted-skips.txt. Python modules fail
their CTest test themselves on a skip (FAIL_REGULAR_EXPRESSION in cmake/testing.cmake).

    check_skips.py ACCEPTED_LIST LOG...
"""

import re
import sys

# CTest's own line for a skipped test (a GoogleTest case discovered as one CTest test), and
# GoogleTest's line for a skipped case in a program's output (CTest's verbose output prefixes
# each line with "N: ").
CTEST_SKIP = re.compile(r"Test\s+#\d+: (\S+) \.+\s*\*+Skipped")
GTEST_SKIP = re.compile(r"\[  SKIPPED \] ([A-Za-z_]\w*(?:/\w+)?\.\w+(?:/\w+)?)(?:\s|$)")


def accepted(path):
    names = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, reason = line.partition(" ")
                names[name] = reason.strip()
    return names


def skipped(log_paths):
    found = set()
    for path in log_paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                for pattern in (CTEST_SKIP, GTEST_SKIP):
                    match = pattern.search(line)
                    if match:
                        found.add(match.group(1))
    return found


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    allowed = accepted(argv[1])
    seen = skipped(argv[2:])
    for name in sorted(seen & allowed.keys()):
        print(f"check-skips: {name} skipped as accepted: {allowed[name]}")
    unexpected = sorted(seen - allowed.keys())
    if unexpected:
        sys.stderr.write("check-skips: tests skipped that must run here:\n  %s\n"
                         % "\n  ".join(unexpected))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
