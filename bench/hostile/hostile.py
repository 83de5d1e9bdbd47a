#!/usr/bin/env python3
"""Hostile clients against a running parvox, loopback only.

Measures a well-behaved client's latency (produce, consume, acknowledge on
one keep-alive connection) alone, then again while 2,000 idle keep-alive
connections (from four client addresses) and 200 clients sending their
header one byte a second are held open; checks that the slow clients are
cut at the 30 s read timeout and the idle ones at the 60 s idle timeout,
that over-large headers, targets and bodies get 431, 414 and 413, and that
resident memory stays within 50 MiB of its baseline.

Then two more rounds:
- one client address opens more silent connections than its share (1,000)
  while the well-behaved client goes on: the connections beyond the share
  are closed at once, the others at the read timeout counted from their
  opening, and the well-behaved client's p99 stays within twice its figure;
- 1,000 kept-alive connections each send one 16 MiB body and stay open:
  resident memory must come back to within 50 MiB of its idle figure.

Prints a report and exits 1 when a check fails.

    hostile.py --binary build/release/parvox [--idle 2000] [--slow 200]
               [--flood 1200] [--big 1000]
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from parvox_run import Conn, Server, percentile  # noqa: E402

READ_TIMEOUT = 30.0
IDLE_TIMEOUT = 60.0
SLACK = 3.0  # seconds of tolerance on a timeout
PER_ADDRESS = 1000  # the server's default max_connections_per_address
BODY_LIMIT = 16 * 1024 * 1024
# Loopback source addresses of the hostile clients; the measuring client
# uses 127.0.0.1.
IDLE_SOURCES = ["127.0.1.%d" % i for i in range(1, 5)]
SLOW_SOURCE = "127.0.2.1"
FLOOD_SOURCE = "127.0.3.1"
BIG_SOURCE = "127.0.4.1"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- The attack, run in a process of its own so it does not share the
# measuring client's interpreter lock. ---


async def idle_client(port, opened, closed_after, source):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    writer.write(b"GET /api/v1/auth/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    await writer.drain()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = await reader.read(4096)
        if not chunk:
            return
        data += chunk
    # The answer is short and its body arrives with its header.
    answered = time.monotonic()
    opened.append(1)
    while True:
        chunk = await reader.read(4096)
        if not chunk:
            closed_after.append(time.monotonic() - answered)
            writer.close()
            return


async def slow_client(port, opened, closed_after):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(SLOW_SOURCE, 0))
    head = b"GET /api/v1/auth/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"z" * 4096
    started = time.monotonic()
    opened.append(1)

    async def watch():
        data = await reader.read(4096)
        return data

    watcher = asyncio.ensure_future(watch())
    for byte in head:
        if watcher.done():
            break
        try:
            writer.write(bytes([byte]))
            await writer.drain()
        except OSError:
            break
        await asyncio.wait([watcher], timeout=1.0)
    await watcher  # b"" on close, or an answer, which would be a failure
    closed_after.append((time.monotonic() - started, len(watcher.result())))
    writer.close()


async def attack(port, idle, slow, hold):
    idle_opened, idle_closed, slow_opened, slow_closed = [], [], [], []
    tasks = []
    for i in range(idle):
        source = IDLE_SOURCES[i % len(IDLE_SOURCES)]
        tasks.append(asyncio.ensure_future(idle_client(port, idle_opened, idle_closed, source)))
        if i % 100 == 99:
            await asyncio.sleep(0.01)
    deadline = time.monotonic() + 30
    while len(idle_opened) < idle and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
        if all(t.done() for t in tasks):
            break
    for _ in range(slow):
        tasks.append(asyncio.ensure_future(slow_client(port, slow_opened, slow_closed)))
    await asyncio.sleep(0.5)
    print(json.dumps({"ready": True, "idle": len(idle_opened), "slow": len(slow_opened)}), flush=True)
    await asyncio.wait(tasks, timeout=hold)
    for t in tasks:
        t.cancel()
    errors = sum(1 for t in tasks if t.done() and not t.cancelled() and t.exception())
    print(
        json.dumps(
            {
                "idle_opened": len(idle_opened),
                "idle_closed_after": idle_closed,
                "slow_opened": len(slow_opened),
                "slow_closed_after": slow_closed,
                "task_errors": errors,
            }
        ),
        flush=True,
    )


async def silent_client(port, closed_after):
    """Opens a connection from FLOOD_SOURCE, sends nothing, and notes when
    the server closes it (None when the attack ends first)."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(FLOOD_SOURCE, 0))
    except OSError:
        closed_after.append(0.0)
        return
    opened = time.monotonic()
    try:
        await reader.read(1)
    except OSError:
        pass
    closed_after.append(time.monotonic() - opened)
    writer.close()


async def flood(port, count, hold):
    closed = []
    tasks = []
    for i in range(count):
        tasks.append(asyncio.ensure_future(silent_client(port, closed)))
        if i % 100 == 99:
            await asyncio.sleep(0.01)
    await asyncio.sleep(1.0)
    print(json.dumps({"ready": True, "closed_at_once": len(closed)}), flush=True)
    await asyncio.wait(tasks, timeout=hold)
    for t in tasks:
        t.cancel()
    print(json.dumps({"closed_after": closed}), flush=True)


# --- The measuring side. ---


def good_client(port, rounds):
    """Latencies in milliseconds of `rounds` produce/consume/ack triples."""
    conn = Conn(port)
    latencies, errors = [], 0
    for i in range(rounds):
        for method, target, body in (
            ("POST", "/api/v1/produce", '{"queue":"good","message":"m%d","producer":"good"}' % i),
            ("GET", "/api/v1/consume?queue=good&consumer=good", None),
        ):
            t0 = time.perf_counter()
            r = conn.request(method, target, body)
            latencies.append((time.perf_counter() - t0) * 1000)
            if r.status != 200:
                errors += 1
        if r.status == 200:
            mid = json.loads(r.body)["data"]["message"]["id"]
            t0 = time.perf_counter()
            r = conn.request("POST", "/api/v1/ack", '{"queue":"good","message_id":"%s","consumer":"good"}' % mid)
            latencies.append((time.perf_counter() - t0) * 1000)
            if r.status != 200:
                errors += 1
    conn.close()
    return latencies, errors


def limit_checks(port):
    """(name, expected, got) for the three size limits."""
    results = []
    c = Conn(port)
    r = c.request("GET", "/api/v1/auth/health", headers={"X-Big": "h" * (65 * 1024)})
    results.append(("header over 64 KiB", 431, r.status))
    c.close()
    c = Conn(port)
    r = c.request("GET", "/api/v1/auth/health?pad=" + "u" * (8 * 1024))
    results.append(("target over 8 KiB", 414, r.status))
    c.close()
    # The body goes out on a thread of its own: the server may answer (and
    # close) before it has read everything.
    c = Conn(port, timeout=30)
    size = 16 * 1024 * 1024 + 1
    head = (
        "POST /api/v1/produce HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\n\r\n" % size
    ).encode()

    def send():
        try:
            c.sock.sendall(head)
            chunk = b"b" * (1024 * 1024)
            left = size
            while left > 0:
                n = min(left, len(chunk))
                c.sock.sendall(chunk[:n])
                left -= n
        except OSError:
            pass

    t = threading.Thread(target=send)
    t.start()
    r = c.read()
    t.join()
    results.append(("body over 16 MiB", 413, r.status))
    c.close()
    return results


class Held:
    """A kept-alive connection from BIG_SOURCE, held open."""

    def __init__(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(BIG_SOURCE, 0))
        self.conn = Conn.__new__(Conn)
        self.conn.sock = sock
        self.conn.buf = b""
        self.used = time.monotonic()

    def send_body(self, body):
        head = (
            "POST /api/v1/produce HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)
        ).encode()
        self.conn.sock.sendall(head)
        self.conn.sock.sendall(body)
        status = self.conn.read().status
        self.used = time.monotonic()
        return status

    def ping(self):
        r = self.conn.request("GET", "/api/v1/auth/health")
        self.used = time.monotonic()
        return r.status


def big_bodies(server, count, failures):
    """`count` kept-alive connections each send one body of the largest size
    taken (white space: the produce reads it whole and answers 400 "EOF",
    storing nothing), four at a time, and stay open: a small request now and
    then keeps each within the idle timeout. Resident memory is read before,
    at its peak and once they are all open."""
    idle_rss = server.rss_kib()
    body = b" " * BODY_LIMIT
    sampler = Sampler(server)
    sampler.start()
    started = time.monotonic()
    held, statuses = [], []
    lock = threading.Lock()
    done = threading.Event()

    def keep_open():
        while not done.wait(1.0):
            with lock:
                due = [h for h in held if time.monotonic() - h.used > IDLE_TIMEOUT / 3]
            for h in due:
                h.ping()

    keeper = threading.Thread(target=keep_open, daemon=True)
    keeper.start()

    def one(_):
        h = Held(server.port)
        status = h.send_body(body)
        with lock:
            held.append(h)
        return status

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        statuses = list(pool.map(one, range(count)))
    done.set()
    keeper.join()
    took = time.monotonic() - started
    time.sleep(1.0)
    held_rss = server.rss_kib()
    held_fds = server.open_fds()
    sampler.stop.set()
    sampler.join()
    # Every connection is still open and usable.
    alive = sum(1 for h in held if h.ping() == 200)
    for h in held:
        h.conn.close()
    print("%d connections sent one %d MiB body each (%.1f s): answers %s" % (
        count, BODY_LIMIT >> 20, took, {s: statuses.count(s) for s in set(statuses)}))
    print("resident memory: idle %.1f MiB, peak %.1f MiB, with the %d connections held open "
          "(%d descriptors) %.1f MiB (+%.1f MiB); %d of them still usable" % (
              idle_rss / 1024.0, sampler.peak_rss / 1024.0, count, held_fds, held_rss / 1024.0,
              (held_rss - idle_rss) / 1024.0, alive))
    if statuses.count(400) != count:
        failures.append("big bodies answered %s" % {s: statuses.count(s) for s in set(statuses)})
    if alive != count:
        failures.append("connections that sent a big body did not stay usable (%d of %d)" % (alive, count))
    if held_rss - idle_rss > 50 * 1024:
        failures.append("%d connections that sent a big body hold %.1f MiB" % (count, (held_rss - idle_rss) / 1024.0))


def address_flood(server, args, base_lat, failures):
    """One address opens `args.flood` silent connections while the
    well-behaved client is measured."""
    proc = subprocess.Popen(
        [sys.executable, __file__, "--flood-port", str(server.port), "--flood", str(args.flood),
         "--hold", str(READ_TIMEOUT + 8)],
        stdout=subprocess.PIPE, text=True,
    )
    ready = json.loads(proc.stdout.readline() or "{}")
    lat, err = good_client(server.port, args.rounds)
    report = json.loads(proc.stdout.readline() or "{}")
    proc.wait()
    closed = report.get("closed_after", [])
    at_once = [t for t in closed if t < 2.0]
    at_timeout = [t for t in closed if READ_TIMEOUT - SLACK <= t <= READ_TIMEOUT + SLACK]
    expected_at_once = max(0, args.flood - PER_ADDRESS)
    print("one address, %d silent connections: %d closed at once, %d at %.1f..%.1f s, %d otherwise" % (
        args.flood, len(at_once), len(at_timeout), min(at_timeout or [0]), max(at_timeout or [0]),
        len(closed) - len(at_once) - len(at_timeout)))
    print("well-behaved client meanwhile:     p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%d requests)" % (
        percentile(lat, 50), percentile(lat, 99), max(lat), len(lat)))
    ratio = percentile(lat, 99) / max(percentile(base_lat, 99), 1e-9)
    print("p99 ratio: %.2f" % ratio)
    if ready.get("closed_at_once") is None or err:
        failures.append("the well-behaved client got %d error answers during the flood" % err)
    if ratio > 2.0:
        failures.append("p99 during the flood is %.2fx the baseline" % ratio)
    if len(at_once) != expected_at_once or len(at_timeout) != args.flood - expected_at_once:
        failures.append("the flood's connections were not closed as expected (%d at once, %d at the read timeout)" % (
            len(at_once), len(at_timeout)))


class Sampler(threading.Thread):
    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.peak_rss = 0
        self.peak_fds = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak_rss = max(self.peak_rss, self.server.rss_kib())
                self.peak_fds = max(self.peak_fds, self.server.open_fds())
            except OSError:
                pass
            self.stop.wait(0.2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", help="parvox binary (a Release build)")
    ap.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=1500, help="good-client rounds per measurement")
    ap.add_argument("--store", default="memory", choices=["memory", "badger"])
    ap.add_argument("--flood", type=int, default=PER_ADDRESS + 200,
                    help="silent connections from one address (0 leaves the round out)")
    ap.add_argument("--big", type=int, default=1000,
                    help="connections that each send one 16 MiB body (0 leaves the round out)")
    ap.add_argument("--attack-port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--flood-port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--hold", type=float, default=IDLE_TIMEOUT + 8, help=argparse.SUPPRESS)
    args = ap.parse_args()
    raise_fd_limit()

    if args.attack_port:
        asyncio.run(attack(args.attack_port, args.idle, args.slow, args.hold))
        return 0
    if args.flood_port:
        asyncio.run(flood(args.flood_port, args.flood, args.hold))
        return 0

    server = Server(args.binary, store=args.store, source_dir=os.path.abspath(args.source))
    failures = []
    try:
        good_client(server.port, 300)  # warm-up
        base_rss = server.rss_kib()
        base_fds = server.open_fds()
        base_lat, base_err = good_client(server.port, args.rounds)

        sampler = Sampler(server)
        sampler.start()
        proc = subprocess.Popen(
            [sys.executable, __file__, "--attack-port", str(server.port), "--idle", str(args.idle),
             "--slow", str(args.slow), "--hold", str(args.hold)],
            stdout=subprocess.PIPE, text=True,
        )
        ready = json.loads(proc.stdout.readline() or "{}")
        attacked_at = time.monotonic()
        hostile_fds = server.open_fds()
        hostile_lat, hostile_err = good_client(server.port, args.rounds)
        measured_in = time.monotonic() - attacked_at
        limits = limit_checks(server.port)
        report = json.loads(proc.stdout.readline() or "{}")
        proc.wait()
        sampler.stop.set()
        sampler.join()
        end_rss = server.rss_kib()
        end_fds = server.open_fds()
        after_lat, after_err = good_client(server.port, 200)

        def stats(lat):
            return "p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%d requests)" % (
                percentile(lat, 50), percentile(lat, 99), max(lat), len(lat))

        print("well-behaved client alone:        " + stats(base_lat))
        print("with %d idle + %d slow clients: " % (ready.get("idle", 0), ready.get("slow", 0)) +
              stats(hostile_lat) + "  (measured in %.1f s)" % measured_in)
        ratio = percentile(hostile_lat, 99) / max(percentile(base_lat, 99), 1e-9)
        print("p99 ratio: %.2f" % ratio)
        if ratio > 2.0:
            failures.append("p99 under attack is %.2fx the baseline" % ratio)
        if measured_in > READ_TIMEOUT - SLACK:
            failures.append("the measurement outlasted the slow clients (%.1f s)" % measured_in)
        if base_err or hostile_err or after_err:
            failures.append("error answers to the well-behaved client: %d/%d/%d" % (base_err, hostile_err, after_err))
        if ready.get("idle") != args.idle or ready.get("slow") != args.slow:
            failures.append("not every hostile connection opened: %s" % ready)

        slow = report.get("slow_closed_after", [])
        slow_times = [t for t, _ in slow]
        answered = sum(1 for _, n in slow if n)
        if slow_times:
            print("slow clients cut after %.1f..%.1f s (%d of %d; %d got an answer)" % (
                min(slow_times), max(slow_times), len(slow_times), args.slow, answered))
        if len(slow_times) != args.slow or answered or not all(
                READ_TIMEOUT - SLACK <= t <= READ_TIMEOUT + SLACK for t in slow_times):
            failures.append("slow clients not all cut at the %d s read timeout" % READ_TIMEOUT)
        idle = report.get("idle_closed_after", [])
        if idle:
            print("idle connections closed after %.1f..%.1f s (%d of %d)" % (min(idle), max(idle), len(idle), args.idle))
        if len(idle) != args.idle or not all(IDLE_TIMEOUT - SLACK <= t <= IDLE_TIMEOUT + SLACK for t in idle):
            failures.append("idle connections not all closed at the %d s idle timeout" % IDLE_TIMEOUT)
        if report.get("task_errors"):
            failures.append("%d hostile connections failed on the client side" % report["task_errors"])

        for name, expected, got in limits:
            print("%-20s -> %d (want %d)" % (name, got, expected))
            if got != expected:
                failures.append("%s answered %d, not %d" % (name, got, expected))

        growth = (sampler.peak_rss - base_rss) / 1024.0
        print("resident memory: baseline %.1f MiB, peak %.1f MiB (+%.1f MiB), at the end %.1f MiB" % (
            base_rss / 1024.0, sampler.peak_rss / 1024.0, growth, end_rss / 1024.0))
        print("open descriptors: baseline %d, under attack %d (peak %d), at the end %d" % (
            base_fds, hostile_fds, sampler.peak_fds, end_fds))
        if growth > 50:
            failures.append("memory grew by %.1f MiB" % growth)
        if end_fds > base_fds + 5:
            failures.append("descriptors not released: %d at the end, %d at the start" % (end_fds, base_fds))

        if args.flood:
            address_flood(server, args, base_lat, failures)
        if args.big:
            big_bodies(server, args.big, failures)
    finally:
        status = server.stop()
    if status != 0:
        failures.append("parvox exited with %s" % status)
    for f in failures:
        print("FAIL: " + f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
