"""Hostile and broken clients: request framing that could be read two ways, floods of
pipelined requests, clients that stall or vanish. Every case is bounded in size and time."""
import socket
import time

import pytest

from harness import get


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
