#!/usr/bin/python3
"""sharing_page.py: the server's CPU per page for the budget's own page with MEMBERS members
against the dashboard, measured interleaved.

Makes a private PostgreSQL cluster (schema by deploy/migrate.sh), registers an owner through
the server, writes MEMBERS - 1 more members straight into the database, then runs ROUNDS rounds
of REQUESTS requests on one kept-alive connection each: the dashboard, the budget's page as
the owner (its members, forms and open invitations) and as a viewer (no forms), in turn. The server's CPU time
(utime + stime of /proc/PID/stat) per page is printed for both with the ratio and the CPU
steal seen. Never fails on a figure. With PAGE_OUT=FILE, one owner's page (its run-dependent
values masked) is written to FILE first, to compare what two builds send.

  unshare --net bash -c 'ip link set lo up; bench/sharing_page.py build/release/cmd/tallywise/tallywise'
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
from apptesting import MIGRATE, PGCLUSTER, Cluster  # noqa: E402

MEMBERS = int(os.environ.get("MEMBERS", 50))
ROUNDS = int(os.environ.get("ROUNDS", 6))
REQUESTS = int(os.environ.get("REQUESTS", 300))
KEY = "bench-key-bench-key-bench-key-bench-key-bench-key-12"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def steal():
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    return int(fields[7]), sum(int(x) for x in fields)


def once(method, path, body=b"", cookie=""):
    with socket.create_connection(("127.0.0.1", 1323), timeout=60) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:1323\r\nConnection: close\r\n"
                  f"Content-Type: application/x-www-form-urlencoded\r\n"
                  f"Content-Length: {len(body)}\r\n{cookie}\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def read_answer(s, buffered):
    while b"\r\n\r\n" not in buffered:
        buffered += s.recv(65536)
    head, rest = buffered.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200"), head[:40]
    if b"Transfer-Encoding: chunked" in head:
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += s.recv(65536)
            line, rest = rest.split(b"\r\n", 1)
            size = int(line, 16)
            while len(rest) < size + 2:
                rest += s.recv(65536)
            if size == 0:
                return rest[2:]
            body += rest[:size]
            rest = rest[size + 2:]
    length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
    while len(rest) < length:
        rest += s.recv(65536)
    return rest[length:]


def pages(path, cookie, count):
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:1323\r\nCookie: {cookie}\r\n\r\n"
               .encode())
    with socket.create_connection(("127.0.0.1", 1323), timeout=60) as s:
        rest = b""
        for _ in range(count):
            s.sendall(request)
            rest = read_answer(s, rest)


def main():
    binary = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="tallywise-sharing-bench-")
    os.chmod(tmp, 0o755)
    datadir = os.path.join(tmp, "pg")
    subprocess.run(["bash", str(PGCLUSTER), "create", datadir, ""], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["bash", str(PGCLUSTER), "start", datadir], check=True,
                   stdout=subprocess.DEVNULL)
    proc = None
    try:
        pg = Cluster(datadir)
        subprocess.run(["bash", str(MIGRATE)], env={"PATH": "/usr/bin:/bin", **pg.owner_env},
                       check=True, stdout=subprocess.DEVNULL)
        env = {"PATH": "/usr/bin:/bin", "TALLYWISE_MODE": "release", "TALLYWISE_TOKEN_KEY": KEY,
               **pg.env}
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", 1323), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        once("POST", "/api/v1/user/register", b"email=bench%40example.org&password=pw&name=B")
        answer = once("POST", "/api/v1/user/login", b"username=bench%40example.org&password=pw")
        cookie = "authentication=" + answer.split(b'"token":"')[1].split(b'"')[0].decode()
        once("POST", "/api/v1/budget/new", b"name=Household", "Cookie: " + cookie + "\r\n")
        [(budget,)] = pg.query("SELECT id FROM budgets")
        with pg.connect() as conn:
            conn.execute("INSERT INTO users SELECT 'm' || i, 'm' || i || '@example.org', 'x', "
                         "'Member ' || i FROM generate_series(2, %s) AS i", (MEMBERS,))
            conn.execute("INSERT INTO user_budgets (user_id, budget_id, role) SELECT 'm' || i, "
                         "%s, 'viewer' FROM generate_series(2, %s) AS i", (budget, MEMBERS))
        # A viewer's session: the same page without forms.
        once("POST", "/api/v1/user/register", b"email=viewer%40example.org&password=pw&name=V")
        answer = once("POST", "/api/v1/user/login", b"username=viewer%40example.org&password=pw")
        viewer = "authentication=" + answer.split(b'"token":"')[1].split(b'"')[0].decode()
        [(viewer_id,)] = pg.query("SELECT id FROM users WHERE email = 'viewer@example.org'")
        pg.query("INSERT INTO user_budgets (user_id, budget_id, role) VALUES (%s, %s, 'viewer')",
                 viewer_id, budget)
        pg.query("DELETE FROM user_budgets WHERE user_id = 'm2'")  # still MEMBERS members
        if os.environ.get("PAGE_OUT"):
            # One owner's page, with the values that differ between runs replaced, to compare
            # the bytes two builds send.
            import re
            page = once("GET", f"/budgets/{budget}", cookie="Cookie: " + cookie + "\r\n")
            head, rest = page.split(b"\r\n\r\n", 1)
            body = b""
            while b"Transfer-Encoding: chunked" in head:
                line, rest = rest.split(b"\r\n", 1)
                if int(line, 16) == 0:
                    break
                body, rest = body + rest[:int(line, 16)], rest[int(line, 16) + 2:]
            body = body or rest
            for value, name in ((budget, "BUDGET"), (viewer_id, "VIEWER")):
                body = body.replace(value.encode(), name.encode())
            body = re.sub(rb"[0-9a-f]{32,64}", b"TOKEN", body)
            body = re.sub(rb"\b[0-9A-HJKMNP-TV-Z]{26}\b", b"ULID", body)
            pathlib.Path(os.environ["PAGE_OUT"]).write_bytes(body)
        print(f"{MEMBERS} members, {ROUNDS} rounds of {REQUESTS} pages each, interleaved")
        s0, t0 = steal()
        spent = {"dashboard": 0.0, "budget page": 0.0, "viewer's": 0.0}
        for _ in range(ROUNDS):
            for name, path, who in (("dashboard", "/dashboard", cookie),
                                    ("budget page", f"/budgets/{budget}", cookie),
                                    ("viewer's", f"/budgets/{budget}", viewer)):
                before = cpu_seconds(proc.pid)
                pages(path, who, REQUESTS)
                spent[name] += cpu_seconds(proc.pid) - before
        s1, t1 = steal()
        total = ROUNDS * REQUESTS
        for name, seconds in spent.items():
            print(f"{name:<12} server CPU per page {1e6 * seconds / total:8.1f} us")
        for name in ("budget page", "viewer's"):
            ratio = spent[name] / max(spent["dashboard"], 1e-9)
            print(f"{name} / dashboard: {ratio:.2f}")
        print(f"CPU steal over the runs: {100 * (s1 - s0) / max(1, t1 - t0):.1f}%")
    finally:
        if proc:
            proc.kill()
            proc.wait()
        subprocess.run(["bash", str(PGCLUSTER), "stop", datadir], stdout=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
