#!/usr/bin/env python3
"""The graphical client's start-up at 10,000 packages against its own parts.

    gui_startup.py BUILD_DIR WORK_DIR RESULTS_FILE [--runs N]

BUILD_DIR is a build folder with cvpm, cvpm-gui, cvpm-server and cvpm-repo
built. Writes
RESULTS_FILE as tab-separated lines: name, median, fastest, slowest (seconds),
number of runs, for

    cli:update+list:10k   `cvpm update` then `cvpm list` (catalogue unchanged)
    gui:start:10          the window's start to a filled list, 10 packages
    gui:start:10k         the same at 10,000 packages
    cli:first:10k         a fresh home: `cvpm update` then `cvpm list`
    gui:first:10k         a fresh home: the window's start to a filled list

The first-start rows begin each run in a new, empty home that only knows the
server's address, so the client's refresh fetches and saves the whole
catalogue before the list can be shown.

The window's time runs from just before the process is started (its start-up
refresh included) to the moment the client reports its list filled: with
CVPM_GUI_FILL_STAMP set it writes "list filled: N rows at T ms" (wall clock)
on standard error once the rows are in the list. Each home is updated once
beforehand, so every run refreshes an unchanged catalogue, as a user's daily
start does. The window runs on the X server of DISPLAY when there is one
(run under xvfb-run), otherwise on Qt's offscreen platform.
"""
import os
import re
import statistics
import subprocess
import sys
import time

STAMP = re.compile(r"list filled: (\d+) rows at (\d+) ms")


def start_server(server, root, log_dir, key):
    out = open(os.path.join(log_dir, f"gui-server-{key}.out"), "w+")
    err = open(os.path.join(log_dir, f"gui-server-{key}.err"), "w")
    proc = subprocess.Popen([server, "--root", root, "--port", "0"], stdout=out, stderr=err)
    for _ in range(100):
        out.seek(0)
        port = out.readline().strip()
        if port:
            return proc, f"http://127.0.0.1:{port}/"
        time.sleep(0.1)
    proc.kill()
    sys.exit(f"cvpm-server did not start for {root}")


def home_env(home):
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["TMPDIR"] = os.path.join(home, "tmp")
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


def gui_run(gui, env, rows):
    env = dict(env, CVPM_GUI_FILL_STAMP="1")
    if not env.get("DISPLAY"):
        env["QT_QPA_PLATFORM"] = "offscreen"
    started = time.time()
    proc = subprocess.Popen([gui], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stderr:
            m = STAMP.search(line)
            if m:
                if int(m.group(1)) != rows:
                    sys.exit(f"the window filled {m.group(1)} rows, not {rows}")
                return int(m.group(2)) / 1000.0 - started
        sys.exit(f"cvpm-gui ended without filling its list (status {proc.wait()})")
    finally:
        proc.kill()
        proc.wait()


def cli_run(cvpm, env):
    started = time.perf_counter()
    for args in (["update"], ["list"]):
        subprocess.run([cvpm] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def fresh_home(cvpm, work, url, counter=[0]):
    counter[0] += 1
    home = os.path.join(work, f"fresh-home-{counter[0]}")
    env = home_env(home)
    subprocess.run([cvpm, "config", "set", "server", url], env=env, check=True, stdout=subprocess.DEVNULL)
    return env


def main():
    args = sys.argv[1:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build, work, out = args
    cvpm, gui = os.path.join(build, "bin", "cvpm"), os.path.join(build, "bin", "cvpm-gui")
    server = os.path.join(build, "bin", "cvpm-server")
    repo_tool = os.path.join(build, "bin", "cvpm-repo")
    os.makedirs(work, exist_ok=True)
    servers = []
    try:
        homes = {}
        for key, packages in (("10", 10), ("10k", 10000)):
            repo = os.path.join(work, f"gui-repo-{key}")
            subprocess.run([repo_tool, "synth", repo, "--packages", str(packages), "--closure", "1",
                            "--files", "1", "--file-size", "64", "--seed", "1"],
                           check=True, stdout=subprocess.DEVNULL)
            proc, url = start_server(server, repo, work, key)
            servers.append(proc)
            home = os.path.join(work, f"gui-home-{key}")
            env = home_env(home)
            subprocess.run([cvpm, "config", "set", "server", url], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run([cvpm, "update"], env=env, check=True, stdout=subprocess.DEVNULL)
            homes[key] = (env, packages, url)

        figures = {}
        env10k, rows10k, url10k = homes["10k"]
        env10, rows10, _ = homes["10"]
        # One warm-up each (the first window also builds the flags database).
        measured = [
            ("cli:update+list:10k", lambda: cli_run(cvpm, env10k)),
            ("gui:start:10", lambda: gui_run(gui, env10, rows10)),
            ("gui:start:10k", lambda: gui_run(gui, env10k, rows10k)),
            ("cli:first:10k", lambda: cli_run(cvpm, fresh_home(cvpm, work, url10k))),
            ("gui:first:10k", lambda: gui_run(gui, fresh_home(cvpm, work, url10k), rows10k)),
        ]
        for name, fn in measured:
            fn()
            figures[name] = [fn() for _ in range(runs)]
        with open(out, "w") as f:
            for name, times in figures.items():
                f.write(f"{name}\t{statistics.median(times):.4f}\t{min(times):.4f}\t{max(times):.4f}\t{len(times)}\n")
                print(f"{name}: median {statistics.median(times) * 1000:.0f} ms "
                      f"({min(times) * 1000:.0f}-{max(times) * 1000:.0f} ms, n={len(times)})")
    finally:
        for proc in servers:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
