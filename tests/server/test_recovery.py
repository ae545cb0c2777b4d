"""The recovery step: failed handlers, answers cut off mid-way, clients that go away."""
import socket
import time

import pytest

SECRET_HEADERS = (b"Authorization: Bearer secret-credential\r\n"
                  b"Cookie: authentication=secret-session-token\r\n")


@pytest.mark.parametrize("mode", ["debug", "release"])
def test_throwing_handler_gets_500_and_a_report(start, mode):
    server = start(mode=mode)
    conn = server.connect()
    conn.send(b"GET /throw?x=1 HTTP/1.1\r\nHost: t\r\nX-Probe: visible\r\n" + SECRET_HEADERS +
              b"\r\n")
    response = conn.read_response()
    assert response.status == 500
    assert response.body == b""  # the half page written before the failure is dropped
    assert response.header("Content-Type") == "text/html; charset=utf-8"
    # The connection survives a failed handler.
    conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
    assert conn.read_response().body == b"pong"

    server.wait_for(lambda: "boom" in server.stderr(), "the report")
    report = server.stderr()
    assert report.startswith("\n\n\x1b[31m")
    assert "[Recovery] " in report and " panic recovered:\n" in report
    assert "boom: the handler failed\n" in report
    assert report.endswith("\x1b[0m\n")
    assert "secret" not in report
    if mode == "debug":
        assert "GET /throw?x=1 HTTP/1.1\r\nHost: t\r\n" in report
        assert "Authorization: *\r\n" in report and "Cookie: *\r\n" in report
        assert "X-Probe: visible\r\n" in report
    else:
        assert "GET /throw" not in report and "X-Probe" not in report
    server.wait_for(lambda: len(server.log_lines()) == 2, "two log lines")
    assert "| 500 |" in server.log_lines()[0]


def test_failure_after_a_large_write_cuts_the_answer_off(server):
    conn = server.connect()
    conn.send(b"GET /throw-late?size=20000 HTTP/1.1\r\nHost: t\r\n\r\n")
    raw = conn.read_to_end()  # the server closes the connection
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Transfer-Encoding: chunked" in head
    assert b"x" * 4000 in body
    # No last chunk: the client can tell the page is incomplete.
    assert not body.endswith(b"0\r\n\r\n")
    server.wait_for(lambda: server.log_lines(), "the log line")
    assert "| 500 |" in server.log_lines()[0]
    assert ("[tallywise-debug] [WARNING] Headers were already written. Wanted to override "
            "status code 200 with 500\n") in server.stdout()
    assert "boom after writing" in server.stderr()


def test_release_mode_has_no_warning_line(start):
    server = start(mode="release")
    conn = server.connect()
    conn.send(b"GET /throw-late?size=20000 HTTP/1.1\r\nHost: t\r\n\r\n")
    conn.read_to_end()
    server.wait_for(lambda: server.log_lines(), "the log line")
    assert "WARNING" not in server.stdout()


def test_client_gone_mid_answer_gets_the_short_report(server):
    conn = server.connect()
    conn.send(b"GET /stream HTTP/1.1\r\nHost: t\r\nAuthorization: secret-credential\r\n\r\n")
    conn.sock.recv(65536)
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()  # resets the connection while the server is still writing

    server.wait_for(lambda: "Error #01" in server.stdout(), "the error line", timeout=30)
    report = server.stderr()
    assert ("write: broken pipe" in report) or ("write: connection reset by peer" in report)
    assert "[Recovery]" not in report and "panic recovered" not in report
    assert "GET /stream HTTP/1.1\r\n" in report and "Authorization: *\r\n" in report
    assert "secret" not in report
    lines = server.stdout().splitlines()
    at = next(i for i, line in enumerate(lines) if '"/stream"' in line)
    assert "| 200 |" in lines[at]  # no status is set for a client that has gone
    assert lines[at + 1].startswith(f"Error #01: write tcp 127.0.0.1:{server.port}->127.0.0.1:")
    # The server goes on serving others.
    from harness import get
    assert get(server, b"/ping").body == b"pong"
