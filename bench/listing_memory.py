#!/usr/bin/python3
"""listing_memory.py: what unread dashboards of a user with huge budget names hold, from /proc.

Makes a private PostgreSQL cluster, stores a user with BUDGETS budgets whose names are NAME_MIB
MiB (or NAME_BYTES bytes) each (written straight into the database, as the server itself no longer takes such names),
then, for each given server binary in turn (A B A B ...), opens READERS connections that each
ask for the dashboard and never read, and prints the server's VmRSS when idle and once the
answers are stuck, with the ratio of B to A and the CPU steal seen. Never fails on a figure.

  bench/listing_memory.py BINARY_A [BINARY_B]     (inside a network namespace of its own)
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from apptesting import PGCLUSTER, Cluster  # noqa: E402

BUDGETS = int(os.environ.get("BUDGETS", 4))
NAME_MIB = int(os.environ.get("NAME_MIB", 8))
NAME_BYTES = int(os.environ.get("NAME_BYTES", NAME_MIB << 20))  # overrides NAME_MIB
READERS = int(os.environ.get("READERS", 8))
KEY = "bench-key-bench-key-bench-key-bench-key-bench-key-12"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def steal():
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    return int(fields[7]), sum(int(x) for x in fields)


def http(method, path, body=b"", cookie=""):
    with socket.create_connection(("127.0.0.1", 1323), timeout=60) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:1323\r\nConnection: close\r\n"
                  f"Content-Type: application/x-www-form-urlencoded\r\n"
                  f"Content-Length: {len(body)}\r\n{cookie}\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def run(binary, env):
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 1323), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        answer = http("POST", "/api/v1/user/login", b"username=bench%40example.org&password=pw")
        token = answer.split(b'"token":"')[1].split(b'"')[0].decode()
        time.sleep(0.3)
        idle = rss_kib(proc.pid)
        readers = []
        for _ in range(READERS):
            s = socket.create_connection(("127.0.0.1", 1323), timeout=60)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /dashboard HTTP/1.1\r\nHost: 127.0.0.1:1323\r\n"
                      f"Cookie: authentication={token}\r\n\r\n".encode())
            readers.append(s)
        # Wait until the figure stops moving: the answers are stuck in full socket buffers.
        last, stable = -1, 0
        for _ in range(300):
            time.sleep(0.1)
            now = rss_kib(proc.pid)
            stable = stable + 1 if now == last else 0
            last = now
            if stable >= 10:
                break
        held = rss_kib(proc.pid)
        for s in readers:
            s.close()
        return idle, held
    finally:
        proc.kill()
        proc.wait()


def main():
    binaries = sys.argv[1:]
    tmp = tempfile.mkdtemp(prefix="tallywise-listing-")
    os.chmod(tmp, 0o755)
    datadir = os.path.join(tmp, "pg")
    subprocess.run(["bash", str(PGCLUSTER), "create", datadir, ""], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["bash", str(PGCLUSTER), "start", datadir], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        pg = Cluster(datadir)
        env = {"PATH": "/usr/bin:/bin", "TALLYWISE_MODE": "release", "TALLYWISE_TOKEN_KEY": KEY}
        env.update(pg.env)
        # The user, registered through the first binary; the budgets written directly.
        proc = subprocess.Popen([binaries[0]], env=env, stdout=subprocess.DEVNULL)
        time.sleep(1)
        http("POST", "/api/v1/user/register", b"email=bench%40example.org&password=pw&name=B")
        proc.kill()
        proc.wait()
        [(user_id,)] = pg.query("SELECT id FROM users")
        with pg.connect() as conn:
            for i in range(BUDGETS):
                bid = f"B{i:025d}"
                conn.execute("INSERT INTO budgets (id, name) VALUES (%s, repeat('n', %s))",
                             (bid, NAME_BYTES))
                conn.execute("INSERT INTO user_budgets (user_id, budget_id) VALUES (%s, %s)",
                             (user_id, bid))
        print(f"{BUDGETS} budgets with names of {NAME_BYTES} bytes, {READERS} dashboards not read")
        s0, t0 = steal()
        results = {b: [] for b in binaries}
        for _ in range(2):
            for b in binaries:
                idle, held = run(b, env)
                results[b].append((idle, held))
                print(f"{b[-40:]:<40} idle {idle / 1024:7.1f} MiB  held {held / 1024:7.1f} MiB")
        s1, t1 = steal()
        if len(binaries) == 2:
            grow = [sum(h - i for i, h in results[b]) / 2 for b in binaries]
            print(f"B/A growth: {grow[1] / grow[0]:.4f} (A {grow[0] / 1024:.1f} MiB, "
                  f"B {grow[1] / 1024:.1f} MiB)")
        print(f"CPU steal over the runs: {100 * (s1 - s0) / max(1, t1 - t0):.1f}%")
    finally:
        subprocess.run(["bash", str(PGCLUSTER), "stop", datadir], stdout=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
