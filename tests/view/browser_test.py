#!/usr/bin/python3
"""nemlo-view in a real browser.

Debian's mosquitto on a loopback port, two gateways (two hosts) with two
simulated sensors each, nemlo-view, and headless Chromium driven over the
DevTools protocol (python3-websocket). Checks that every sensor appears with
a plot, that each plotted value changes, that the page loads nothing from
anywhere but nemlo-view, that it fits a phone's width, that stopping one
gateway shows its host offline while the other stays online, that
/metrics parses as Prometheus text (python3-prometheus-client) and agrees,
that the page picks up by itself when nemlo-view is restarted, and that no
script error or console warning came up. Screenshots go to the log folder.

    browser_test.py --build BUILD_DIR --logs LOG_DIR
"""

import argparse
import base64
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket
from prometheus_client.parser import text_string_to_metric_families

# Generous: a loaded two-core machine must still pass.
PATIENCE = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(what, check, timeout=PATIENCE, every=0.2):
    """Polls check() until it returns something true; fails naming `what`."""
    until = time.monotonic() + timeout
    last = None
    while time.monotonic() < until:
        last = check()
        if last:
            return last
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Processes:
    """Child processes, each logging to a file of its own; all stopped at the end."""

    def __init__(self, folder):
        self.folder = folder
        self.running = []

    def start(self, name, argv, **kwargs):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kwargs)
        p.log_path = log.name
        p.name = name
        self.running.append(p)
        return p

    def stop(self, p, timeout=20):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for p in reversed(self.running):
            self.stop(p)


def log_of(p):
    with open(p.log_path, "rb") as f:
        return f.read().decode(errors="replace")


class DevTools:
    """One page target over the DevTools protocol; events are kept."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=PATIENCE, suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--mosquitto", default="/usr/sbin/mosquitto")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    logs = os.path.abspath(args.logs)
    os.makedirs(logs, exist_ok=True)
    started = time.monotonic()
    checks = 0

    work = tempfile.mkdtemp(prefix="nemlo-view-browser.")
    procs = Processes(work)
    try:
        # The broker. As root it would become its own user, who cannot read here.
        broker_port = free_port()
        user = pwd.getpwuid(os.geteuid()).pw_name
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write(f"per_listener_settings false\nlog_dest stderr\nuser {user}\n"
                    f"listener {broker_port} 127.0.0.1\nallow_anonymous true\n")
        procs.start("mosquitto", [args.mosquitto, "-c", os.path.join(work, "mosquitto.conf")])

        # Two hosts, two sensors each: one measured, one streaming.
        hosts = {"hall-a": ["tank1", "flow1"], "hall-b": ["tank2", "flow2"]}
        gateways = {}
        for host, sensors in hosts.items():
            config = (f'[broker]\nhost = "127.0.0.1"\nport = {broker_port}\n'
                      f'[queue]\npath = "{work}/{host}.db"\n')
            for i, name in enumerate(sensors):
                link = f"{work}/{name}"
                procs.start(f"sim-{name}", [f"{build}/tools/nemlo-sim/nemlo-sim", "--link", link, "--baud", "115200",
                                             "--stream-interval-ms", "50"])
                eventually(f"{link}", lambda link=link: os.path.exists(link), timeout=20)
                mode = "measure_every_ms = 100" if i == 0 else "stream = true"
                config += f'[[sensor]]\nname = "{name}"\nport = "{link}"\nbaud = 115200\n{mode}\n'
            path = os.path.join(work, f"{host}.toml")
            with open(path, "w") as f:
                f.write(config)
            gateways[host] = procs.start(f"gateway-{host}", [f"{build}/tools/nemlo-gateway/nemlo-gateway",
                                                              "--config", path, "--host-name", host])

        view = procs.start("nemlo-view", [f"{build}/tools/nemlo-view/nemlo-view", "--broker",
                                          f"127.0.0.1:{broker_port}", "--listen", "127.0.0.1:0"])
        line = eventually("nemlo-view to listen",
                          lambda: next((l for l in log_of(view).splitlines() if "serving http://" in l), None),
                          timeout=20)
        origin = line.split("serving ")[1].split("/ ")[0]
        print(f"nemlo-view at {origin}", flush=True)

        # Chromium, headless, on a profile of its own.
        profile = os.path.join(work, "profile")
        chromium = [args.chromium, "--headless", "--remote-debugging-port=0", f"--user-data-dir={profile}",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--disable-gpu", "--no-default-browser-check", "--window-size=1100,900",
                    # Containers often have a small /dev/shm.
                    "--disable-dev-shm-usage"]
        if os.geteuid() == 0:
            chromium.append("--no-sandbox")
        procs.start("chromium", chromium + ["about:blank"])
        port_file = os.path.join(profile, "DevToolsActivePort")
        eventually("Chromium's DevTools port", lambda: os.path.exists(port_file) and open(port_file).read().count("\n"),
                   timeout=PATIENCE)
        devtools_port = int(open(port_file).read().split("\n")[0])

        def page_target():
            with urllib.request.urlopen(f"http://127.0.0.1:{devtools_port}/json/list", timeout=10) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
            return pages[0]["webSocketDebuggerUrl"] if pages else None

        tab = DevTools(eventually("a page in Chromium", page_target))
        tab.call("Network.enable")
        tab.call("Page.enable")
        tab.call("Runtime.enable")
        tab.call("Log.enable")
        tab.call("Page.navigate", url=origin + "/")

        expected = {(h, s) for h, names in hosts.items() for s in names}

        def sensors():
            return tab.evaluate("window.nemloView ? window.nemloView.sensors() : []") or []

        # Every sensor appears, with points plotted.
        def all_plotted():
            shown = sensors()
            seen = {(s["host"], s["sensor"]) for s in shown if s["plotted"] >= 2}
            return shown if seen == expected else None

        first = {(s["host"], s["sensor"]): s["last"] for s in eventually("every sensor plotted", all_plotted)}
        checks += 1
        print(f"every sensor plotted: {sorted(first)}", flush=True)

        # Each plotted value changes (the simulated sensors give a sawtooth).
        def all_changed():
            now = {(s["host"], s["sensor"]): s["last"] for s in sensors()}
            return all(now.get(k) is not None and now[k] != v for k, v in first.items()) and now

        changed = eventually("every plotted value to change", all_changed)
        checks += 1
        print(f"plotted values changed: {changed}", flush=True)
        for s in sensors():
            assert s["state"] == "online" and s["hostOnline"] == "true", s
            assert s["shown"] not in ("", "–"), s
        checks += 1
        tab.screenshot(os.path.join(logs, "view-live.png"))

        # Nothing came from anywhere else.
        urls = [e["params"]["request"]["url"] for e in tab.events if e.get("method") == "Network.requestWillBeSent"]
        foreign = [u for u in urls if not (u.startswith(origin + "/") or u.startswith("data:"))]
        assert urls and not foreign, f"requests beyond {origin}: {foreign}"
        assert any(u.endswith("/uplot/uPlot.iife.min.js") for u in urls), urls
        checks += 1

        # A phone's width: nothing wider than the screen.
        tab.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
        eventually("the page to fit 390 px",
                   lambda: tab.evaluate("document.documentElement.scrollWidth <= window.innerWidth + 1"), timeout=20)
        tab.screenshot(os.path.join(logs, "view-phone.png"))
        tab.call("Emulation.clearDeviceMetricsOverride")
        checks += 1

        # One gateway stops: its host goes offline, the other stays online.
        procs.stop(gateways["hall-b"])
        assert gateways["hall-b"].returncode == 0, log_of(gateways["hall-b"])

        def b_offline():
            shown = sensors()
            b = [s for s in shown if s["host"] == "hall-b"]
            a = [s for s in shown if s["host"] == "hall-a"]
            ok = (len(b) == 2 and all(s["hostOnline"] == "false" and s["state"] == "offline" for s in b)
                  and all(s["hostOnline"] == "true" for s in a))
            return ok and shown

        eventually("hall-b to show offline", b_offline)
        badge = tab.evaluate("document.querySelector('section.host[data-host=\"hall-b\"] h2 .badge').textContent")
        assert badge == "offline", badge
        checks += 1
        print("hall-b offline, hall-a online", flush=True)
        tab.screenshot(os.path.join(logs, "view-page.png"))

        # /metrics as Prometheus reads it, agreeing with the page.
        with urllib.request.urlopen(origin + "/metrics", timeout=10) as r:
            metrics = r.read().decode()
        samples = {}
        for family in text_string_to_metric_families(metrics):
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
        assert samples[("nemlo_view_host_online", (("host", "hall-a"),))] == 1, metrics
        assert samples[("nemlo_view_host_online", (("host", "hall-b"),))] == 0, metrics
        for host, name in expected:
            labels = (("host", host), ("sensor", name))
            assert samples[("nemlo_view_sensor_values_total", labels)] >= 2, (host, name, metrics)
            assert ("nemlo_view_sensor_value", labels) in samples, (host, name)
        assert samples[("nemlo_view_event_streams", ())] >= 1, metrics
        checks += 1

        # nemlo-view restarted on the same address: the page reconnects by
        # itself (its last event id is from the run before, so it gets a new
        # snapshot) and goes on plotting; hall-b is still offline.
        procs.stop(view)
        assert view.returncode == 0, log_of(view)
        address = origin.split("//")[1]
        view = procs.start("nemlo-view-again", [f"{build}/tools/nemlo-view/nemlo-view", "--broker",
                                                f"127.0.0.1:{broker_port}", "--listen", address])
        eventually("nemlo-view to listen again", lambda: "serving http://" in log_of(view), timeout=20)
        before = {(s["host"], s["sensor"]): s["last"] for s in sensors()}

        def resumed():
            now = {(s["host"], s["sensor"]): s for s in sensors()}
            a = [now.get(("hall-a", n)) for n in hosts["hall-a"]]
            b = [now.get(("hall-b", n)) for n in hosts["hall-b"]]
            return (all(x and x["last"] != before[(x["host"], x["sensor"])] for x in a)
                    and all(x and x["state"] == "offline" for x in b)
                    and tab.evaluate("document.getElementById('connection').textContent") == "live")

        eventually("the page to resume after nemlo-view's restart", resumed)
        checks += 1

        # No script error, no refused resource, nothing in the console above info.
        problems = [e["params"] for e in tab.events
                    if e.get("method") == "Runtime.exceptionThrown"
                    or (e.get("method") == "Log.entryAdded" and e["params"]["entry"]["level"] in ("error", "warning")
                        # The restart above: the stream's reconnection attempts while nothing listened.
                        and "/events" not in e["params"]["entry"].get("url", ""))
                    or (e.get("method") == "Runtime.consoleAPICalled" and e["params"]["type"] in ("error", "warning"))]
        assert not problems, problems
        checks += 1

        tab.ws.close()
        procs.stop(view)
        assert view.returncode == 0, log_of(view)
        checks += 1
        print(f"{checks} passed, 0 failed in {time.monotonic() - started:.1f}s")
        return 0
    except Exception:
        for p in procs.running:
            if p.name.startswith(("gateway", "nemlo-view", "chromium")):
                print(f"---- {p.name}\n{log_of(p)[-3000:]}", file=sys.stderr)
        print(f"{checks} passed, 1 failed in {time.monotonic() - started:.1f}s")
        raise
    finally:
        procs.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
