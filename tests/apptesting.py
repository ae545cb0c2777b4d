"""Shared pieces of the black-box tests: the real binary, raw HTTP, the private cluster.

The server's port is fixed (1323), so servers run one at a time; each test that needs one starts
it with the environment it wants and stops it at the end.
"""
import os
import pathlib
import socket
import subprocess
import time


ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("TALLYWISE_BUILD_DIR", ROOT / "build" / "asan"))
BINARY = pathlib.Path(os.environ.get("TALLYWISE_BIN", BUILD_DIR / "cmd" / "tallywise" / "tallywise"))
PGCLUSTER = ROOT / "deploy" / "pgcluster.sh"
MIGRATE = ROOT / "deploy" / "migrate.sh"
PORT = 1323
TEST_KEY = "test-key-0123456789-0123456789-0123456789-0123456789"


def cluster_env(datadir, owner=False):
    """The TALLYWISE_DB_* settings that pgcluster.sh prints for a cluster: the runtime role's
    (what the program logs in as), or the owner role's."""
    which = " --owner" if owner else ""
    out = subprocess.run(
        ["bash", "-c", f'eval "$(bash {PGCLUSTER} env {datadir}{which})"; env -0'],
        check=True, capture_output=True).stdout.decode()
    env = dict(item.split("=", 1) for item in out.split("\0") if "=" in item)
    return {k: v for k, v in env.items() if k.startswith("TALLYWISE_DB_")}


class Cluster:
    """A cluster of pgcluster.sh. `env` is what the program gets (the runtime role);
    `owner_env` the owner role's, which the tests' own statements use."""

    def __init__(self, datadir):
        self.datadir = datadir
        self.env = cluster_env(datadir)
        self.owner_env = cluster_env(datadir, owner=True)

    def connect(self, as_runtime=False, dbname=None):
        import psycopg
        env = self.env if as_runtime else self.owner_env
        host, port = env["TALLYWISE_DB_HOST"].rsplit(":", 1)
        return psycopg.connect(host=host, port=int(port), user=env["TALLYWISE_DB_USER"],
                               password=env["TALLYWISE_DB_PASS"],
                               dbname=dbname or env.get("TALLYWISE_DB_NAME", "tallywise"),
                               autocommit=True)

    def query(self, sql, *args):
        with self.connect() as conn:
            cur = conn.execute(sql, args)
            return cur.fetchall() if cur.description else None

    def clear(self):
        self.query("DELETE FROM user_budgets")
        self.query("DELETE FROM budgets")
        self.query("DELETE FROM users")


def port_open(port=PORT):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Server:
    """The real binary, started with a given environment; output captured to files."""

    def __init__(self, env, tmp_path, args=()):
        self.args = list(args)
        self.out_path = tmp_path / "stdout"
        self.err_path = tmp_path / "stderr"
        self.env = env
        self.proc = None

    def start(self, wait=True):
        deadline = time.time() + 10
        while port_open() and time.time() < deadline:
            time.sleep(0.05)
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([str(BINARY)] + self.args, env=self.env, stdout=self.out,
                                     stderr=self.err, stdin=subprocess.DEVNULL)
        if wait:
            deadline = time.time() + 20
            while not port_open():
                if self.proc.poll() is not None:
                    raise AssertionError(f"server exited {self.proc.returncode}: {self.stderr()}")
                if time.time() > deadline:
                    raise AssertionError("server did not start listening")
                time.sleep(0.05)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        self.out.flush()
        return self.out_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        self.err.flush()
        return self.err_path.read_bytes().decode("utf-8", "replace")

    def log_lines(self, settle=0.2):
        time.sleep(settle)
        return [line for line in self.stdout().splitlines() if line.startswith("[tallywise] ")]


def base_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TALLYWISE_MODE": "release",
           "TALLYWISE_TOKEN_KEY": TEST_KEY, "ASAN_OPTIONS": "detect_leaks=0"}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def raw_request(data, port=PORT, timeout=10):
    """Sends raw bytes, returns every byte the server sends until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def parse_response(raw):
    """(status, headers as a list of (lower-case name, value), body) of one answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    if ("transfer-encoding", "chunked") in headers:
        body = dechunk(body)
    return status, headers, body


def dechunk(data):
    out = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out
        out += data[:size]
        data = data[size + 2:]


def get(path, method="GET", headers=(), body=b""):
    """One request with Connection: close; returns (status, headers dict of lists, body)."""
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    raw = raw_request(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    status, hdrs, payload = parse_response(raw)
    by_name = {}
    for name, value in hdrs:
        by_name.setdefault(name, []).append(value)
    return status, by_name, payload
