#!/usr/bin/python3
"""hostile_requests.py: the CPU time and the held memory of single hostile requests, for two
builds of the program side by side (A, B interleaved: A B A B).

    unshare --net sh -c 'ip link set lo up; /usr/bin/python3 bench/hostile_requests.py A B'

A and B are program binaries (cmd/tallywise, release builds). Each case starts a fresh server,
sends its requests and reports the server's own figures from /proc: the CPU time it spent
(user + system) and the resident memory it holds afterwards, with the connections still open
(and, for the range case, not reading). No database is needed: the form requests are parsed
before the database would be asked. Prints a table with B/A ratios and the CPU steal seen;
never fails on a figure. Binds 127.0.0.1:1323, so run it in a network namespace of its own.
"""
import os
import socket
import subprocess
import sys
import time

PORT = 1323
RANGE_FILE = b"/static/css/bootstrap.css.map"  # 389,287 bytes


def login_post(body, content_type):
    return (b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def disposition_post(params):
    part = (b"--XB\r\nContent-Disposition: form-data; name=username" +
            b"".join(b";a%d=1" % i for i in range(params)) + b"\r\n\r\nx\r\n--XB--\r\n")
    return login_post(part, b"multipart/form-data; boundary=XB")


def range_flood():
    return (b"GET " + RANGE_FILE + b" HTTP/1.1\r\nHost: t\r\nRange: bytes=" +
            b",".join([b"0-0"] * 262000) + b"\r\n\r\n")


# name, the request, connections sending it, whether the clients read the answers
CASES = [
    ("Content-Type with 40,000 parameters",
     login_post(b"username=a&password=b",
                b"application/x-www-form-urlencoded" + b"".join(b";a%d=1" % i
                                                                for i in range(40000))), 1, True),
    ("Content-Disposition with 20,000 parameters", disposition_post(20000), 1, True),
    ("Content-Disposition with 1,000,000 parameters", disposition_post(1000000), 1, True),
    ("10 MiB body a&a&..., 8 connections left open",
     login_post(b"a&" * (5 * 1024 * 1024), b"application/x-www-form-urlencoded"), 8, True),
    ("262,000 ranges 0-0 on a 389 KB file, 8 clients not reading", range_flood(), 8, False),
]
# Cases too slow for the old build: skipped for a binary whose first case took longer than this.
SLOW_CASES = {"Content-Disposition with 1,000,000 parameters"}
SLOW_LIMIT_S = 0.5
# A request still unanswered after this long is cut off; its CPU time is then a lower bound.
ANSWER_LIMIT_S = 30
REPEATS = 10


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def steal_ticks():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return values[7], sum(values)


def start(binary):
    env = dict(os.environ, TALLYWISE_MODE="release", TALLYWISE_DB_HOST="127.0.0.1:9",
               TALLYWISE_DB_USER="bench", TALLYWISE_DB_PASS="bench",
               TALLYWISE_TOKEN_KEY="bench-key-bench-key-bench-key-bench-key")
    process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError(f"{binary} did not start")


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_answer(sock):
    data = read_head(sock)
    head = data.split(b"\r\n\r\n", 1)[0].lower()
    length = 0
    for line in head.split(b"\r\n"):
        if line.startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = len(data) - len(head) - 4
    while body < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        body += len(chunk)


def settle(pid, limit_s=60):
    """Waits until the server's CPU time stops growing (the requests are handled)."""
    last, deadline = cpu_seconds(pid), time.monotonic() + limit_s
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = cpu_seconds(pid)
        if now == last:
            return
        last = now


def run(binary, request, conns, reads):
    process = start(binary)
    try:
        warm = socket.create_connection(("127.0.0.1", PORT))
        warm.sendall(b"GET /static/robots.txt HTTP/1.1\r\nHost: t\r\n\r\n")
        read_answer(warm)
        rss0, cpu0 = rss_mib(process.pid), cpu_seconds(process.pid)
        socks = []
        cut_off = False
        sent = 0
        for _ in range(conns):
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=ANSWER_LIMIT_S)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            socks.append(sock)
            try:
                # One connection sends its request several times, for a finer CPU figure.
                for _ in range(REPEATS if conns == 1 else 1):
                    sent += 1
                    sock.sendall(request)
                    if reads:
                        read_answer(sock)
                    else:
                        read_head(sock)
            except socket.timeout:
                cut_off = True
                break
        if not cut_off:
            settle(process.pid)
        cpu = (cpu_seconds(process.pid) - cpu0) / sent
        held = rss_mib(process.pid) - rss0
        for sock in socks:
            sock.close()
        warm.close()
        return cpu, held, cut_off
    finally:
        process.kill()
        process.wait()


def main():
    a, b = sys.argv[1], sys.argv[2]
    steal0, total0 = steal_ticks()
    slow = {a: False, b: False}
    print(f"A = {a}\nB = {b}\n(\">\": cut off after {ANSWER_LIMIT_S} s without an answer)\n")
    print(f"{'request':62} {'CPU A s':>9} {'CPU B s':>9} {'B/A':>7} {'held A MiB':>11} "
          f"{'held B MiB':>11}")
    only = os.environ.get("CASES", "")  # a word of the case names to run only those
    for name, request, conns, reads in CASES:
        if only and only not in name:
            continue
        figures = {a: [], b: []}
        for _ in range(2):
            for binary in (a, b):
                if name in SLOW_CASES and slow[binary]:
                    continue
                figures[binary].append(run(binary, request, conns, reads))
        if name == CASES[1][0]:
            for binary in (a, b):
                slow[binary] = min(f[0] for f in figures[binary]) > SLOW_LIMIT_S

        def best(binary, i):
            values = [f[i] for f in figures[binary]]
            return min(values) if values else None

        def show(value, width, digits, binary=None):
            if value is None:
                return f"{'skipped':>{width}}"
            bound = ">" if binary and any(f[2] for f in figures[binary]) else ""
            return f"{bound + format(value, f'.{digits}f'):>{width}}"

        ca, cb = best(a, 0), best(b, 0)
        ratio = cb / ca if ca and cb is not None else None
        print(f"{name:62} {show(ca, 9, 3, a)} {show(cb, 9, 3, b)} {show(ratio, 7, 4)} "
              f"{show(best(a, 1), 11, 1)} {show(best(b, 1), 11, 1)}", flush=True)
    steal1, total1 = steal_ticks()
    print(f"\nCPU steal during the run: {100 * (steal1 - steal0) / max(1, total1 - total0):.1f}%")


if __name__ == "__main__":
    main()
