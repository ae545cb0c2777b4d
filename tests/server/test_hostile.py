"""Hostile and broken clients: request framing that could be read two ways, floods of
pipelined requests, clients that stall or vanish. Every case is bounded in size and time."""
import os
import socket
import subprocess
import time

import pytest

from harness import PROGRAM, Conn, free_port, get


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
