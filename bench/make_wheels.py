#!/usr/bin/env python3
"""Builds the peer's side of the benchmark: one Python wheel per package of
the closure, holding the very same files as that package's zip archive (same
names below the package folder, same bytes, stored without compression, as
the archives are), with the dependencies written as Requires-Dist.

    make_wheels.py REPO_DIR

reads REPO_DIR/public/package/index.json and the closure's archives and writes
REPO_DIR/public/wheels/:

    <dist>-<version>-py3-none-any.whl      the release the catalogue lists
    <dist>-<version>.1-py3-none-any.whl    a newer release with the same files
    v1.html, v2.html                       link pages for pip --find-links,
                                           listing the first or both releases
    names.txt                              the project names, one a line

Only the standard library is used, so this runs on a machine without
network access.
"""
import base64
import hashlib
import json
import os
import sys
import zipfile

CLOSURE_ROOT = "closure-root"


def closure_records(index):
    by_id = {r["_id"]: r for r in index}
    root = next(r for r in index if r["name"] == CLOSURE_ROOT)
    seen, order, todo = set(), [], [root["_id"]]
    while todo:
        pid = todo.pop(0)
        if pid in seen:
            continue
        seen.add(pid)
        order.append(by_id[pid])
        todo.extend(by_id[pid].get("dependencies", []))
    return order


def dist_name(name):
    return name.replace("-", "_")


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}\n"


def write_wheel(out_dir, record, version, requires, archive_path):
    dist = dist_name(record["name"])
    wheel_path = os.path.join(out_dir, f"{dist}-{version}-py3-none-any.whl")
    info = f"{dist}-{version}.dist-info"
    metadata = (
        "Metadata-Version: 2.1\n"
        f"Name: {record['name']}\n"
        f"Version: {version}\n"
        f"Summary: {record['description'][:80]}\n"
        f"Home-page: {record.get('homepage', '')}\n"
        + "".join(f"Requires-Dist: {r}\n" for r in requires)
    ).encode()
    wheel_meta = (
        "Wheel-Version: 1.0\nGenerator: cvpm-bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    ).encode()
    records = []
    with zipfile.ZipFile(archive_path) as src, zipfile.ZipFile(
        wheel_path, "w", compression=zipfile.ZIP_STORED
    ) as whl:
        for entry in src.infolist():
            if entry.is_dir():
                continue
            # "closure-root/src/part_00001.f90" -> "closure_root/src/part_00001.f90"
            rest = entry.filename.split("/", 1)[1]
            path = f"{dist}/{rest}"
            data = src.read(entry)
            whl.writestr(path, data)
            records.append(record_line(path, data))
        for name, data in (("METADATA", metadata), ("WHEEL", wheel_meta)):
            path = f"{info}/{name}"
            whl.writestr(path, data)
            records.append(record_line(path, data))
        records.append(f"{info}/RECORD,,\n")
        whl.writestr(f"{info}/RECORD", "".join(records))
    return os.path.basename(wheel_path)


def link_page(path, files):
    with open(path, "w") as f:
        f.write("<!DOCTYPE html>\n<html><body>\n")
        for name in files:
            f.write(f'<a href="{name}">{name}</a><br>\n')
        f.write("</body></html>\n")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_wheels.py REPO_DIR")
    repo = sys.argv[1]
    with open(os.path.join(repo, "public", "package", "index.json")) as f:
        index = json.load(f)
    by_id = {r["_id"]: r for r in index}
    # Beside the repository's published files, so that the same server serves them.
    out_dir = os.path.join(repo, "public", "wheels")
    os.makedirs(out_dir, exist_ok=True)
    first, second, names = [], [], []
    for record in closure_records(index):
        requires = [by_id[d]["name"] for d in record.get("dependencies", [])]
        archive = os.path.join(repo, "public", record["url"])
        first.append(write_wheel(out_dir, record, record["version"], requires, archive))
        second.append(write_wheel(out_dir, record, record["version"] + ".1", requires, archive))
        names.append(record["name"])
    link_page(os.path.join(out_dir, "v1.html"), first)
    link_page(os.path.join(out_dir, "v2.html"), first + second)
    with open(os.path.join(out_dir, "names.txt"), "w") as f:
        f.write("\n".join(names) + "\n")


if __name__ == "__main__":
    main()
