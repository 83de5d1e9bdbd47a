"""A flood of failed logins (or of password changes with a wrong old
password) against a Release build of parvox, and what the other routes see
meanwhile.

    python3 bench/hostile/login_flood.py --binary build/release/parvox [--clients 200] [--store memory]
        [--route change-password]

Prints, first on an idle server, the median time of a login for an unknown
name and for a known name with a wrong password (they should match: the
time must not tell which names exist); then, while --clients connections
keep sending failed logins, the p50/p99 latency of /api/v1/auth/health and
of a produce, and how the logins were answered."""

import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from parvox_run import Conn, Server  # noqa: E402


def login(conn, user, password):
    body = json.dumps({"username": user, "password": password})
    t = time.perf_counter()
    r = conn.request("POST", "/api/v1/auth/login", body)
    return r.status, time.perf_counter() - t


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--samples", type=int, default=40, help="idle logins of each kind")
    ap.add_argument("--probes", type=int, default=300, help="health and produce requests in the flood")
    ap.add_argument("--store", default="badger", choices=["memory", "badger"],
                    help="badger: produce runs on the worker threads, as logins do")
    ap.add_argument("--route", default="login", choices=["login", "change-password"],
                    help="change-password: logged-in clients send a wrong old password")
    args = ap.parse_args()

    changing = args.route == "change-password"
    server = Server(args.binary, store=args.store, auth=changing)
    try:
        c = Conn(server.port, timeout=30)
        headers = {}
        if changing:
            r = c.request("POST", "/api/v1/auth/login",
                          json.dumps({"username": "admin", "password": "bench-admin-pass"}))
            assert r.status == 200, r.status
            headers = {"Authorization": "Bearer " + json.loads(r.body)["data"]["token"]}
        login(c, "admin", "warm-up")
        unknown, known = [], []
        for i in range(args.samples):
            unknown.append(login(c, "nobody-%d" % i, "wrong-password")[1])
            known.append(login(c, "admin", "wrong-password")[1])
        print("idle login, median: unknown name %.1f ms, known name with a wrong password %.1f ms"
              % (statistics.median(unknown) * 1e3, statistics.median(known) * 1e3))

        stop = threading.Event()
        answers = {}
        lock = threading.Lock()

        def attempt(conn, n):
            if not changing:
                return login(conn, "admin" if n % 2 else "nobody", "wrong-password")[0]
            body = json.dumps({"old_password": "wrong-password", "new_password": "x"})
            return conn.request("POST", "/api/v1/auth/change-password", body, headers).status

        def flood(n):
            conn = Conn(server.port, timeout=60)
            while not stop.is_set():
                status = attempt(conn, n)
                with lock:
                    answers[status] = answers.get(status, 0) + 1
                if status == 0:
                    conn = Conn(server.port, timeout=60)
            conn.close()

        threads = [threading.Thread(target=flood, args=(n,)) for n in range(args.clients)]
        for t in threads:
            t.start()
        time.sleep(1.0)  # let the flood build up
        health, produce = [], []
        for i in range(args.probes):
            t = time.perf_counter()
            r = c.request("GET", "/api/v1/auth/health")
            health.append(time.perf_counter() - t)
            assert r.status == 200, r.status
            t = time.perf_counter()
            r = c.request("POST", "/api/v1/produce", json.dumps({"queue": "flood", "message": "m%d" % i}),
                          headers)
            produce.append(time.perf_counter() - t)
            assert r.status == 200, r.status
        stop.set()
        for t in threads:
            t.join()
        for name, lat in (("health", health), ("produce", produce)):
            print("during %d failing %s clients: %-7s p50 %.2f ms  p99 %.2f ms  max %.2f ms"
                  % (args.clients, args.route, name, percentile(lat, 0.5) * 1e3,
                     percentile(lat, 0.99) * 1e3, max(lat) * 1e3))
        print("%s answers during the flood:" % args.route, dict(sorted(answers.items())))
        c.close()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
