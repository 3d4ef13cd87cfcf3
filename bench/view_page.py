#!/usr/bin/python3
"""The page's own memory while nemlo-view streams to it: nemlo_view_bench's
runs (2 hosts x 32 sensors at 100 values/s each, nemlo-view keeping 10 s per
sensor) with the page open in headless Chromium beside them. Every few
seconds, after a garbage collection: the JavaScript heap in use, the DOM's
nodes, and the points the plots hold. Prints one Markdown table.

    view_page.py --build BUILD_DIR [--every S] [bench arguments ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
from browser_test import DevTools, eventually  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--every", type=float, default=3.0)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args, bench_args = parser.parse_known_args()
    work = tempfile.mkdtemp(prefix="nemlo-view-page.")
    bench = subprocess.Popen([os.path.join(args.build, "bench", "nemlo_view_bench")] + bench_args,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    browser = None
    try:
        line = bench.stderr.readline()
        if "nemlo-view at " not in line:
            raise SystemExit(f"view_page: the benchmark said {line!r}")
        url = line.split("nemlo-view at ")[1].strip()
        profile = os.path.join(work, "profile")
        argv = [args.chromium, "--headless", "--remote-debugging-port=0", f"--user-data-dir={profile}",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", "--disable-gpu", "--window-size=1100,900", "--disable-dev-shm-usage"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        browser = subprocess.Popen(argv + [url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        eventually("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().count("\n"))
        devtools = int(open(port_file).read().split("\n")[0])

        def page():
            with urllib.request.urlopen(f"http://127.0.0.1:{devtools}/json/list", timeout=10) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
            return pages[0]["webSocketDebuggerUrl"] if pages else None

        tab = DevTools(eventually("the page", page))
        tab.call("HeapProfiler.enable")
        started = time.monotonic()
        rows = []
        while bench.poll() is None:
            tab.call("HeapProfiler.collectGarbage")
            heap = tab.call("Runtime.getHeapUsage")
            counts = tab.evaluate("""(() => {
                const s = window.nemloView ? window.nemloView.sensors() : [];
                return [s.length, s.reduce((n, x) => n + x.plotted, 0), document.getElementsByTagName('*').length];
            })()""")
            rows.append((time.monotonic() - started, counts[0], counts[1], counts[2], heap["usedSize"] / 1e6))
            time.sleep(args.every)
        print(bench.stdout.read())
        print("| seconds | sensors | points plotted | DOM elements | JS heap in use |")
        print("|---:|---:|---:|---:|---:|")
        for t, sensors, points, elements, used in rows:
            print(f"| {t:.0f} | {sensors} | {points} | {elements} | {used:.1f} MB |")
        return bench.returncode
    finally:
        if browser is not None:
            browser.terminate()
            browser.wait()
        if bench.poll() is None:
            bench.terminate()
            bench.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
