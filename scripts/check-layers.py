#!/usr/bin/env python3
"""Fails when a source file of the core or a front end includes a header of a
layer above its own (or of a layer beside it). The layers, lowest first:

    text < package record < config < network < packages < flags, archive
         < operations < cli, gui

The window toolkit sits apart: it sees only the text helpers, and only the
graphical client sees it. Tests and test support may include anything.

Usage: scripts/check-layers.py [SOURCE_ROOT]   (default: the project's src/)
"""
import pathlib
import re
import sys

RANK = {
    "text": 0,
    "record": 1,
    "config": 2,
    "network": 3,
    "packages": 4,
    "flags": 5,
    "archive": 5,
    "operations": 6,
    "cli": 7,
    "gui": 7,
    "toolkit": 1,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([A-Za-z0-9_]+)\.h"', re.M)


def layer_of(folder: str, stem: str) -> str:
    if folder == "packages" and stem.startswith("package_info"):
        return "record"
    return folder


def is_test_code(path: pathlib.Path) -> bool:
    name = path.name
    return "test" in name or name.startswith("xvfb_") or name.startswith("make_logo")


def allowed(source: str, target: str) -> bool:
    if source == target:
        return True
    if target == "toolkit":
        return source == "gui"
    if source == "toolkit":
        return target == "text"
    return RANK[target] < RANK[source]


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or is_test_code(path):
            continue
        folder = path.relative_to(root).parts[0]
        if folder not in RANK:
            problems.append(f"{path}: folder '{folder}' has no layer; add it to {__file__}")
            continue
        source = layer_of(folder, path.stem)
        for m in INCLUDE.finditer(path.read_text(errors="replace")):
            target_folder, stem = m.group(1), m.group(2)
            if target_folder == "testing":
                problems.append(f"{path}: production code includes test support {m.group(0).strip()}")
                continue
            if target_folder not in RANK:
                continue
            target = layer_of(target_folder, stem)
            if not allowed(source, target):
                problems.append(f"{path}: the {source} layer includes {target_folder}/{stem}.h of the {target} layer")
    for p in problems:
        print("layers: " + p, file=sys.stderr)
    if problems:
        print(f"layers: {len(problems)} include(s) against the layering", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
