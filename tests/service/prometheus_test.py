#!/usr/bin/env python3
"""GET /metrics checked by the real tools: the service with two simulated
scales, a command sent to one, then the other scale stopped; `promtool check
metrics` on what the service serves then, and a Prometheus server on
loopback (its own configuration and data in a temporary folder) scraping the
service every second: `up` is 1, the stopped scale's raroredoziri_scale_up
turns 0 within two scrapes of its simulated scale stopping, and its weight
series ends while the other scale's goes on. Loopback addresses 127.95.0.x.

prometheus_test.py --service PATH --sim PATH
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

FRONT, BACK, SERVICE, PROMETHEUS = "127.95.0.1", "127.95.0.2", "127.95.0.3", "127.95.0.4"
INTERVAL = 1.0  # the scrape interval, seconds


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def get(url, data=None, headers=None):
    req = urllib.request.Request(url, data=data, headers=headers or {})
    with urllib.request.urlopen(req, timeout=5) as res:
        return res.read().decode()


def until(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = check()
            if found:
                return found
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit(f"FAILED: {what} (waited {seconds} s)")


def start(argv, ready=None):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if ready:
        for line in proc.stdout:
            if ready in line:
                break
        else:
            raise SystemExit(f"FAILED: {argv[0]} ended before it was ready")
    # The rest is read and dropped: a full pipe would stall the program.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--sim", required=True)
    args = ap.parse_args()
    began = time.monotonic()
    data = tempfile.mkdtemp(prefix="rd-prometheus-")
    procs = []
    try:
        port = free_port(SERVICE)
        base = f"http://{SERVICE}:{port}"
        # Prometheus first: it takes the longest to come up.
        prom_port = free_port(PROMETHEUS)
        with open(os.path.join(data, "prometheus.yml"), "w") as f:
            f.write(f"global:\n  scrape_interval: {INTERVAL:g}s\n  scrape_timeout: {INTERVAL:g}s\n"
                    f"scrape_configs:\n  - job_name: raroredoziri\n"
                    f"    static_configs:\n      - targets: ['{SERVICE}:{port}']\n")
        procs.append(start(["prometheus", f"--config.file={data}/prometheus.yml",
                            f"--storage.tsdb.path={data}/tsdb",
                            f"--web.listen-address={PROMETHEUS}:{prom_port}", "--log.level=warn"]))
        sims = {}
        for name, address, weight in (("front", FRONT, "1234"), ("back", BACK, "500")):
            sims[name] = start([args.sim, "--tcp", address, "--weight", weight], "ready")
            procs.append(sims[name])
        procs.append(start([args.service, "--listen", SERVICE, "--port", str(port), "--poll-rate",
                            "10", "--scale", f"front={FRONT}", "--scale", f"back={BACK}"],
                           "listening"))

        def scales():
            return {s["name"]: s["state"] for s in json.loads(get(base + "/scales"))["scales"]}
        until("both scales connected", lambda: set(scales().values()) == {"connected"}, 10)
        answer = json.loads(get(base + "/scales/front/commands/SetGoods", b'{"Goods":"Milk"}',
                                {"Content-Type": "application/json"}))
        assert answer["result"] == 0, answer

        api = f"http://{PROMETHEUS}:{prom_port}/api/v1/query?query="

        def query(expr):
            doc = json.loads(get(api + urllib.parse.quote(expr)))
            return {json.dumps(r["metric"], sort_keys=True): r["value"] for r in doc["data"]["result"]}

        def one(expr):
            found = query(expr)
            return float(next(iter(found.values()))[1]) if len(found) == 1 else None
        until("Prometheus scrapes the service (up 1, the back scale's weight)",
              lambda: one('up{job="raroredoziri"}') == 1 and
              one('raroredoziri_scale_weight{scale="back"}') == 500, 15)

        sims["back"].terminate()
        sims["back"].wait(5)
        stopped = time.time()
        until("the back scale lost", lambda: scales()["back"] != "connected", 5)
        scrape = get(base + "/metrics")
        check = subprocess.run(["promtool", "check", "metrics"], input=scrape, text=True,
                               capture_output=True)
        if check.returncode != 0 or check.stdout.strip() or check.stderr.strip():
            raise SystemExit(f"FAILED: promtool check metrics:\n{check.stdout}{check.stderr}")
        for series in ('raroredoziri_scale_exchanges_total{scale="front",kind="SetGoods",result="0"} 1',
                       'raroredoziri_scale_up{scale="back"} 0'):
            assert series in scrape, f"{series} missing from /metrics"

        # The samples of the back scale's up since it stopped, in scrape order:
        # the first or the second is 0.
        def samples_after_stop():
            doc = json.loads(get(api + urllib.parse.quote('raroredoziri_scale_up{scale="back"}[15s]')))
            values = doc["data"]["result"][0]["values"] if doc["data"]["result"] else []
            return [(float(t), v) for t, v in values if float(t) > stopped]
        after = until("two scrapes after the stop", lambda: (lambda s: s if len(s) >= 2 else None)(
            samples_after_stop()), 10)
        first_zero = next((i for i, (_, v) in enumerate(after) if v == "0"), None)
        if first_zero is None or first_zero > 1:
            raise SystemExit(f"FAILED: the back scale's up after its stop: {after}")
        until("the back scale's weight series gone",
              lambda: not query('raroredoziri_scale_weight{scale="back"}'), 5)
        assert one('raroredoziri_scale_weight{scale="front"}') == 1234
        assert one('up{job="raroredoziri"}') == 1
        print(f"prometheus test: up 0 at scrape {first_zero + 1} after the stop "
              f"({after[first_zero][0] - stopped:.2f} s), {len(scrape)} bytes a scrape, "
              f"{time.monotonic() - began:.1f} s in all")
        return 0
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
