"""Shared by the hostile-client and soak runs: starts a parvox binary in a
temporary directory on a free loopback port, reads its resident memory and
open file descriptors from /proc, and speaks just enough HTTP/1.1 over one
blocking keep-alive connection."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One parvox process in a directory of its own; stop() ends it with
    SIGINT and removes the directory."""

    def __init__(self, binary, store="memory", log_level="warn", source_dir=None, auth=False,
                 metrics=False):
        self.dir = tempfile.mkdtemp(prefix="parvox-bench-")
        self.port = free_port()
        # With `metrics`, a metrics listener on a port of its own.
        self.metrics_port = free_port() if metrics else 0
        with open(os.path.join(self.dir, "config.ini"), "w") as f:
            f.write(
                "[server]\nhost = 127.0.0.1\nport = %d\n"
                "[storage]\ntype = %s\npath = ./data\n"
                "[security]\nenable_auth = %s\njwt_secret = bench-signing-key-0123456789abcdef\n"
                "[auth]\nadmin_password = bench-admin-pass\n"
                "[log]\nlevel = %s\n"
                % (self.port, store, "true" if auth else "false", log_level)
            )
            if metrics:
                f.write("[metrics]\naddress = 127.0.0.1:%d\n" % self.metrics_port)
        source_dir = source_dir or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        if os.path.isdir(os.path.join(source_dir, "web")):
            os.symlink(os.path.abspath(os.path.join(source_dir, "web")), os.path.join(self.dir, "web"))
        self.out = open(os.path.join(self.dir, "output.log"), "wb")
        self.proc = subprocess.Popen(
            [os.path.abspath(binary)], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT
        )
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("parvox exited: " + self.output())
            try:
                c = Conn(self.port, timeout=2)
                ok = c.request("GET", "/api/v1/auth/health").status == 200
                c.close()
                if ok:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        output = self.output()
        self.proc.kill()
        self.proc.wait()
        self.stop()
        raise RuntimeError("parvox did not start: " + output)

    def _read_output(self):
        with open(os.path.join(self.dir, "output.log"), "rb") as f:
            return f.read()

    def output(self):
        return self._read_output().decode(errors="replace")

    @property
    def pid(self):
        return self.proc.pid

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        status = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                status = self.proc.wait(timeout=45)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                status = self.proc.wait()
        else:
            status = self.proc.returncode
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


class Conn:
    """A blocking HTTP/1.1 client on one keep-alive connection. A request
    that meets a closed connection answers status 0."""

    def __init__(self, port, timeout=10.0, source=None):
        self.sock = socket.create_connection(
            ("127.0.0.1", port), timeout=timeout, source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def request(self, method, target, body=None, headers=None):
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
        for name, value in (headers or {}).items():
            head += "%s: %s\r\n" % (name, value)
        data = b""
        if body is not None:
            data = body if isinstance(body, bytes) else body.encode()
            head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
        try:
            self.sock.sendall(head.encode() + b"\r\n" + data)
            return self.read()
        except OSError:
            return Reply(0, {}, b"")

    def read(self):
        try:
            while b"\r\n\r\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return Reply(0, {}, b"")
                self.buf += chunk
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            lines = head.decode(errors="replace").split("\r\n")
            status = int(lines[0].split()[1])
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(self.buf) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return Reply(0, headers, b"")
                self.buf += chunk
            body, self.buf = self.buf[:length], self.buf[length:]
            return Reply(status, headers, body)
        except OSError:
            return Reply(0, {}, b"")


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]
