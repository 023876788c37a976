"""The Debian package as lintian sees it: no error and no warning (pedantic and informational
tags are printed too, for the record)."""

import os
import re
import subprocess
import unittest

DEB = os.environ["TALLY_DEB"]


class LintianTest(unittest.TestCase):
    def test_no_error_or_warning(self):
        done = subprocess.run(["lintian", "--info", "--pedantic", "--fail-on", "error,warning",
                               DEB], capture_output=True, text=True, timeout=600)
        print(done.stdout, done.stderr)
        tags = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [])
        self.assertEqual(done.returncode, 0)


if __name__ == "__main__":
    unittest.main()
