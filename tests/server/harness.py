"""The harness of the framework's black-box tests: the test program and a raw HTTP client.

Each test starts the program on 127.0.0.1 and a free port, speaks raw HTTP over sockets and
reads the program's standard output (the access log, debug lines) and standard error (reports)
from files.
"""
import os
import pathlib
import re
import socket
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("TALLYWISE_BUILD_DIR", ROOT / "build" / "asan"))
PROGRAM = BUILD_DIR / "server" / "tallywise-server-test"
# The test program's static/digits.txt, large enough for many ranges.
DIGITS = b"0123456789" * 13000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, tmp_path, mode="debug", host="127.0.0.1", env=None, program=None):
        self.host = host
        self.port = free_port()
        self.stdout_path = tmp_path / f"stdout-{self.port}"
        self.stderr_path = tmp_path / f"stderr-{self.port}"
        environment = {k: v for k, v in os.environ.items() if k != "TALLYWISE_MODE"}
        if mode is not None:
            environment["TALLYWISE_MODE"] = mode
        environment["ASAN_OPTIONS"] = "detect_leaks=0"
        environment.update(env or {})
        address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([str(program or PROGRAM), address], stdout=out,
                                            stderr=err, env=environment)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((host, self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("test program did not start: " + self.stderr())
                time.sleep(0.05)

    def stdout(self):
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def log_lines(self):
        return [line for line in self.stdout().splitlines() if line.startswith("[tallywise] ")]

    def wait_for(self, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}\nstdout:\n{self.stdout()}"
                                     f"\nstderr:\n{self.stderr()}")
            time.sleep(0.02)

    def connect(self):
        return Conn(self.host, self.port)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Response:
    def __init__(self, status_line, headers, body, raw_head):
        self.status_line = status_line
        self.status = int(status_line.split(" ")[1])
        self.headers = headers  # list of (name, value), in order
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def head_without_date(self):
        return re.sub(rb"Date: [^\r]*\r\n", b"Date: *\r\n", self.raw_head)


class Conn:
    """One client connection with a buffer, reading answers one by one."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        raw_head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        raw_head += b"\r\n\r\n"
        lines = raw_head.decode("latin-1").split("\r\n")[:-2]
        headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
        response = Response(lines[0], headers, b"", raw_head)
        length = response.header("Content-Length")
        if head or response.status in (204, 304) or 100 <= response.status < 200:
            return response
        if response.header("Transfer-Encoding") == "chunked":
            body = b""
            while True:
                size = int(self.read_line().split(b";")[0], 16)
                if size == 0:
                    self.read_line()
                    break
                body += self.read_exact(size)
                self.read_line()
            response.body = body
        elif length is not None:
            response.body = self.read_exact(int(length))
        else:
            response.body = self.read_to_end()
        return response

    def read_to_end(self):
        data = self.buf
        self.buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data

    def closed(self):
        """True when the server has closed the connection (after any unread bytes)."""
        try:
            return self.sock.recv(1) == b"" and True
        except ConnectionResetError:
            return True


def request(server, raw, head=False):
    conn = server.connect()
    try:
        conn.send(raw)
        return conn.read_response(head=head)
    finally:
        conn.close()


def get(server, target, headers=b"", method=b"GET"):
    return request(server, method + b" " + target + b" HTTP/1.1\r\nHost: t\r\n" + headers + b"\r\n",
                   head=method == b"HEAD")


