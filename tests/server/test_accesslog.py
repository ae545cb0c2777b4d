"""The access log: the line's layout, the client address, quoting, no colours in a file."""
import re
import socket

import pytest

from harness import get

LINE = re.compile(r'^\[tallywise\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| (\d{3}) \| '
                  r'([ 0-9.µmnsh]{13}) \| ([ 0-9a-f.:]{15,}) \| (\S+) *"(.*)"$')


def only_line(server):
    server.wait_for(lambda: server.log_lines(), "a log line")
    lines = server.log_lines()
    assert len(lines) == 1
    return lines[0]


def test_line_layout_with_query(start):
    server = start(env={"TERM": "xterm-256color"})  # a terminal type, but stdout is a file
    get(server, b"/query?a=1")
    line = only_line(server)
    match = LINE.match(line)
    assert match, line
    assert match.group(1) == "200"
    assert match.group(3) == "      127.0.0.1"
    assert line.endswith('| GET      "/query?a=1"')
    assert re.fullmatch(r" *\d+(\.\d+)?(ns|µs|ms|s)", match.group(2))
    assert "\x1b" not in server.stdout()


def test_path_is_quoted_with_escapes(server):
    get(server, b"/budget/a%22b%5Cc%0Ad%C3%A9")
    assert only_line(server).endswith(r'"/budget/a\"b\\c\nd' + 'é"')


@pytest.mark.parametrize("headers,client", [
    (b"X-Forwarded-For: 10.1.2.3, 10.0.0.1\r\n", "10.1.2.3"),
    (b"X-Forwarded-For: 10.1.2.3,not-an-ip\r\n", "127.0.0.1"),
    (b"X-Forwarded-For: bogus\r\nX-Real-IP: 10.9.9.9\r\n", "10.9.9.9"),
    (b"X-Real-IP: 2001:db8::1\r\n", "2001:db8::1"),
    (b"", "127.0.0.1"),
], ids=["first-of-list", "word-in-list", "real-ip-fallback", "ipv6-item", "none"])
def test_client_address_from_forwarding_headers(server, headers, client):
    get(server, b"/ping", headers)
    assert LINE.match(only_line(server)).group(3).strip() == client


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback here")
def test_ipv6_peer_is_not_trusted_as_a_proxy(start):
    server = start(host="::1")
    get(server, b"/ping", b"X-Forwarded-For: 10.1.2.3\r\n")
    assert LINE.match(only_line(server)).group(3).strip() == "::1"


def test_error_lines_follow_their_request(server):
    get(server, b"/abort")
    get(server, b"/ping")
    server.wait_for(lambda: len(server.log_lines()) == 2, "two lines")
    lines = server.stdout().splitlines()
    at = next(i for i, line in enumerate(lines) if '"/abort"' in line)
    assert "| 401 |" in lines[at]
    assert lines[at + 1] == "Error #01: budget not found"
    assert '"/ping"' in lines[at + 2]
