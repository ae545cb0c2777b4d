"""Connections against the descriptor limit, and the memory that connections leave behind.

Both are judged by the server's own figures in /proc (limits, descriptors, threads, VmRSS).
"""
import re
import resource

import pytest

from harness import RELEASE_PROGRAM, get

RESERVED = 64  # descriptors the server keeps for everything but client connections


def proc_status(server):
    figures = {}
    with open(f"/proc/{server.process.pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "Threads"):
                figures[name] = int(value.split()[0])
    return figures


def open_files_limits(server):
    with open(f"/proc/{server.process.pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files limit")


def descriptors(server):
    import os
    return len(os.listdir(f"/proc/{server.process.pid}/fd"))


def limit_open_files(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_served(server, count):
    """`count` connections, each with one request answered, so that each has its thread."""
    conns = []
    for _ in range(count):
        conn = server.connect()
        conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
        conns.append(conn)
    for conn in conns:
        assert conn.read_response().body == b"pong"
    return conns


def test_connections_past_the_descriptor_cap_are_refused_and_the_held_ones_go_on(start):
    hard = 128
    server = start(mode="release", preexec_fn=limit_open_files(40, hard))
    # The soft limit is raised to the hard one at start.
    assert open_files_limits(server) == (hard, hard)
    # Idle, the program runs its accepting thread alone; the harness's start-up probe must have
    # ended, or it would hold a slot.
    idle_threads = 1
    server.wait_for(lambda: proc_status(server)["Threads"] == idle_threads,
                    "the start-up probe's connection to end")
    cap = hard - RESERVED
    held = open_served(server, cap)
    try:
        assert proc_status(server)["Threads"] == idle_threads + cap
        # Just past the cap: answered 503 and closed at once, without a request being read.
        over = server.connect()
        response = over.read_response()
        assert (response.status, response.header("Connection")) == (503, "close")
        assert over.closed()
        assert descriptors(server) <= hard
        # Logged like any answer: no request was read, so no method or path, the peer's address,
        # and why.
        server.wait_for(lambda: any(" 503 " in line for line in server.log_lines()),
                        "the refusal's log line")
        lines = server.stdout().splitlines()
        refused = next(i for i, line in enumerate(lines) if " 503 " in line)
        assert re.fullmatch(r"\[tallywise\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 503 \| +\S+ \| "
                            r" +127\.0\.0\.1 \| {10}\"\"", lines[refused]), lines[refused]
        assert lines[refused + 1] == (f"Error #01: connection refused: the server holds {cap} "
                                      f"connections, its most at once")
        # The held connections are served on.
        for conn in held:
            conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
            assert conn.read_response().body == b"pong"
        # A slot given back is taken by the next connection.
        held.pop().close()
        server.wait_for(lambda: proc_status(server)["Threads"] == idle_threads + cap - 1,
                        "the closed connection's thread to end")
        assert get(server, b"/ping").body == b"pong"
    finally:
        for conn in held:
            conn.close()


@pytest.mark.skipif(not RELEASE_PROGRAM.exists(), reason="needs the release build")
def test_memory_of_ended_connections_is_given_back(start):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = min(2000, hard - 200)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        server = start(mode="release", program=RELEASE_PROGRAM)
        assert get(server, b"/ping").body == b"pong"
        server.wait_for(lambda: proc_status(server)["Threads"] == 1, "the probes to end")
        idle = proc_status(server)
        conns = open_served(server, count)
        peak = proc_status(server)
        assert peak["Threads"] == idle["Threads"] + count
        for conn in conns:
            conn.close()
        server.wait_for(lambda: proc_status(server)["Threads"] == idle["Threads"],
                        "every connection thread to end", timeout=60)
        after = proc_status(server)
        grown_kib = after["VmRSS"] - idle["VmRSS"]
        # Held, the connections take tens of MiB; ended, they leave a small part of it behind
        # (the whole of it stayed in the heap before the heaps were trimmed).
        held_kib = peak["VmRSS"] - idle["VmRSS"]
        assert held_kib > 16 * 1024, peak
        assert grown_kib < held_kib / 4, (idle, peak, after)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
