#!/usr/bin/env python3
"""Writes BENCHMARKS.md from one run of bench/run.sh.

    report.py RESULTS_DIR OUT_FILE

RESULTS_DIR holds hyperfine's JSON exports (one per group), peak_rss.tsv
(name, kilobytes) and machine.txt (key=value lines). Every timed command is
named "who:operation:catalogue", who being cvpm, floor or pip.
"""
import datetime
import glob
import json
import os
import subprocess
import sys

TARGETS = {
    "install_floor": 0.8,        # at most this many times the floor
    "install_pip": 8.0,          # at least this many times faster than pip
    "install_large_floor": 1.2,  # one 50 MB archive, against the flushed floor
    "upgrade_floor": 1.5,        # upgrade of all 20
    "remove_floor": 2.0,         # remove of the 20, one command each
    "remove_one_floor": 1.2,     # remove of the 20 in one command, against the flushed floor
    "read_floor": 1.3,           # list and info at 10,000 packages
    "growth": 12.0,              # 10,000 against 1,000 packages
    "update_floor": 1.5,         # first update at 10,000 packages, against the flushed floor
    "update_again_floor": 1.2,   # unchanged catalogue, against one conditional request
    "gui_first_extra": 0.5,      # first start of the window beyond update + list, seconds
    "peak_mb": 100.0,            # any command at 10,000 packages
}

# operation, what the row means, which floor it is held against
ROWS = [
    ("update", "update, first (writes every record file)", "update"),
    ("update-again", "update, again (catalogue unchanged)", "update-again"),
    ("list", "list", "read-records"),
    ("info", "info NAME (the catalogue's last package)", "read-records"),
    ("install", "install closure-root (20 packages, 20 MB)", "install"),
    ("upgrade", "upgrade (all 20 have a newer release)", "upgrade"),
    ("remove", "remove the 20 packages (20 commands)", "remove"),
    ("remove-one", "remove the 20 packages (one command)", "remove-flushed"),
    ("install-large", "install large-1 (one 50 MB archive)", "install-large-flushed"),
]
# 10k-nginx: the 10,000-package repository served by nginx from deploy/nginx.conf.
SIZES = ["1k", "10k", "10k-nginx"]
SIZE_LABELS = {"10k-nginx": "10k, nginx"}


def load(results_dir):
    medians, spread = {}, {}
    for path in sorted(glob.glob(os.path.join(results_dir, "*.json"))):
        with open(path) as f:
            for r in json.load(f)["results"]:
                medians[r["command"]] = r["median"]
                spread[r["command"]] = (r["min"], r["max"], len(r["times"]))
    rss = {}
    with open(os.path.join(results_dir, "peak_rss.tsv")) as f:
        for line in f:
            name, kb = line.rstrip("\n").split("\t")
            if kb:
                rss[name] = int(kb)
    machine = {}
    with open(os.path.join(results_dir, "machine.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            machine[key] = value
    return medians, spread, rss, machine


def load_gui(results_dir):
    # name -> (median, fastest, slowest, runs), from bench/gui_startup.py
    path = os.path.join(results_dir, "gui_startup.tsv")
    if not os.path.exists(path):
        return {}
    out = {}
    with open(path) as f:
        for line in f:
            name, median, lo, hi, n = line.rstrip("\n").split("\t")
            out[name] = (float(median), float(lo), float(hi), int(n))
    return out


def seconds(t):
    if t is None:
        return "—"
    return f"{t * 1000:.0f} ms" if t < 10 else f"{t:.1f} s"


def times(x):
    return "—" if x is None else f"{x:.2f}×"


def mb(kb):
    return "—" if kb is None else f"{kb / 1024:.1f} MB"


def ratio_spread(spread, a, b):
    """The slowest and the fastest a ÷ b that the runs allow: a's fastest run
    against b's slowest, and a's slowest against b's fastest."""
    if a not in spread or b not in spread:
        return None
    (a_lo, a_hi, _), (b_lo, b_hi, _) = spread[a], spread[b]
    if not b_lo or not b_hi:
        return None
    return a_lo / b_hi, a_hi / b_lo


def ratio_cell(r, rs):
    if r is None:
        return "—"
    return f"{r:.2f}×" + (f" ({rs[0]:.2f}–{rs[1]:.2f}×)" if rs else "")


def verdict(ok):
    return "met" if ok else "**missed**"


def commit_of(tree):
    try:
        out = subprocess.run(["git", "-C", tree, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", tree, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return out + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    results_dir, out = sys.argv[1], sys.argv[2]
    medians, spread, rss, machine = load(results_dir)
    tree = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def med(who, op, size):
        return medians.get(f"{who}:{op}:{size}")

    lines = []
    w = lines.append
    w("# Benchmarks")
    w("")
    w(f"Written by `bench/run.sh` on {datetime.date.today().isoformat()} "
      f"(tree at {commit_of(tree)}), in one run of {machine.get('elapsed', '?')} s. "
      "Regenerate with `bench/run.sh`; the numbers below are from a real run on the machine described.")
    w("")
    w("## Machine")
    w("")
    w(f"- CPU: {machine.get('cpu')} ({machine.get('nproc')} cores, "
      f"{machine.get('virtualisation') or 'bare metal'} guest)")
    w(f"- Memory: {machine.get('memory')}; file system of the work folder: {machine.get('filesystem')}")
    w(f"- {machine.get('os')}, kernel {machine.get('kernel')}")
    w(f"- Tools: {machine.get('hyperfine')}, {machine.get('curl')}, {machine.get('bsdtar')}, "
      f"{machine.get('nginx', 'nginx')}, {machine.get('pip')} (peer)")
    w(f"- Runs: one warm-up, then up to {machine.get('runs')} timed runs per figure (hyperfine stops "
      "early for commands that take seconds: at least 3 runs for install, upgrade and remove; the first "
      "update starts from an empty folder every time, so it has no warm-up and at least 2 runs; the "
      f"large install {machine.get('slow_runs')} runs). Medians shown, with the fastest and slowest run "
      "and the number of runs (n).")
    w("")
    w("## What is timed")
    w("")
    w("Catalogues of 1,000 and 10,000 packages from `cvpm-repo synth` (same seed, so the closure "
      "and large archives are identical in both), served by `cvpm-server` on 127.0.0.1; the "
      "10,000-package repository is also served as users deploy it, by nginx from "
      "`deploy/nginx.conf` with `cvpm-server --auth-only` answering its subrequests (rows "
      "\"10k, nginx\"; each floor is then measured against nginx too). "
      "`closure-root` depends, directly or not, on 19 more packages; each archive holds 50 files "
      "of about 1 MB in total plus a flags template, stored uncompressed. The newer release "
      "for the upgrade is the same repository with later dates and versions for the 20 packages. "
      "Every command runs in its own throw-away home; a prepare step (not timed) puts the "
      "package folder back into the state the command starts from and flushes the disk (`sync`). "
      "For the first update, the previous folder is moved aside rather than deleted: ext4 passes over "
      "inodes freed seconds earlier when it allocates new ones, which makes creating 10,000 files just "
      "after deleting 10,000 several times slower (for the client and the floor alike, but unevenly "
      "between runs); a user's first refresh never starts that way.")
    w("")
    w("The floor is the same work done by standard tools in one shell command:")
    w("")
    w("- update, first: `curl` of `package/index.json`, then `bsdtar -x` of a tar of the very "
      "record files and `available.csv` that the client writes;")
    w("- update, first, flushed: the same, then `sync -f` of the folder (one flush of its file "
      "system, as the client makes before it writes the index);")
    w("- update, again: one conditional `curl` of the index (`--etag-compare` with the validator a "
      "first request saved), which the server answers 304;")
    w("- list and info: `cat` of every record file (the floor of reading each record once);")
    w("- install: one `curl` fetching the 20 archives, then `bsdtar -x` of each;")
    w("- upgrade: `rm -rf` of the extracted closure, then the install floor;")
    w("- remove (20 commands): `rm -rf` of the extracted closure; remove (one command): the same, "
      "then `sync -f` of its folder;")
    w("- install large-1: `curl` of the archive, `bsdtar -x`, then `sync -f` of the folder.")
    w("")
    w("The peer is pip installing 20 wheels with the same files and sizes (stored, with "
      "METADATA, WHEEL, RECORD and Requires-Dist edges mirroring the closure) into a fresh "
      "virtual environment, `--no-cache-dir --no-index --find-links` a link page served by the "
      "same `cvpm-server`. (`cvpm-server` serves files only, not folder pages, so pip reads one "
      "flat link page instead of a per-project simple index: one request instead of 20, which "
      "favours pip.) pip's upgrade is `pip install -U --upgrade-strategy eager` of a newer "
      "release of the 20; its remove is one `pip uninstall -y` of the 20 names.")
    w("")
    w("## Results")
    w("")
    w("| operation | catalogue | cvpm (median) | floor | cvpm ÷ floor | pip | pip ÷ cvpm "
      "| growth 1k→10k | peak RSS |")
    w("|---|---|---|---|---|---|---|---|---|")
    for op, label, floor_op in ROWS:
        for size in SIZES:
            c = med("cvpm", op, size)
            if c is None:
                continue
            f = med("floor", floor_op, size)
            p = med("pip", op, "10k")
            c1, c10 = med("cvpm", op, "1k"), med("cvpm", op, "10k")
            growth = c10 / c1 if size == "10k" and c1 and c10 else None
            lo, hi, n = spread[f"cvpm:{op}:{size}"]
            rs = ratio_spread(spread, f"cvpm:{op}:{size}", f"floor:{floor_op}:{size}")
            w(f"| {label} | {SIZE_LABELS.get(size, size)} | {seconds(c)} ({seconds(lo)}–{seconds(hi)}, n={n}) "
              f"| {seconds(f)} | {ratio_cell(c / f if f else None, rs)} | {seconds(p)} "
              f"| {times(p / c if p else None)} | {times(growth)} | {mb(rss.get(f'cvpm:{op}:{size}'))} |")
    w("")
    w(f"pip's own peak memory: install {mb(rss.get('pip:install:10k'))}, "
      f"upgrade {mb(rss.get('pip:upgrade:10k'))}, remove {mb(rss.get('pip:remove:10k'))}. "
      "The pip figures are from the 10,000-package server; pip sees only the 20 wheels.")
    # bench/load.sh is run by hand (it needs nginx and wrk); its last table
    # is kept beside this script and carried into every report.
    load_table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "load_results.md")
    if os.path.exists(load_table):
        w("")
        with open(load_table) as f:
            w(f.read().rstrip("\n"))
    w("")
    w("## Targets")
    w("")
    w("Each ratio is the medians' ratio, with in brackets the range the runs allow (the fastest "
      "run of one against the slowest of the other, both ways).")
    w("")
    w("| target | measured | verdict |")
    w("|---|---|---|")

    def judge(text, who_op, floor_op, size, limit):
        c, f = medians.get(f"{who_op}:{size}"), medians.get(f"{floor_op}:{size}")
        if not (c and f):
            return
        r = c / f
        rs = ratio_spread(spread, f"{who_op}:{size}", f"{floor_op}:{size}")
        w(f"| {text} | {ratio_cell(r, rs)} | {verdict(r <= limit)} |")

    for size in SIZES:
        where = SIZE_LABELS.get(size, size)
        judge(f"install at {where}: at most {TARGETS['install_floor']}× the floor", "cvpm:install",
              "floor:install", size, TARGETS["install_floor"])
        c, p = med("cvpm", "install", size), med("pip", "install", "10k")
        if c and p and size != "10k-nginx":
            r = p / c
            w(f"| install at {where}: at least {TARGETS['install_pip']:.0f}× faster than pip | {r:.2f}× "
              f"| {verdict(r >= TARGETS['install_pip'])} |")
    for op in ("list", "info"):
        judge(f"{op} at 10k: at most {TARGETS['read_floor']}× the floor", f"cvpm:{op}", "floor:read-records",
              "10k", TARGETS["read_floor"])
    for size in ("10k", "10k-nginx"):
        where = SIZE_LABELS.get(size, size)
        judge(f"update (first) at {where}: at most {TARGETS['update_floor']}× the floor followed by one flush",
              "cvpm:update", "floor:update-flushed", size, TARGETS["update_floor"])
        judge(f"update again at {where}: at most {TARGETS['update_again_floor']}× one conditional request",
              "cvpm:update-again", "floor:update-again", size, TARGETS["update_again_floor"])
    for op, label, _ in ROWS:
        c1, c10 = med("cvpm", op, "1k"), med("cvpm", op, "10k")
        if c1 and c10:
            r = c10 / c1
            w(f"| {op}: at most {TARGETS['growth']:.0f}× slower at 10k than at 1k | {r:.2f}× "
              f"| {verdict(r <= TARGETS['growth'])} |")
    for size in SIZES:
        where = SIZE_LABELS.get(size, size)
        judge(f"upgrade at {where}: at most {TARGETS['upgrade_floor']}× the floor", "cvpm:upgrade",
              "floor:upgrade", size, TARGETS["upgrade_floor"])
        judge(f"remove at {where}, 20 commands: at most {TARGETS['remove_floor']}× the floor", "cvpm:remove",
              "floor:remove", size, TARGETS["remove_floor"])
        judge(f"remove at {where}, one command: at most {TARGETS['remove_one_floor']}× the flushed floor",
              "cvpm:remove-one", "floor:remove-flushed", size, TARGETS["remove_one_floor"])
        judge(f"install-large at {where}: at most {TARGETS['install_large_floor']}× the flushed floor",
              "cvpm:install-large", "floor:install-large-flushed", size, TARGETS["install_large_floor"])
    peak = max(((kb, name) for name, kb in rss.items()
                if name.startswith("cvpm:") and ":10k" in name), default=None)
    if peak:
        kb, name = peak
        w(f"| peak memory of every command at 10k: under {TARGETS['peak_mb']:.0f} MB "
          f"| {mb(kb)} (largest: {name.split(':')[1]}) | {verdict(kb / 1024 < TARGETS['peak_mb'])} |")
    gui = load_gui(results_dir)
    if gui:
        cli, small, large = (gui.get(k) for k in ("cli:update+list:10k", "gui:start:10", "gui:start:10k"))
        if cli and small and large:
            bound = cli[0] + small[0] + 1.0
            w(f"| graphical client, start to a filled list at 10k: at most update + list "
              f"({seconds(cli[0])}) + the window's start at 10 packages ({seconds(small[0])}) + 1 s "
              f"= {seconds(bound)} | {seconds(large[0])} ({seconds(large[1])}–{seconds(large[2])}, n={large[3]}) "
              f"| {verdict(large[0] <= bound)} |")
        cli_first, gui_first = gui.get("cli:first:10k"), gui.get("gui:first:10k")
        if cli_first and gui_first:
            bound = cli_first[0] + TARGETS["gui_first_extra"]
            w(f"| graphical client, first start of a fresh home at 10k: at most update + list "
              f"({seconds(cli_first[0])}) + {seconds(TARGETS['gui_first_extra'])} = {seconds(bound)} "
              f"| {seconds(gui_first[0])} ({seconds(gui_first[1])}–{seconds(gui_first[2])}, n={gui_first[3]}) "
              f"| {verdict(gui_first[0] <= bound)} |")
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "findings.md")
    if os.path.exists(notes):
        w("")
        with open(notes) as f:
            w(f.read().rstrip("\n"))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
