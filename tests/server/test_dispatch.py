"""Dispatch and the request context: redirects, the unknown-path answer, cookies, rendering."""
import pytest

from harness import get, request


@pytest.mark.parametrize("method,target,headers,code,location", [
    (b"GET", b"/dashboard/", b"", 301, "/dashboard"),
    (b"GET", b"/static", b"", 301, "/static/"),
    (b"GET", b"/budget/x/?q=1&r", b"", 301, "/budget/x?q=1&r"),
    (b"POST", b"/api/v1/user/login/", b"", 307, "/api/v1/user/login"),
    (b"HEAD", b"/redirect/", b"", 307, "/redirect"),
    (b"GET", b"/dashboard/", b"X-Forwarded-Prefix: /app\r\n", 301, "/app/dashboard"),
    (b"GET", b"/dashboard/", b"X-Forwarded-Prefix: /a<b>/./c\r\n", 301, "/ab/c/dashboard"),
    # A prefix must never turn the target into another host ("//evil.com/...").
    (b"GET", b"/dashboard/", b"X-Forwarded-Prefix: //evil.com\r\n", 301, "/evilcom/dashboard"),
    (b"GET", b"/dashboard/", b"X-Forwarded-Prefix: /\r\n", 301, "/dashboard"),
], ids=["get", "add-slash", "query-kept", "post-307", "head-307", "prefix", "prefix-cleaned",
        "prefix-no-host", "prefix-root"])
def test_trailing_slash_redirect(server, method, target, headers, code, location):
    response = get(server, target, headers, method=method)
    assert response.status == code
    assert response.header("Location") == location
    if method == b"GET":
        assert response.header("Content-Type") == "text/html; charset=utf-8"
        reason = "Moved Permanently" if code == 301 else "Temporary Redirect"
        link = location.replace("&", "&amp;")
        assert response.body == f'<a href="{link}">{reason}</a>.\n\n'.encode()
    elif method == b"HEAD":
        assert response.header("Content-Type") == "text/html; charset=utf-8"
    else:
        assert response.header("Content-Type") is None
        assert response.header("Content-Length") == "0"
    server.wait_for(lambda: "redirecting request" in server.stdout(), "the debug line")
    assert (f"[tallywise-debug] redirecting request {code}: " in server.stdout())
    # Redirects do not run the chain, so they are not logged.
    assert server.log_lines() == []


def test_redirect_debug_line_names_path_and_target(server):
    get(server, b"/budget/x/?q=1")
    server.wait_for(lambda: "redirecting" in server.stdout(), "the debug line")
    assert "[tallywise-debug] redirecting request 301: /budget/x --> /budget/x?q=1\n" in \
        server.stdout()


@pytest.mark.parametrize("method,target", [
    (b"GET", b"/nothing"), (b"POST", b"/dashboard"), (b"GET", b"/budget/"),
    (b"GET", b"/api/v1/budget/new"), (b"DELETE", b"/ping"),
])
def test_unknown_path_answers_404_never_405(server, method, target):
    response = get(server, target, method=method)
    assert response.status == 404
    assert response.header("Content-Type") == "text/plain"
    assert response.body == b"404 page not found"
    server.wait_for(lambda: server.log_lines(), "the log line")
    assert "| 404 |" in server.log_lines()[0]


def test_head_of_a_get_route_is_unknown(server):
    response = get(server, b"/ping", method=b"HEAD")
    assert response.status == 404
    assert response.header("Content-Length") == "18"


def test_routed_redirect_of_a_handler(server):
    response = get(server, b"/api/v1/user/login")
    assert response.status == 308
    assert response.header("Location") == "/login"
    assert response.body == b'<a href="/login">Permanent Redirect</a>.\n\n'
    cleaned = get(server, b"/redirect?k=v")
    assert cleaned.header("Location") == "/b/c/?k=v"
    post = get(server, b"/redirect", b"Content-Length: 0\r\n", method=b"POST")
    assert post.status == 307 and post.header("Content-Type") is None and post.body == b""


def test_abort_with_error_logs_the_error_and_sends_nothing(server):
    response = get(server, b"/abort")
    assert response.status == 401
    assert response.body == b""
    assert response.header("Content-Type") is None
    server.wait_for(lambda: "Error #01" in server.stdout(), "the error line")
    lines = server.stdout().splitlines()
    at = next(i for i, line in enumerate(lines) if '"/abort"' in line)
    assert lines[at + 1] == "Error #01: budget not found"


@pytest.mark.parametrize("cookie,body", [
    (b"authentication=a%20b", b"a b"),
    (b"other=1; authentication=\"quoted\"", b"quoted"),
    (b"authentication=%zz", b""),
    (b"authentication=bad\\value; authentication=good", b"good"),
])
def test_cookie_is_read_and_unescaped(server, cookie, body):
    response = get(server, b"/cookie", b"Cookie: " + cookie + b"\r\n")
    assert response.status == 200
    assert response.body == body


def test_missing_cookie_is_an_error(server):
    assert get(server, b"/cookie", b"Cookie: other=1\r\n").status == 401
    server.wait_for(lambda: "Error #01" in server.stdout(), "the error line")
    assert "Error #01: http: named cookie not present" in server.stdout()


def test_each_set_cookie_call_adds_a_header(server):
    response = get(server, b"/setcookie")
    assert response.all("Set-Cookie") == [
        "authentication=a+b; Path=/; Max-Age=259200; HttpOnly",
        "authentication=; Path=/; Max-Age=0",
    ]


def test_header_value_with_line_break_is_refused(server):
    response = get(server, b"/badheader")
    assert response.header("X-Injected") is None
    assert response.all("Set-Cookie") == []
    assert response.body == b"ok"


def test_json_is_compact_with_its_type(server):
    response = get(server, b"/json")
    assert response.header("Content-Type") == "application/json; charset=utf-8"
    assert response.body == b'{"token":"a.b.c"}'


def test_template_renders_into_the_answer(server):
    response = get(server, b"/html")
    assert response.header("Content-Type") == "text/html; charset=utf-8"
    assert response.body == b"<p>page</p>"


def test_unknown_template_is_a_500_keeping_the_html_type(server):
    response = get(server, b"/html-missing")
    assert response.status == 500
    assert response.body == b""
    assert response.header("Content-Type") == "text/html; charset=utf-8"


def test_context_is_reset_between_requests_of_a_connection(server):
    conn = server.connect()
    conn.send(b"GET /cookie HTTP/1.1\r\nHost: t\r\nCookie: authentication=first\r\n"
              b"X-Probe: first\r\n\r\n"
              b"GET /cookie HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /header HTTP/1.1\r\nHost: t\r\n\r\n"
              b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\n"
              b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n"
              b"username=a"
              b"POST /api/v1/user/login HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"
              b"GET /setcookie HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
    first = conn.read_response()
    assert first.body == b"first"
    second = conn.read_response()
    assert second.status == 401 and second.body == b""
    assert conn.read_response().body == b""
    assert conn.read_response().body == b'{"username":"a"}'
    assert conn.read_response().body == b"{}"
    assert len(conn.read_response().all("Set-Cookie")) == 2
    last = conn.read_response()
    assert last.all("Set-Cookie") == [] and last.status == 200
