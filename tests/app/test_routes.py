"""The route table, the framework's answers and the operator output of the real binary."""
import re
import socket
import subprocess

import pytest

from apptesting import BINARY, PORT, base_env, get, raw_request, parse_response

ROUTES = [
    ("GET", "/static/*filepath"), ("HEAD", "/static/*filepath"), ("GET", "/"),
    ("GET", "/login"), ("GET", "/register"), ("GET", "/dashboard"),
    ("GET", "/budget/:budgetid"), ("GET", "/budgets/:budgetid"),
    ("GET", "/budgets/:budgetid/activity"), ("POST", "/budgets/:budgetid/name"), ("POST", "/budgets/:budgetid/members/:userid/role"),
    ("POST", "/budgets/:budgetid/members/:userid/remove"), ("POST", "/budgets/:budgetid/leave"),
    ("POST", "/budgets/:budgetid/delete"), ("POST", "/budgets/:budgetid/invites"),
    ("GET", "/budgets/:budgetid/invite-link"),
    ("POST", "/budgets/:budgetid/invites/:inviteid/revoke"), ("GET", "/invites/:token"),
    ("POST", "/invites/:token/accept"), ("POST", "/invites/:token/login"),
    ("POST", "/invites/:token/register"), ("GET", "/account"), ("POST", "/account/name"),
    ("POST", "/account/password"), ("POST", "/account/signout"), ("POST", "/account/delete"),
    ("GET", "/api/v1/user/logout"), ("GET", "/api/v1/user/login"),
    ("POST", "/api/v1/user/login"), ("POST", "/api/v1/user/register"),
    ("POST", "/api/v1/budget/new"), ("GET", "/healthz"),
    ("GET", "/vendor/*filepath"), ("HEAD", "/vendor/*filepath"),
]

NOT_FOUND = b"404 page not found"


@pytest.fixture
def nodb(make_server):
    """The binary with a database address where nothing listens."""
    return make_server(TALLYWISE_DB_HOST="127.0.0.1:1")


def test_start_page(nodb):
    status, headers, body = get("/")
    assert status == 200
    assert headers["content-type"] == ["text/html; charset=utf-8"]
    assert "Willkommen bei Tallywise, der neuen App für's Budget!" in body.decode()


@pytest.mark.parametrize("method,path", [
    ("HEAD", "/"), ("POST", "/login"), ("GET", "/api/v1/budget/new"), ("GET", "/nothing"),
    ("OPTIONS", "/dashboard"), ("PUT", "/api/v1/user/login"), ("GET", "/budget/"),
    ("DELETE", "/"), ("GET", "/robots.txt"), ("HEAD", "/dashboard/"),
])
def test_unknown_paths_answer_404(nodb, method, path):
    status, headers, body = get(path, method=method)
    assert status == 404
    assert headers["content-type"] == ["text/plain"]
    if method != "HEAD":
        assert body == NOT_FOUND
        assert headers["content-length"] == ["18"]
    line = nodb.log_lines()[-1]
    assert '| 404 |' in line and f'"{path}"' in line


def test_login_get_is_a_permanent_redirect(nodb):
    status, headers, body = get("/api/v1/user/login")
    assert status == 308
    assert headers["location"] == ["/login"]
    assert headers["content-type"] == ["text/html; charset=utf-8"]
    assert body == b'<a href="/login">Permanent Redirect</a>.\n\n'


@pytest.mark.parametrize("method,path,extra,status,location", [
    ("GET", "/dashboard/", [], 301, "/dashboard"),
    ("GET", "/dashboard/?a=1&b", [], 301, "/dashboard?a=1&b"),
    ("POST", "/api/v1/user/login/", [], 307, "/api/v1/user/login"),
    ("HEAD", "/static", [], 307, "/static/"),
    ("POST", "/api/v1/budget/new/?x=1", [], 307, "/api/v1/budget/new?x=1"),
    ("GET", "/static", [], 301, "/static/"),
    ("GET", "/budget/x/", [], 301, "/budget/x"),
    ("GET", "/dashboard/", [("X-Forwarded-Prefix", "/app")], 301, "/app/dashboard"),
    ("GET", "/login/", [("X-Forwarded-Prefix", "/a$b//c/")], 301, "/ab/c/login"),
])
def test_trailing_slash_redirects_are_not_logged(nodb, method, path, extra, status, location):
    got, headers, body = get(path, method=method, headers=extra)
    assert got == status
    assert headers["location"] == [location]
    if method == "GET":
        assert headers["content-type"] == ["text/html; charset=utf-8"]
        reason = "Moved Permanently" if status == 301 else "Temporary Redirect"
        assert body == f'<a href="{location.replace("&", "&amp;")}">{reason}</a>.\n\n'.encode()
    elif method == "HEAD":
        assert headers["content-type"] == ["text/html; charset=utf-8"]
        assert body == b""
    else:
        assert "content-type" not in headers and body == b""
    assert nodb.log_lines() == []


def test_release_mode_prints_only_access_log(nodb):
    get("/")
    get("/nothing")
    out = nodb.stdout().splitlines()
    assert len(out) == 2 and all(line.startswith("[tallywise] ") for line in out)
    assert "\x1b" not in nodb.stdout()


def test_debug_mode_start_up_lines(make_server):
    server = make_server(TALLYWISE_MODE="", TALLYWISE_DB_HOST="127.0.0.1:1")
    get("/nothing")
    lines = server.stdout().splitlines()
    debug = [line for line in lines if line.startswith("[tallywise-debug] ")]
    assert debug[0] == ("[tallywise-debug] [WARNING] Creating an Engine instance with the Logger "
                        "and Recovery middleware already attached.")
    assert lines[1] == ""
    assert debug[1].startswith("[tallywise-debug] [WARNING] ")
    assert '"debug"' in debug[1] and '"release"' in debug[1]
    route_lines = [line for line in debug if "-->" in line]
    assert len(route_lines) == len(ROUTES)
    for line, (method, path) in zip(route_lines, ROUTES):
        rest = line[len("[tallywise-debug] "):]
        assert rest[:6] == method.ljust(6) and rest[6] == " "
        width = max(25, len(path))  # longer paths push the arrow on
        assert rest[7:7 + width] == path.ljust(25)
        assert re.fullmatch(r" --> \S+ \(3 handlers\)", rest[7 + width:]), line
    assert debug[-1] == "[tallywise-debug] Listening and serving HTTP on :1323"
    assert lines.index(debug[-1]) > lines.index(route_lines[-1])


@pytest.mark.parametrize("mode", ["Release", "prod", "DEBUG"])
def test_unknown_mode_ends_with_status_2(mode):
    proc = subprocess.run([str(BINARY)], env=base_env(TALLYWISE_MODE=mode),
                          capture_output=True, timeout=20)
    assert proc.returncode == 2
    assert mode in proc.stderr.decode()
    assert "(available mode: debug release test)" in proc.stderr.decode()
    assert proc.stdout == b""


@pytest.mark.parametrize("key, wanted", [
    (None, "TALLYWISE_TOKEN_KEY is not set or empty"),
    ("k" * 31, "TALLYWISE_TOKEN_KEY is 31 bytes long; HS256 needs a key of at least 32 bytes"),
], ids=["missing", "one byte short"])
def test_missing_or_short_token_key_panics(key, wanted):
    env = base_env()
    del env["TALLYWISE_TOKEN_KEY"]
    if key is not None:
        env["TALLYWISE_TOKEN_KEY"] = key
    proc = subprocess.run([str(BINARY)], env=env, capture_output=True, timeout=20)
    assert proc.returncode == 2
    assert proc.stderr.decode().startswith("panic: ")
    assert wanted in proc.stderr.decode()


@pytest.mark.parametrize("mode", ["debug", "release", "test"])
def test_taken_port_is_reported_and_ends_with_status_1(mode):
    # Whatever holds the port, the program must not look as if it served: a supervisor restarts
    # a process that failed, and a check of the port would reach the other program.
    with socket.socket() as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", PORT))
        blocker.listen()
        proc = subprocess.run([str(BINARY)], env=base_env(TALLYWISE_MODE=mode),
                              capture_output=True, timeout=20)
    assert proc.returncode == 1
    tag = "[tallywise-debug] " if mode == "debug" else ""
    assert proc.stderr.decode() == (f"{tag}[ERROR] listen tcp :1323: bind: address already in "
                                    f"use\n")
    if mode != "debug":
        assert proc.stdout == b""


def test_arguments_are_ignored_and_unreachable_database_does_not_delay(make_server):
    make_server(args=["--port", "8080", "-h"], TALLYWISE_DB_HOST="127.0.0.1:1")
    status, _, _ = get("/login")
    assert status == 200
    assert get("/static/robots.txt")[0] == 200


def test_bad_request_is_answered_400_without_log(nodb):
    raw = raw_request(b"NOT HTTP AT ALL\r\n\r\n")
    assert parse_response(raw)[0] == 400
    assert nodb.log_lines() == []


def test_without_database_settings_the_pages_are_served(make_server):
    # No TALLYWISE_DB_* variable at all: only requests that need storage can fail.
    make_server()
    for path in ("/", "/login", "/register", "/static/css/main.css", "/static/robots.txt",
                 "/vendor/jquery-1.9.1.min.js"):
        assert get(path)[0] == 200, path
    status, headers, _ = get("/dashboard")
    assert status == 307 and headers["location"] == ["/login"]
