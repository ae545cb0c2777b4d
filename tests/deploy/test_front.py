"""The nginx site in front of the program: TLS, headers, the cookie's attributes, the client's
address, and the limits that hold what the program alone cannot (slow clients, login floods,
large bodies). Each test speaks from loopback addresses of its own, so that the per-address
limits of one test do not reach another."""
import base64
import hashlib
import re
import socket
import ssl
import time

import jwt
import pytest

from apptesting import ROOT, parse_response
from deploy.topology import HOSTNAME, log_client_and_path, superuser_sql

CSS = "/static/css/bootstrap.min.css"
CSS_FILE = ROOT / "web" / "node_modules" / "bootstrap" / "dist" / "css" / "bootstrap.min.css"


def site_csp(host):
    text = (host.nginx_config.parent / "sites-enabled" / "tallywise").read_text()
    return re.search(r'add_header Content-Security-Policy "([^"]*)" always;', text).group(1)


def directives(csp):
    return {part.split()[0]: part.split()[1:] for part in csp.split("; ")}


def register_and_login(host, email, source, password="pw"):
    status, _, _ = host.front.form("/api/v1/user/register",
                                   {"email": email, "password": password, "name": "N"},
                                   source=source)
    assert status == 200
    status, headers, _ = host.front.form("/api/v1/user/login",
                                         {"username": email, "password": password},
                                         source=source)
    assert status == 200
    return headers


def program_lines_for(host, path_fragment):
    return [log_client_and_path(line) for line in host.program.log_lines()
            if path_fragment in line]


def wait_until(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


@pytest.mark.parametrize("port, path, status, location", [
    (80, "/dashboard?x=1", 301, f"https://{HOSTNAME}/dashboard?x=1"),
    (80, "/", 301, f"https://{HOSTNAME}/"),
    (80, "/.well-known/acme-challenge/tok3n", 200, None),  # answered from the webroot
    (443, "/.well-known/acme-challenge/tok3n", 404, None),  # HTTPS passes all to the program
])
def test_plain_http_redirects_except_the_acme_challenge(host, port, path, status, location):
    challenge = host.nginx_config.parent / "acme" / ".well-known" / "acme-challenge" / "tok3n"
    challenge.write_text("proof")
    got, headers, body = host.front.request("GET", path, port=port)
    assert got == status
    assert headers.get("location") == ([location] if location else None)
    if status == 200:
        assert body == b"proof"


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1:DeprecationWarning")
@pytest.mark.parametrize("version, accepted", [
    pytest.param("TLSv1", False, id="1.0"),
    pytest.param("TLSv1_1", False, id="1.1"),
    pytest.param("TLSv1_2", True, id="1.2"),
    pytest.param("TLSv1_3", True, id="1.3"),
])
def test_only_tls_1_2_and_1_3(host, version, accepted):
    context = host.ca.client_context()
    context.set_ciphers("ALL:@SECLEVEL=0")  # the client would offer the old versions
    context.minimum_version = context.maximum_version = getattr(ssl.TLSVersion, version)
    if accepted:
        with host.front.connect(context=context) as conn:
            assert conn.version() == version.replace("_", ".")
    else:
        with pytest.raises(ssl.SSLError):
            host.front.connect(context=context).close()


def test_headers_on_pages_and_on_the_fronts_own_errors(host):
    want = {
        "strict-transport-security": ["max-age=63072000"],
        "x-content-type-options": ["nosniff"],
        "x-frame-options": ["DENY"],
        "content-security-policy": [site_csp(host)],
    }
    for method, path, body, status in [("GET", "/", b"", 200),
                                       ("POST", "/api/v1/budget/new", b"x" * 20000, 413)]:
        got, headers, _ = host.front.request(method, path, body=body, source="127.0.1.1")
        assert got == status
        assert {name: headers.get(name) for name in want} == want, path


def test_csp_allows_exactly_what_the_pages_load(host):
    cookie = register_and_login(host, "csp@example.org", "127.0.1.2")["set-cookie"][0]
    token = cookie.split(";")[0].split("=", 1)[1]
    hashes, sources, stylesheets = set(), set(), set()
    for path, headers in [("/", []), ("/login", []), ("/register", []),
                          ("/dashboard", [("Cookie", f"authentication={token}")])]:
        status, _, page = host.front.request("GET", path, headers, source="127.0.1.2")
        assert status == 200, path
        page = page.decode()
        for script in re.findall(r"<script>(.*?)</script>", page, re.S):
            digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
            hashes.add(f"'sha256-{digest}'")
        sources |= set(re.findall(r'<script src="([^"]+)"', page))
        stylesheets |= set(re.findall(r'<link rel="stylesheet" href="([^"]+)"', page))
    assert len(hashes) == 3  # login, registration, the new-budget dialog of the dashboard
    policy = directives(site_csp(host))
    # Every script comes from the site itself; no other host is named.
    assert sources and all(src.startswith(("/static/", "/vendor/")) for src in sources), sources
    assert set(policy["script-src"]) == {"'self'"} | hashes
    assert "http" not in site_csp(host)
    assert all(href.startswith("/static/") for href in stylesheets)
    assert policy["style-src"] == ["'self'"] and policy["default-src"] == ["'none'"]
    assert policy["frame-ancestors"] == ["'none'"]


def test_session_cookie_gets_secure_and_samesite_on_the_way_out(host):
    headers = register_and_login(host, "cookie@example.org", "127.0.1.3")
    [cookie] = headers["set-cookie"]
    assert re.fullmatch(r"authentication=[\w.-]+; Path=/; Max-Age=259200; HttpOnly; "
                        r"Secure; SameSite=Lax", cookie), cookie
    _, headers, _ = host.front.request("GET", "/api/v1/user/logout", source="127.0.1.3")
    assert headers["set-cookie"] == [
        "authentication=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"]


def test_forged_forwarded_for_does_not_reach_the_log(host):
    status, _, _ = host.front.request(
        "GET", "/?probe=forged", [("X-Forwarded-For", "203.0.113.9"),
                                  ("X-Real-IP", "203.0.113.10")], source="127.0.1.77")
    assert status == 200
    wait_until(lambda: program_lines_for(host, "probe=forged"), "the access-log line")
    assert program_lines_for(host, "probe=forged") == [("127.0.1.77", '"/?probe=forged"')]


@pytest.mark.parametrize("size, status, reaches_program", [
    (16 * 1024, 307, True),       # the limit itself: passed on (307: no session)
    (16 * 1024 + 1, 413, False),
    (1 << 20, 413, False),
])
def test_bodies_past_the_limit_get_413_from_the_front(host, size, status, reaches_program):
    probe = f"/api/v1/budget/new?size={size}"
    got, headers, _ = host.front.request(
        "POST", probe, [("Content-Type", "application/x-www-form-urlencoded")],
        b"name=" + b"x" * (size - 5), source="127.0.1.4")
    assert got == status
    if not reaches_program:
        assert headers["server"][0].startswith("nginx")
    time.sleep(0.3)
    assert bool(program_lines_for(host, probe)) == reaches_program


def test_login_flood_from_one_address_is_held_while_others_log_in(host):
    register_and_login(host, "victim@example.org", "127.0.1.5", password="right")
    statuses = []
    started = time.monotonic()
    for _ in range(30):
        status, _, _ = host.front.form("/api/v1/user/login",
                                       {"username": "victim@example.org", "password": "guess"},
                                       source="127.0.1.6")
        statuses.append(status)
    elapsed = time.monotonic() - started
    passed = statuses.count(401)
    assert set(statuses) == {401, 429}
    # A burst of 10 past the first, then one a second.
    assert passed <= 11 + int(elapsed) + 1, (passed, elapsed)
    flooded = [c for c, p in program_lines_for(host, "/api/v1/user/login") if c == "127.0.1.6"]
    assert len(flooded) == passed  # the refused ones never reached the program
    status, _, _ = host.front.form("/api/v1/user/login",
                                   {"username": "victim@example.org", "password": "right"},
                                   source="127.0.1.7")
    assert status == 200


def tls_connection(host, source):
    conn = host.front.connect(source=source, timeout=30)
    return conn


def test_slow_header_connections_do_not_reach_the_program(host):
    before = host.program.threads()
    conns = []
    try:
        for i in range(1000):
            conn = tls_connection(host, f"127.0.2.{1 + i % 250}")
            conn.sendall(f"GET /?slow={i} HTTP/1.1\r\nHost: {HOSTNAME}\r\nX-Pad: ".encode())
            conns.append(conn)
        # All 1000 are connected, TLS done, each half a header in: nginx holds them.
        status, _, _ = host.front.request("GET", "/?probe=during-slow-headers",
                                          source="127.0.1.8")
        assert status == 200
        threads = host.program.threads()
        # Without the front each of them would be a thread of the program.
        assert threads <= before + 4, (before, threads)
        assert program_lines_for(host, "slow=") == []
    finally:
        for conn in conns:
            conn.close()


def big_dashboard(host):
    """A session whose dashboard has 50,000 tiles, megabytes: more than the sockets between the
    program and nginx can hold, so the program finishes it only if nginx takes it all in."""
    headers = register_and_login(host, "reader@example.org", "127.0.1.9")
    token = headers["set-cookie"][0].split(";")[0].split("=", 1)[1]
    user_id = jwt.decode(token, options={"verify_signature": False})["id"]
    superuser_sql(host.datadir, f"""
        INSERT INTO budgets SELECT 'R' || lpad(i::text, 25, '0'), 'reader budget ' || i
            FROM generate_series(1, 50000) i;
        INSERT INTO user_budgets SELECT '{user_id}', 'R' || lpad(i::text, 25, '0')
            FROM generate_series(1, 50000) i;""", database="tallywise")
    return [("Cookie", f"authentication={token}")]


@pytest.mark.parametrize("path, readers, big", [
    pytest.param(CSS, 200, False, id="200 readers of a static file"),
    pytest.param("/dashboard", 8, True, id="8 readers of a 50000-tile page"),
])
def test_slow_readers_are_held_by_the_front(host, path, readers, big):
    headers = big_dashboard(host) if big else []
    extra = "".join(f"{name}: {value}\r\n" for name, value in headers)
    conns = []
    try:
        for i in range(readers):
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.settimeout(30)
            raw.bind((f"127.0.3.{1 + i % 5}", 0))  # 40 per address, under the per-address cap
            raw.connect(("127.0.0.1", 443))
            conn = host.ca.client_context().wrap_socket(raw, server_hostname=HOSTNAME)
            conn.sendall(f"GET {path}?reader={i} HTTP/1.1\r\nHost: {HOSTNAME}\r\n{extra}"
                         "Connection: close\r\n\r\n".encode())
            conns.append(conn)  # and not read, for now
        wait_until(lambda: len(program_lines_for(host, f"{path}?reader=")) == readers,
                   "the program's answers to every slow reader")
        # Answered in full into the front: the program's connections are released (it keeps
        # the main thread and at most 8 idle upstream connections per nginx worker, 2 here)
        # while no client has read anything.
        wait_until(lambda: host.program.threads() <= 1 + 2 * 8 + 3, "the threads to settle")
        # And nginx still holds every answer whole for its reader.
        for conn in conns:
            answer = b""
            while chunk := conn.recv(1 << 20):
                answer += chunk
            status, _, body = parse_response(answer)
            assert status == 200
            if big:
                assert body.rstrip().endswith(b"</html>") and body.count(b"reader budget") == 50000
            else:
                assert body == CSS_FILE.read_bytes()
    finally:
        for conn in conns:
            conn.close()


def session_and_budget(host, email, source):
    """A session cookie header and the identifier of a budget it owns."""
    token = register_and_login(host, email, source)["set-cookie"][0].split(";")[0].split("=", 1)[1]
    cookie = [("Cookie", f"authentication={token}")]
    status, _, _ = host.front.request(
        "POST", "/api/v1/budget/new",
        cookie + [("Content-Type", "application/x-www-form-urlencoded")], b"name=Kept",
        source=source)
    assert status in (200, 302, 303)
    _, _, page = host.front.request("GET", "/dashboard", cookie, source=source)
    [budget] = re.findall(r'<a href="/budgets/(\w+)">Kept</a>', page.decode())
    return cookie, budget


def test_privacy_headers_and_no_store_only_on_session_pages(host):
    cookie, budget = session_and_budget(host, "headers@example.org", "127.0.1.10")
    cases = [  # method, path, with the session, Cache-Control expected
        ("GET", "/dashboard", True, ["no-store"]),
        ("GET", f"/budgets/{budget}", True, ["no-store"]),
        ("GET", f"/budget/{budget}", True, ["no-store"]),
        ("GET", "/dashboard", False, ["no-store"]),  # the redirect to the login page
        ("POST", "/api/v1/user/login", False, ["no-store"]),  # would carry a token
        ("GET", "/login", False, None),
        ("GET", "/", False, None),
        ("GET", CSS, False, None),
    ]
    for method, path, with_session, cache_control in cases:
        status, headers, body = host.front.request(
            method, path, cookie if with_session else [], source="127.0.1.10")
        assert status < 500, (path, status)
        assert headers.get("cache-control") == cache_control, (path, headers)
        assert headers.get("referrer-policy") == ["same-origin"], path
        assert headers["server"] == ["nginx"], path  # no version
    # nginx's own error pages name no version either, on both ports.
    for port, method, body in ((443, "POST", b"x" * 20000), (80, "GET", b"")):
        status, headers, page = host.front.request(method, "/nope", body=body, port=port,
                                                   source="127.0.1.10")
        assert status in (413, 301) and headers["server"] == ["nginx"]
        assert b"nginx/" not in page


@pytest.mark.parametrize("method, path, source", [
    pytest.param("GET", "/", "127.0.4.1", id="a page"),
    pytest.param("GET", "/dashboard", "127.0.4.2", id="a session page"),
    pytest.param("POST", "/api/v1/budget/new", "127.0.4.3", id="a form post"),
])
def test_a_burst_over_the_rate_is_refused_before_the_program(host, method, path, source):
    probe = f"{path}?burst={source}"
    statuses = [host.front.request(method, probe, source=source)[0] for _ in range(120)]
    refused = statuses.count(429)
    assert statuses[0] != 429 and refused > 0, statuses
    time.sleep(0.3)
    assert len(program_lines_for(host, probe)) == len(statuses) - refused
    # The limit is the address's own, and the static files do not count against it.
    assert host.front.request(method, probe, source="127.0.4.99")[0] != 429
    assert host.front.request("GET", CSS, source=source)[0] == 200
