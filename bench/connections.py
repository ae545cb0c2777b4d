#!/usr/bin/python3
"""connections.py: the memory a burst of connections leaves behind, read from /proc.

Starts each given server binary in turn (A B A B ...), opens N connections to it, sends one
request for the start page on each and reads the answer, keeps them all open, then closes them
all and waits (bounded) until the server's thread count is back at its idle figure. Prints, per
run, the server's VmRSS when idle, at the peak (VmHWM) and after the burst, its thread and
descriptor counts, and the ratios of B to A; also the CPU steal seen over the runs. Never fails
on a figure.

  bench/connections.py [-n 10000] [-r 2] BINARY_A [BINARY_B]

Run it inside a network namespace of its own (the port is fixed):
  unshare --net sh -c 'ip link set lo up; bench/connections.py -n 10000 old/tallywise new/tallywise'
"""
import argparse
import os
import resource
import socket
import subprocess
import time

PORT = 1323
KEY = "bench-key-bench-key-bench-key-bench-key-bench-key-12"
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def status(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "Threads"):
                figures[name] = int(value.split()[0])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


def steal():
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    return int(fields[7]), sum(int(x) for x in fields)


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return
        body += chunk


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)


def run(binary, n):
    env = {"PATH": "/usr/bin:/bin", "TALLYWISE_MODE": "release", "TALLYWISE_TOKEN_KEY": KEY}
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        def listening():
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(listening, 20)
        time.sleep(0.3)
        idle = status(proc.pid)
        socks = []
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            s.sendall(REQUEST)
            socks.append(s)
        for s in socks:
            try:
                read_answer(s)
            except OSError:
                pass
        peak = status(proc.pid)
        for s in socks:
            s.close()
        wait_until(lambda: status(proc.pid)["Threads"] <= idle["Threads"], 60)
        time.sleep(0.5)
        after = status(proc.pid)
        return idle, peak, after
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=10000)
    parser.add_argument("-r", "--rounds", type=int, default=2)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    steal0, total0 = steal()
    results = {b: [] for b in args.binaries}
    print(f"{'binary':<40} {'idle MiB':>9} {'peak MiB':>9} {'after MiB':>10} "
          f"{'thr peak':>9} {'fds peak':>9} {'thr after':>9}")
    for _ in range(args.rounds):
        for binary in args.binaries:
            idle, peak, after = run(binary, args.n)
            results[binary].append((idle, peak, after))
            print(f"{binary[-40:]:<40} {idle['VmRSS'] / 1024:9.1f} {peak['VmHWM'] / 1024:9.1f} "
                  f"{after['VmRSS'] / 1024:10.1f} {peak['Threads']:9} {peak['fds']:9} "
                  f"{after['Threads']:9}")
    steal1, total1 = steal()
    if len(args.binaries) == 2:
        a, b = (results[x] for x in args.binaries)
        def mean(rows, i, key):
            return sum(r[i][key] for r in rows) / len(rows)
        for label, i, key in (("peak", 1, "VmHWM"), ("after", 2, "VmRSS"),
                              ("after - idle", None, None)):
            if i is None:
                ra = mean(a, 2, "VmRSS") - mean(a, 0, "VmRSS")
                rb = mean(b, 2, "VmRSS") - mean(b, 0, "VmRSS")
            else:
                ra, rb = mean(a, i, key), mean(b, i, key)
            print(f"B/A {label}: {rb / ra if ra else float('nan'):.3f} "
                  f"(A {ra / 1024:.1f} MiB, B {rb / 1024:.1f} MiB)")
    print(f"CPU steal over the runs: {100 * (steal1 - steal0) / max(1, total1 - total0):.1f}%")


if __name__ == "__main__":
    main()
