#!/usr/bin/env python3
"""Keeps N consumes waiting on N distinct empty queues of a Parvox server.

  waiters.py PORT TOKEN N [WAIT]

Each waiter holds one keep-alive connection with one waiting consume
("consume?queue=idle-<i>&wait=<WAIT>", 20s by default, the longest the
server takes), sending the next as soon as the last is answered, until the
process is terminated. Prints "ready" once every consume is sent; exits
with status 1 at the first answer other than 200 or 404.
"""
import selectors
import signal
import socket
import sys


def main() -> int:
    port, token, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    wait = sys.argv[4] if len(sys.argv) > 4 else "20s"  # the longest wait taken
    sel = selectors.DefaultSelector()
    requests = {}

    def send(sock: socket.socket, i: int) -> None:
        sock.sendall(requests[i])

    for i in range(n):
        requests[i] = (
            f"GET /api/v1/consume?queue=idle-{i}&wait={wait} HTTP/1.1\r\n"
            f"Host: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n"
        ).encode()
        sock = socket.create_connection(("127.0.0.1", port))
        send(sock, i)
        sel.register(sock, selectors.EVENT_READ, i)
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        for key, _ in sel.select():
            sock, i = key.fileobj, key.data
            data = sock.recv(65536)
            if not data:  # closed: open another
                sel.unregister(sock)
                sock.close()
                sock = socket.create_connection(("127.0.0.1", port))
                sel.register(sock, selectors.EVENT_READ, i)
            elif not data.startswith((b"HTTP/1.1 200", b"HTTP/1.1 404")):
                # A refused consume would turn the waiters into a flood.
                print("waiter refused:", data.split(b"\r\n", 1)[0].decode(), flush=True)
                return 1
            # An answer (or its part) came: ask again. Answers are small and
            # whole in one read on loopback.
            send(sock, i)


if __name__ == "__main__":
    sys.exit(main())
