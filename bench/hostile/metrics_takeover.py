"""Clients that try to take the metrics listener over, against a Release
build of parvox, and what its probes see meanwhile.

    python3 bench/hostile/metrics_takeover.py --binary build/release/parvox [--store memory]

One address opens --silent connections that never send a byte; then
--addresses other addresses each hold --per-address kept-alive connections
idle after one probe; then --scrapers clients scrape /metrics without a
pause. After each step, the p50/p99/max of /livez and /readyz on fresh
connections from yet another address, and how many probes were not
answered (a listener crowded out answers none)."""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from parvox_run import Conn, Server, percentile  # noqa: E402


def probe(port, path, source):
    t = time.perf_counter()
    try:
        c = Conn(port, timeout=5, source=source)
        r = c.request("GET", path)
        c.close()
        status = r.status
    except OSError:
        status = 0
    return status, time.perf_counter() - t


def report(step, port, probes):
    for path in ("/livez", "/readyz"):
        lat, failed = [], 0
        for _ in range(probes):
            status, took = probe(port, path, "127.0.0.200")
            lat.append(took)
            failed += status != 200
        print("%-34s %-7s p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms  unanswered %d/%d"
              % (step, path, percentile(lat, 50) * 1e3, percentile(lat, 99) * 1e3,
                 max(lat) * 1e3, failed, probes))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--store", default="badger", choices=["memory", "badger"])
    ap.add_argument("--silent", type=int, default=200)
    ap.add_argument("--addresses", type=int, default=16)
    ap.add_argument("--per-address", type=int, default=8)
    ap.add_argument("--scrapers", type=int, default=8)
    ap.add_argument("--probes", type=int, default=50)
    args = ap.parse_args()

    server = Server(args.binary, store=args.store, metrics=True)
    port = server.metrics_port
    held = []
    try:
        report("idle listener", port, args.probes)
        for _ in range(args.silent):
            try:
                held.append(Conn(port, timeout=5, source="127.0.0.2"))
            except OSError:
                pass
        report("%d silent from one address" % args.silent, port, args.probes)
        for a in range(args.addresses):
            for _ in range(args.per_address):
                try:
                    c = Conn(port, timeout=5, source="127.0.1.%d" % (a + 1))
                    c.request("GET", "/livez")
                    held.append(c)
                except OSError:
                    pass
        report("%d idle from %d addresses" % (args.addresses * args.per_address, args.addresses),
               port, args.probes)
        stop = threading.Event()
        answers = {}
        lock = threading.Lock()

        def scrape(n):
            conn = Conn(port, timeout=30, source="127.0.2.%d" % (n + 1))
            while not stop.is_set():
                status = conn.request("GET", "/metrics").status
                with lock:
                    answers[status] = answers.get(status, 0) + 1
                if status == 0:
                    conn = Conn(port, timeout=30, source="127.0.2.%d" % (n + 1))
            conn.close()

        threads = [threading.Thread(target=scrape, args=(n,)) for n in range(args.scrapers)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        report("%d scrapers without a pause" % args.scrapers, port, args.probes)
        stop.set()
        for t in threads:
            t.join()
        print("scrape answers:", dict(sorted(answers.items())))
    finally:
        for c in held:
            c.close()
        server.stop()


if __name__ == "__main__":
    main()
