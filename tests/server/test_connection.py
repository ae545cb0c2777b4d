"""The connection layer: keep-alive, pipelining, bodies, HEAD, malformed requests, limits."""
import socket

import pytest

from harness import get, request


def test_pipelined_requests_are_answered_in_order_on_one_connection(server):
    conn = server.connect()
    conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /budget/01H HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n")
    bodies = [conn.read_response().body for _ in range(3)]
    assert bodies == [b"pong", b"01H", b"404 page not found"]
    # ... and the connection stays open for the next one.
    conn.send(b"GET /dashboard HTTP/1.1\r\nHost: t\r\n\r\n")
    assert conn.read_response().body == b"dashboard"
    conn.close()


def test_complete_answer_byte_for_byte(server):
    response = get(server, b"/ping")
    assert response.head_without_date() == (
        b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: text/plain; charset=utf-8\r\n"
        b"Date: *\r\n"
        b"Content-Length: 4\r\n\r\n")
    assert response.body == b"pong"
    assert response.header("Date").endswith(" GMT")


def test_handler_writing_nothing_answers_200_with_empty_body(server):
    response = get(server, b"/empty")
    assert response.status == 200
    assert response.header("Content-Length") == "0"
    assert response.header("Content-Type") is None
    assert response.body == b""


@pytest.mark.parametrize("size,chunked", [(4096, False), (4097, True), (100000, True)])
def test_body_over_the_buffer_is_streamed_chunked(server, size, chunked):
    response = get(server, b"/big?size=%d" % size)
    assert response.body == b"x" * size
    assert (response.header("Transfer-Encoding") == "chunked") == chunked
    assert (response.header("Content-Length") is None) == chunked


def test_connection_close_is_honoured(server):
    conn = server.connect()
    conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    response = conn.read_response()
    assert response.header("Connection") == "close"
    assert conn.closed()


def test_http10_closes_unless_kept_alive(server):
    conn = server.connect()
    conn.send(b"GET /ping HTTP/1.0\r\n\r\n")
    response = conn.read_response()
    assert response.status_line == "HTTP/1.0 200 OK"
    assert response.body == b"pong"
    assert conn.closed()

    conn = server.connect()
    conn.send(b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    response = conn.read_response()
    assert response.header("Connection") == "keep-alive"
    conn.send(b"GET /dashboard HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    assert conn.read_response().body == b"dashboard"


def test_http10_streamed_answer_ends_with_the_connection(server):
    conn = server.connect()
    conn.send(b"GET /big?size=10000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    response = conn.read_response()
    assert response.header("Transfer-Encoding") is None
    assert response.body == b"x" * 10000


def test_expect_continue_is_answered_before_the_body(server):
    body = b"username=ada&password=pw"
    conn = server.connect()
    conn.send(b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
              b"Content-Type: application/x-www-form-urlencoded\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body))
    assert conn.read_line() == b"HTTP/1.1 100 Continue"
    assert conn.read_line() == b""
    conn.send(body)
    response = conn.read_response()
    assert response.body == b'{"username":"ada","password":"pw"}'


def test_chunked_request_body(server):
    response = request(server,
                       b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\n"
                       b"Content-Type: application/x-www-form-urlencoded\r\n"
                       b"Transfer-Encoding: chunked\r\n\r\n"
                       b"9\r\nusername=\r\n3;ext=1\r\nada\r\n0\r\nTrailer-Field: x\r\n\r\n")
    assert response.body == b'{"username":"ada"}'


def test_form_fields_come_from_the_body_only(server):
    response = request(server,
                       b"POST /api/v1/user/login?username=query&password=query HTTP/1.1\r\n"
                       b"Host: t\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8"
                       b"\r\nContent-Length: 12\r\n\r\nusername=a&u")
    assert response.body == b'{"username":"a"}'


def test_head_has_headers_and_no_body(server):
    conn = server.connect()
    conn.send(b"HEAD /static/robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
    head = conn.read_response(head=True)
    assert head.status == 200
    assert head.header("Content-Length") == "37"
    # Had the HEAD answer carried a body, it would stand in front of the next answer.
    assert conn.read_response().body == b"pong"


@pytest.mark.parametrize("raw,detail", [
    (b"NOT HTTP AT ALL\r\n\r\n", b""),
    (b"GET /ping HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", b""),
    (b"GET /ping HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", b""),
    (b"GET /ping HTTP/1.1\r\n\r\n", b": missing required Host header"),
    (b"GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b": too many Host headers"),
    (b"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", b""),
    (b"GET ping HTTP/1.1\r\nHost: t\r\n\r\n", b""),
    (b"GET /header HTTP/1.1\r\nHost: t\r\nX-Probe: a\r\n b\r\n\r\n", b""),
    (b"GET /header HTTP/1.1\r\nHost: t\r\nX-Probe: a\r\n\tb\r\n\r\n", b""),
    (b"GET /header HTTP/1.1\r\nX-Probe:\r\n b\r\nHost: t\r\n\r\n", b""),
    (b"GET /header HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n 5\r\n\r\nhello", b""),
    (b"GET /header HTTP/1.1\r\n Host: t\r\n\r\n", b""),
], ids=["garbage", "header-without-colon", "two-lengths", "no-host", "two-hosts",
        "bad-escape", "relative-target", "folded-header", "folded-with-tab",
        "folded-empty-value", "folded-length", "blank-before-first-field"])
def test_invalid_request_gets_400_and_the_connection_closes(server, raw, detail):
    conn = server.connect()
    conn.send(raw)
    response = conn.read_response()
    assert response.status == 400
    assert response.header("Connection") == "close"
    assert response.body == b"400 Bad Request" + detail
    assert conn.closed()
    # Never logged: the request did not reach the routes.
    get(server, b"/ping")
    server.wait_for(lambda: len(server.log_lines()) == 1, "the /ping log line")
    assert '"/ping"' in server.log_lines()[0]


def test_blanks_inside_a_header_value_are_no_folding(server):
    response = get(server, b"/header", b"X-Probe: a \t b\t\r\nX-Other:  c\r\n")
    assert response.status == 200
    assert response.body == b"a \t b"


def test_header_over_the_limit_gets_431(server):
    conn = server.connect()
    conn.send(b"GET /ping HTTP/1.1\r\nHost: t\r\n")
    filler = b"X-Filler: " + b"a" * 1000 + b"\r\n"
    try:
        for _ in range(1100):  # 1.1 MB of header fields
            conn.send(filler)
    except (BrokenPipeError, ConnectionResetError):
        pass
    response = conn.read_response()
    assert response.status == 431
    assert response.header("Connection") == "close"


def test_header_under_the_limit_is_served(server):
    filler = b"X-Filler: " + b"a" * 1000 + b"\r\n"
    response = get(server, b"/ping", filler * 900)
    assert response.body == b"pong"


def test_body_over_the_limit_gets_413(server):
    conn = server.connect()
    conn.send(b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\n"
              b"Content-Length: %d\r\n\r\n" % (64 * 1024 * 1024 + 1))
    response = conn.read_response()
    assert response.status == 413
    assert conn.closed()


def test_client_closing_mid_request_leaves_the_server_serving(server):
    conn = server.connect()
    conn.send(b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nab")
    conn.close()
    assert get(server, b"/ping").body == b"pong"


def test_many_connections_at_once(server):
    conns = [server.connect() for _ in range(50)]
    for i, conn in enumerate(conns):
        conn.send(b"GET /budget/%d HTTP/1.1\r\nHost: t\r\n\r\n" % i)
    for i, conn in enumerate(conns):
        assert conn.read_response().body == b"%d" % i
        conn.close()
