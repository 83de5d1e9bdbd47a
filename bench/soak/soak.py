#!/usr/bin/env python3
"""Soak run against parvox, loopback only: for each store in turn, 32
connections produce, consume and acknowledge for a fixed time, every
consumed message acknowledged. Each connection has its own queue and its own
fixed producer and consumer identifiers, so the client registry holds 32 of
each and no answer depends on another connection's timing. Samples the
server's resident memory and open descriptors every few seconds and checks:
no error answers; after the warm-up (40 % of the run), resident memory flat:
the highest sample at most 10 % above the lowest; descriptors flat: the
highest at most 5 above the lowest. Prints a report and exits 1 when a check
fails.

    soak.py --binary build/release/parvox [--seconds 600] [--stores memory,badger]
"""

import argparse
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
from parvox_run import Conn, Server, percentile  # noqa: E402

CONNECTIONS = 32
BACKLOG = 20  # each connection keeps at most this many messages waiting


class Worker(threading.Thread):
    def __init__(self, port, n, until):
        super().__init__(daemon=True)
        self.port, self.n, self.until = port, n, until
        self.requests = 0
        self.errors = []
        self.latencies = []

    def fail(self, what, reply):
        if len(self.errors) < 5:
            self.errors.append("%s -> %d %s" % (what, reply.status, reply.body[:200]))
        else:
            self.errors.append(what)

    def run(self):
        rng = random.Random(self.n)
        queue = "soak-%d" % self.n
        producer, consumer = "producer-%d" % self.n, "consumer-%d" % self.n
        conn = Conn(self.port)
        waiting = 0
        seq = 0
        while time.monotonic() < self.until:
            produce = waiting == 0 or (waiting < BACKLOG and rng.random() < 0.5)
            t0 = time.perf_counter()
            if produce:
                seq += 1
                body = json.dumps({"queue": queue, "message": "m%d-%d-%s" % (self.n, seq, "x" * rng.randint(0, 512)),
                                   "producer": producer})
                r = conn.request("POST", "/api/v1/produce", body)
                self.requests += 1
                if r.status != 200:
                    self.fail("produce", r)
                else:
                    waiting += 1
            else:
                r = conn.request("GET", "/api/v1/consume?queue=%s&consumer=%s" % (queue, consumer))
                self.requests += 1
                if r.status != 200:
                    self.fail("consume", r)
                else:
                    mid = json.loads(r.body)["data"]["message"]["id"]
                    a = conn.request("POST", "/api/v1/ack",
                                     json.dumps({"queue": queue, "message_id": mid, "consumer": consumer}))
                    self.requests += 1
                    if a.status != 200:
                        self.fail("ack", a)
                    else:
                        waiting -= 1
            self.latencies.append((time.perf_counter() - t0) * 1000)
            if r.status == 0:
                conn.close()
                conn = Conn(self.port)
        # Drain what is left so the store ends empty.
        while waiting > 0:
            r = conn.request("GET", "/api/v1/consume?queue=%s&consumer=%s" % (queue, consumer))
            if r.status != 200:
                self.fail("drain consume", r)
                break
            mid = json.loads(r.body)["data"]["message"]["id"]
            if conn.request("POST", "/api/v1/ack", json.dumps({"queue": queue, "message_id": mid})).status != 200:
                break
            waiting -= 1
        conn.close()


def soak(binary, store, seconds, interval, warmup):
    server = Server(binary, store=store)
    failures = []
    try:
        start = time.monotonic()
        until = start + seconds
        workers = [Worker(server.port, n, until) for n in range(CONNECTIONS)]
        for w in workers:
            w.start()
        samples = []  # (seconds since start, rss KiB, fds)
        # Samples while the load runs (the connections close at the end).
        while time.monotonic() + interval < until:
            samples.append((time.monotonic() - start, server.rss_kib(), server.open_fds()))
            time.sleep(interval)
        for w in workers:
            w.join()
        requests = sum(w.requests for w in workers)
        errors = [e for w in workers for e in w.errors]
        latencies = [x for w in workers for x in w.latencies]

        # Warm-up: memory climbs while the caches and the key-value store's
        # write buffers first fill; after it, every sample counts.
        warm = warmup if warmup is not None else seconds * 0.4
        after = [s for s in samples if s[0] >= warm]
        print("[%s] %d requests in %.0f s (%.0f/s), p50 %.2f ms, p99 %.2f ms, %d error answers" % (
            store, requests, seconds, requests / seconds, percentile(latencies, 50), percentile(latencies, 99),
            len(errors)))
        for e in errors[:5]:
            print("  " + e)
        if errors:
            failures.append("%s: %d error answers" % (store, len(errors)))
        if after:
            rss0 = after[0][1]
            rss = [s[1] for s in after]
            fds = [s[2] for s in after]
            print("[%s] resident memory after warm-up (%.0f s): first %.1f MiB, min %.1f, max %.1f, last %.1f MiB" % (
                store, warm, rss0 / 1024.0, min(rss) / 1024.0, max(rss) / 1024.0, rss[-1] / 1024.0))
            print("[%s] open descriptors after warm-up: min %d, max %d, last %d" % (store, min(fds), max(fds), fds[-1]))
            if max(rss) > min(rss) * 1.10:
                failures.append("%s: resident memory moved by %.1f %% after warm-up (%.1f to %.1f MiB)" % (
                    store, (max(rss) / min(rss) - 1) * 100, min(rss) / 1024.0, max(rss) / 1024.0))
            # The store opens and closes table and log files as it flushes and
            # compacts, so a few descriptors come and go.
            if max(fds) > min(fds) + 5:
                failures.append("%s: open descriptors moved from %d to %d after warm-up" % (
                    store, min(fds), max(fds)))
        else:
            failures.append("%s: no samples after warm-up" % store)
        trace = ", ".join("%.0fs:%.1fMiB/%dfd" % (t, r / 1024.0, f) for t, r, f in samples[:: max(1, len(samples) // 12)])
        print("[%s] samples: %s" % (store, trace))
    finally:
        status = server.stop()
    if status != 0:
        failures.append("%s: parvox exited with %s" % (store, status))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True, help="parvox binary (a Release build)")
    ap.add_argument("--seconds", type=float, default=600.0, help="run time per store")
    ap.add_argument("--stores", default="memory,badger")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between samples")
    ap.add_argument("--warmup", type=float, help="seconds not judged (default: 40 %% of the run)")
    args = ap.parse_args()
    failures = []
    for store in args.stores.split(","):
        failures += soak(args.binary, store, args.seconds, args.interval, args.warmup)
    for f in failures:
        print("FAIL: " + f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
