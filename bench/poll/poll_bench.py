#!/usr/bin/env python3
"""Waiting consumes against a running server (not a test).

1. Idle waiters: opens N connections (default 1,000), each with a consume
   that waits 20 s on an empty queue, and reports what they cost the server:
   resident memory before and after, and CPU time used while they wait.
2. Hand-over latency: W consumers (default 100) wait on one queue; a
   producer posts one message at a time and the time from sending the
   produce to the first byte of the waiter's answer is taken; the waiter
   that got it waits again. Reports p50/p99/max over R messages.

Usage: poll_bench.py PORT PID TOKEN [idle=1000] [waiters=100] [rounds=1000]
"""
import os
import selectors
import socket
import statistics
import sys
import time


def request(method, target, token, body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer {token}\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += sock.recv(65536)
    return int(head[9:12]), rest[:length]


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def idle_waiters(port, pid, token, n):
    # One request first so the server's lazily made parts exist.
    warm = connect(port)
    warm.sendall(request("GET", "/api/v1/consume?queue=idle-warm&wait=10ms", token))
    read_answer(warm)
    warm.close()
    time.sleep(0.5)
    rss0 = proc_rss_kib(pid)
    socks = []
    for _ in range(n):
        s = connect(port)
        s.sendall(request("GET", "/api/v1/consume?queue=idle&wait=20s", token))
        socks.append(s)
    time.sleep(2)  # every wait has begun
    rss1 = proc_rss_kib(pid)
    cpu0 = proc_cpu_seconds(pid)
    time.sleep(10)
    cpu1 = proc_cpu_seconds(pid)
    for s in socks:
        s.close()
    print(f"idle waiters: {n}")
    print(f"  resident memory: {rss0 / 1024:.1f} MiB before, {rss1 / 1024:.1f} MiB with them "
          f"(+{(rss1 - rss0) / 1024:.1f} MiB, {(rss1 - rss0) * 1024 / n:.0f} bytes each)")
    print(f"  server CPU while they wait 10 s: {cpu1 - cpu0:.3f} s")


def hand_over(port, token, waiters, rounds):
    queue = "handover"
    consume = request("GET", f"/api/v1/consume?queue={queue}&wait=20s", token)
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(waiters):
        s = connect(port)
        s.sendall(consume)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    time.sleep(1)
    producer = connect(port)
    body = b'{"queue":"%s","message":"%s"}' % (queue.encode(), b"m" * 100)
    produce = request("POST", "/api/v1/produce", token, body)
    ack_conn = connect(port)
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        producer.sendall(produce)
        events = sel.select(timeout=30)
        got = time.perf_counter()
        if not events:
            raise RuntimeError("no waiter answered")
        s = events[0][0].fileobj
        s.setblocking(True)
        status, answer = read_answer(s)
        if status != 200:
            raise RuntimeError(f"waiter answered {status}: {answer!r}")
        samples.append((got - start) * 1000)
        read_answer(producer)
        mid = answer.split(b'"id":"', 1)[1].split(b'"', 1)[0]
        ack_conn.sendall(request("POST", "/api/v1/ack", token,
                                 b'{"queue":"%s","message_id":"%s"}' % (queue.encode(), mid)))
        read_answer(ack_conn)
        s.sendall(consume)
        s.setblocking(False)
        time.sleep(0.002)  # let the waiter's new consume begin its wait
    samples.sort()
    p50 = statistics.median(samples)
    p99 = samples[int(len(samples) * 0.99) - 1]
    print(f"hand-over with {waiters} waiting consumers, {rounds} messages: "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {samples[-1]:.2f} ms")
    for s in socks:
        s.close()


def main():
    port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    idle = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    waiters = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 1000
    idle_waiters(port, pid, token, idle)
    hand_over(port, token, waiters, rounds)


if __name__ == "__main__":
    main()
