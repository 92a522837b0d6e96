#!/usr/bin/env python3
"""Publishes a newer release of the closure: rewrites a repository's index so
that every package of closure-root's dependency closure carries a later date
(which is what makes the client see an update) and a version with ".1"
appended. The archives stay where they are; the upgrade downloads and
extracts them again, which is the same work as a new release of equal size.

    newer_release.py REPO_DIR

REPO_DIR/public/package/index.json is replaced (not written through), so a
repository made with `cp -al` keeps its original index intact; so is its
compressed copy index.json.gz, which nginx sends in its place to a client
that accepts gzip.
"""
import gzip
import json
import os
import sys

from make_wheels import closure_records

LATER_DATE = [2030, 1, 1]  # later than any date the generator writes


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: newer_release.py REPO_DIR")
    path = os.path.join(sys.argv[1], "public", "package", "index.json")
    with open(path) as f:
        index = json.load(f)
    for record in closure_records(index):
        record["date"] = LATER_DATE
        record["version"] = record["version"] + ".1"
    text = json.dumps(index, indent=2) + "\n"
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)
    if os.path.exists(path + ".gz"):
        with gzip.open(tmp, "wt") as f:
            f.write(text)
        os.replace(tmp, path + ".gz")


if __name__ == "__main__":
    main()
