#!/usr/bin/env python3
"""The compiler keeps the layers: each library's include path holds only its
own headers and those of the libraries it links (cvpm_layer_headers in the
top CMakeLists.txt), so an include that points up or sideways does not
compile. What the compiler cannot see is an include that finds its header
relative to the including file instead of through the include path:
"../operations/operations.h", or a bare "local_database.h" written in a file
of the package record, which shares the packages folder with the layer above
it. This script refuses those: every quoted include in src/ names
"folder/header.h", nothing more and nothing less.

Usage: scripts/check-layers.py [SOURCE_ROOT]   (default: the project's src/)
"""
import pathlib
import re
import sys

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]*)"', re.M)
THROUGH_INCLUDE_PATH = re.compile(r'[a-z_]+/[A-Za-z0-9_]+\.h')


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for m in QUOTED.finditer(path.read_text(errors="replace")):
            header = m.group(1)
            if not THROUGH_INCLUDE_PATH.fullmatch(header):
                problems.append(f'{path}: #include "{header}" does not go through the include path; write "folder/header.h"')
    for p in problems:
        print("layers: " + p, file=sys.stderr)
    if problems:
        print(f"layers: {len(problems)} include(s) around the layering", file=sys.stderr)
        return 1
    print("layers: every include goes through the include path")
    return 0


if __name__ == "__main__":
    sys.exit(main())
