"""Hostile and broken clients: request framing that could be read two ways, floods of
pipelined requests, clients that stall or vanish. Every case is bounded in size and time."""
import os
import socket
import subprocess
import time

import pytest

from harness import DIGITS, PROGRAM, ROOT, Conn, free_port, get, request


class Reachable:
    """Just enough of harness.Server for get(): a port on 127.0.0.1."""

    def __init__(self, port):
        self.host, self.port = "127.0.0.1", port

    def connect(self):
        return Conn(self.host, self.port)

    def wait_listening(self, process):
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                assert process.poll() is None and time.monotonic() < deadline
                time.sleep(0.05)


@pytest.mark.parametrize("coding", [
    b"gzip, chunked",
    b"chunked, gzip",
    b"identity",
    b"gzip",
])
def test_transfer_coding_other_than_chunked_is_refused(server, coding):
    # "0\r\n\r\n" must never be taken for the start of a second request.
    conn = server.connect()
    conn.send(b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding +
              b"\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
              b"0\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
    response = conn.read_response()
    assert response.status == 501
    assert response.header("Connection") == "close"
    assert response.body == b"501 Not Implemented: Unsupported transfer encoding"
    assert conn.closed()
    assert get(server, b"/ping").body == b"pong"
    server.wait_for(lambda: len(server.log_lines()) == 1, "the /ping log line")
    assert '"/ping"' in server.log_lines()[0]


def test_chunked_body_from_an_http10_client_closes_after_the_answer(server):
    conn = server.connect()
    conn.send(b"POST /api/v1/user/login HTTP/1.0\r\nConnection: keep-alive\r\n"
              b"Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              b"\r\n7\r\nusernam\r\n3\r\ne=a\r\n0\r\n\r\n")
    response = conn.read_response()
    assert response.status == 200
    assert response.body == b'{"username":"a"}'
    assert conn.closed()


def _vm_size_kib(server):
    with open(f"/proc/{server.process.pid}/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1])
    raise AssertionError("no VmSize")


def test_announced_body_length_alone_sets_no_memory_aside(start):
    server = start(mode="release")
    get(server, b"/ping")
    before = _vm_size_kib(server)
    conns = []
    try:
        for _ in range(40):
            conn = server.connect()
            conn.send(b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\n"
                      b"Content-Length: %d\r\n\r\nab" % (64 * 1024 * 1024))
            conns.append(conn)
        # Every connection has its thread (and its first body bytes) once a new one is served.
        assert get(server, b"/ping").body == b"pong"
        time.sleep(0.2)
        grown_mib = (_vm_size_kib(server) - before) / 1024
        # Threads and buffers take a few MiB each; 40 bodies of 64 MiB would take 2.5 GiB.
        assert grown_mib < 1024, grown_mib
    finally:
        for conn in conns:
            conn.close()
    assert get(server, b"/ping").body == b"pong"


def test_access_log_whose_reader_has_gone_does_not_stop_the_server(tmp_path):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k != "TALLYWISE_MODE"}
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    with open(tmp_path / "stderr", "wb") as err:
        process = subprocess.Popen([str(PROGRAM), f"127.0.0.1:{port}"], stdout=subprocess.PIPE,
                                   stderr=err, env=env)
    try:
        server = Reachable(port)
        server.wait_listening(process)
        process.stdout.close()  # the log's reader goes away
        for _ in range(3):
            assert get(server, b"/ping").body == b"pong"
        assert process.poll() is None
    finally:
        process.kill()
        process.wait()


def test_pipelined_flood_is_answered_in_order_while_the_client_reads_late(server):
    # More answers than the socket buffers hold: the server must wait for the reader, not
    # pile the answers up, and lose none of them.
    count = 3000
    conn = server.connect()
    conn.send(b"".join(b"GET /budget/%d HTTP/1.1\r\nHost: t\r\n\r\n" % i for i in range(count)))
    time.sleep(0.3)
    for i in range(count):
        assert conn.read_response().body == b"%d" % i
    conn.close()
    server.wait_for(lambda: len(server.log_lines()) == count, "one log line per request")


def test_stalled_partial_requests_hold_no_one_up(server):
    # Many clients each sending a request head one byte at a time, never finishing it.
    stalled = []
    try:
        for _ in range(100):
            conn = server.connect()
            conn.send(b"GET /ping HTTP/1.1\r\nHo")
            stalled.append(conn)
        for piece in (b"s", b"t", b":", b" t", b"\r\n"):
            for conn in stalled:
                conn.send(piece)
        assert get(server, b"/ping").body == b"pong"
        # Finishing one of them gets its answer; the rest are still there.
        stalled[0].send(b"\r\n")
        assert stalled[0].read_response().body == b"pong"
    finally:
        for conn in stalled:
            conn.close()
    assert get(server, b"/ping").body == b"pong"


def test_clients_vanishing_at_every_point_leave_the_server_serving(server):
    request = (b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n\r\nusername=a")
    for cut in range(0, len(request), 7):
        conn = server.connect()
        conn.send(request[:cut])
        # A reset rather than an orderly close, for half of them.
        if cut % 2:
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00"
                                 b"\x00\x00\x00\x00")
        conn.close()
    for _ in range(5):
        conn = server.connect()
        conn.send(b"GET /stream HTTP/1.1\r\nHost: t\r\n\r\n")
        conn.read_exact(1000)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00"
                             b"\x00\x00\x00\x00")
        conn.close()
    assert get(server, b"/ping").body == b"pong"
    server.wait_for(lambda: server.stderr().count("connection reset by peer") +
                    server.stderr().count("broken pipe") == 5, "five short reports")


def test_trailer_fields_of_a_chunked_body_are_not_headers(server):
    conn = server.connect()
    conn.send(b"GET /header HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
              b"1\r\nx\r\n0\r\nX-Probe: from-trailer\r\nHost: other\r\n\r\n"
              b"GET /header HTTP/1.1\r\nHost: t\r\nX-Probe: from-head\r\n\r\n")
    first = conn.read_response()
    assert (first.status, first.body) == (200, b"")
    assert conn.read_response().body == b"from-head"


def _login_post(body, content_type=b"application/x-www-form-urlencoded"):
    return (b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def _params(count):
    return b"".join(b";p%d=1" % i for i in range(count))


def _part(headers, content):
    return b"--XB\r\n" + headers + b"\r\n\r\n" + content + b"\r\n"


_NAMED = b"Content-Disposition: form-data; name=username"
_MULTIPART = b"multipart/form-data; boundary=XB"


# Each bound at its value (the field is read) and one past it (a malformed body: no fields,
# and the debug line naming the error).
@pytest.mark.parametrize("content_type,body,error", [
    (b"application/x-www-form-urlencoded" + _params(100), b"username=a", None),
    (b"application/x-www-form-urlencoded" + _params(101), b"username=a",
     "mime: too many media parameters"),
    (b"application/x-www-form-urlencoded", b"x&" * 9999 + b"username=a", None),
    (b"application/x-www-form-urlencoded", b"x&" * 10000 + b"username=a",
     "http: too many form fields"),
    (_MULTIPART, _part(_NAMED + _params(99), b"a") + b"--XB--", None),
    (_MULTIPART, _part(_NAMED + _params(100), b"a") + b"--XB--",
     "mime: too many media parameters"),
    (_MULTIPART, _part(_NAMED + b" " * (8192 - len(_NAMED)), b"a") + b"--XB--", None),
    (_MULTIPART, _part(_NAMED + b" " * (8193 - len(_NAMED)), b"a") + b"--XB--",
     "multipart: message too large"),
    (_MULTIPART, _part(_NAMED + b"\r\nX: 1" * 99, b"a") + b"--XB--", None),
    (_MULTIPART, _part(_NAMED + b"\r\nX: 1" * 100, b"a") + b"--XB--",
     "multipart: message too large"),
], ids=["type-params-at-cap", "type-params-past-cap", "fields-at-cap", "fields-past-cap",
        "disposition-params-at-cap", "disposition-params-past-cap", "header-line-at-cap",
        "header-line-past-cap", "header-lines-at-cap", "header-lines-past-cap"])
def test_form_past_a_cap_is_a_malformed_body(server, content_type, body, error):
    response = request(server, _login_post(body, content_type))
    assert response.status == 200
    if error is None:
        assert response.body == b'{"username":"a"}'
        return
    assert response.body == b"{}"
    server.wait_for(lambda: server.log_lines(), "the log line")
    assert f"[tallywise-debug] error on parse multipart form array: {error}\n" in server.stdout()


def _vm_rss_kib(server):
    with open(f"/proc/{server.process.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# Requests that need large storage while they are handled: decoded form bytes (10 MiB) and
# many header fields.
_LARGE_REQUESTS = {
    "form-storage": _login_post(b"x=" + b"+" * (10 * 1024 * 1024 - 2)),
    "header-fields": b"GET /ping HTTP/1.1\r\nHost: t\r\n" + b"X: 1\r\n" * 150000 + b"\r\n",
}


# What memory a connection keeps is decided by the allocator, so these figures are taken from
# the release build (which scripts/test.sh builds too) when there is one. The sanitizer build's
# allocator has its own rules; its quarantine, which keeps freed blocks resident on purpose, is
# turned off.
RELEASE_PROGRAM = ROOT / "build" / "release" / "server" / "tallywise-server-test"


def _release_mode_server(start):
    server = start(mode="release", env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"},
                   program=RELEASE_PROGRAM if RELEASE_PROGRAM.exists() else None)
    assert get(server, b"/ping").body == b"pong"
    return server


@pytest.mark.parametrize("kind", list(_LARGE_REQUESTS))
def test_connection_gives_large_request_memory_back_before_the_next(start, kind):
    server = _release_mode_server(start)
    before = _vm_rss_kib(server)
    conns = []
    try:
        for _ in range(8):
            conn = server.connect()
            conn.send(_LARGE_REQUESTS[kind])
            assert conn.read_response().status == 200
            conns.append(conn)
        # Each connection is now waiting for its next request; an answer on each shows that.
        for conn in conns:
            conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
            assert conn.read_response().body == b"pong"
        held_mib = (_vm_rss_kib(server) - before) / 1024
        # Eight idle connections with their threads and ordinary buffers hold a few MiB.
        assert held_mib < 16, held_mib
    finally:
        for conn in conns:
            conn.close()


def test_range_flood_is_answered_whole_and_holds_nothing_while_unread(start):
    server = _release_mode_server(start)
    # 60,000 one-byte ranges in order: as a multipart answer several MiB of part headers.
    flood = (b"GET /static/digits.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=" +
             b",".join(b"%d-%d" % (i, i) for i in range(0, 120000, 2)) + b"\r\n\r\n")
    before = _vm_rss_kib(server)
    conns = []
    try:
        for _ in range(8):
            conn = server.connect()
            conn.send(flood)
            head = conn.read_response(head=True)  # the body stays unread
            assert head.status == 200
            assert head.header("Content-Length") == str(len(DIGITS))
            conns.append(conn)
        held_mib = (_vm_rss_kib(server) - before) / 1024
        # What each connection holds is its request head (under 1 MiB, read twice over).
        assert held_mib < 32, held_mib
    finally:
        for conn in conns:
            conn.close()
    assert get(server, b"/ping").body == b"pong"
