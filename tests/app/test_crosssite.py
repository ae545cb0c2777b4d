"""Form posts that a browser marks as made by another site's page are refused."""
import pytest
import requests

from app.helpers import BASE, session_for, set_cookies

HOST = "127.0.0.1:1323"
ENDPOINTS = ["/api/v1/user/login", "/api/v1/user/register", "/api/v1/budget/new"]
CASES = [
    # (name, headers, refused)
    ("no browser headers", {}, False),
    ("same origin", {"Sec-Fetch-Site": "same-origin", "Origin": f"http://{HOST}"}, False),
    ("typed by the user", {"Sec-Fetch-Site": "none"}, False),
    ("origin equal to host", {"Origin": f"http://{HOST}"}, False),
    ("another site", {"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"}, True),
    ("same site, other origin", {"Sec-Fetch-Site": "same-site"}, True),
    ("site header over a matching origin", {"Sec-Fetch-Site": "cross-site",
                                            "Origin": f"http://{HOST}"}, True),
    ("other host", {"Origin": "http://evil.example:1323"}, True),
    ("other port", {"Origin": "http://127.0.0.1:1324"}, True),
    ("opaque origin", {"Origin": "null"}, True),
]


@pytest.mark.parametrize("path", ENDPOINTS)
@pytest.mark.parametrize("name,headers,refused", CASES, ids=[c[0] for c in CASES])
def test_cross_site_posts_are_refused(app, pg, path, name, headers, refused):
    cookies, _ = session_for("ada@example.org", "pw")
    fields = {"/api/v1/user/login": {"username": "ada@example.org", "password": "pw"},
              "/api/v1/user/register": {"email": "bob@example.org", "password": "pw",
                                        "name": "Bob"},
              "/api/v1/budget/new": {"name": "Holidays"}}[path]
    before = pg.query("SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM budgets)")
    answer = requests.post(BASE + path, data=fields, cookies=cookies, headers=headers,
                           allow_redirects=False, timeout=30)
    after = pg.query("SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM budgets)")
    if refused:
        assert (answer.status_code, answer.content, set_cookies(answer)) == (403, b"", [])
        assert after == before
        last = app.log_lines()[-1]
        assert "| 403 |" in last
        assert app.stdout().splitlines()[-1].startswith("Error #01: cross-site request refused: ")
    else:
        assert answer.status_code == 200
        assert after != before or path == "/api/v1/user/login"
        if path == "/api/v1/user/login":
            assert set_cookies(answer)[0].endswith("; Path=/; Max-Age=259200; HttpOnly")
