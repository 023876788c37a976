#!/usr/bin/env python3
"""Compiles every file of a built page folder into a GResource C source under /cn/velmora/page."""
import argparse
import os
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--glib-compile-resources", required=True)
    parser.add_argument("page_dir")
    parser.add_argument("output")
    args = parser.parse_args()

    files = []
    for root, _, names in os.walk(args.page_dir):
        for name in names:
            files.append(os.path.relpath(os.path.join(root, name), args.page_dir))
    if "index.html" not in files:
        sys.exit(f"embed_page: {args.page_dir} has no index.html")
    entries = "\n".join(f"    <file>{escape(f)}</file>" for f in sorted(files))
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n'
           f'  <gresource prefix="/cn/velmora/page">\n{entries}\n  </gresource>\n</gresources>\n')
    with tempfile.NamedTemporaryFile("w", suffix=".gresource.xml", delete=False) as listing:
        listing.write(xml)
    try:
        subprocess.run([args.glib_compile_resources, "--generate-source", "--sourcedir",
                        args.page_dir, "--target", args.output, listing.name], check=True)
    finally:
        os.unlink(listing.name)


if __name__ == "__main__":
    main()
