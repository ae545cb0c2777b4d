"""No page or file that the program serves makes a browser contact another host.

Every file the program embeds and every page reachable from the start, login, registration,
dashboard and budget pages is fetched from the real binary and read as a browser would use it
(tests/app/addresses.py): what it loads must come from the program, and an address of another
host may stand only where it is plainly text."""
import re
import urllib.parse

import pytest
import requests

from apptesting import BUILD_DIR
from app.addresses import scan
from app.helpers import BASE, post_form, session_for

# The generated table of the embedded trees: every file the program serves by name.
EMBEDDED_TABLE = BUILD_DIR / "web" / "embedded" / "embedded_table.cpp"


def embedded_paths():
    text = EMBEDDED_TABLE.read_text()
    names = re.findall(r'\{"((?:static|vendor)/[^"]+)", \{', text)
    assert any(n.startswith("vendor/") for n in names) and any(
        n.startswith("static/") for n in names), EMBEDDED_TABLE
    return ["/" + name for name in names]


def crawl(starts, cookies):
    """Fetches `starts` and everything they load or link to on the same origin; returns
    {address: faults} for the answers with faults, and the loads that did not answer 200."""
    faults, broken, seen = {}, [], set()
    queue = [(urllib.parse.urljoin(BASE, path), True) for path in starts]
    while queue:
        url, loaded = queue.pop()
        if url in seen:
            continue
        seen.add(url)
        answer = requests.get(url, cookies=cookies, allow_redirects=False, timeout=30)
        found = [f"header {name}: {value}" for name, value in answer.headers.items()
                 if re.search(r"https?://|^//", value)
                 and urllib.parse.urlsplit(urllib.parse.urljoin(url, value)).netloc
                 != urllib.parse.urlsplit(BASE).netloc]
        if "Location" in answer.headers:
            queue.append((urllib.parse.urljoin(url, answer.headers["Location"]), loaded))
        elif loaded and answer.status_code != 200:
            broken.append((url, answer.status_code))
        body_faults, loads, links = scan(url, answer.headers.get("Content-Type", ""),
                                         answer.content)
        found += body_faults
        if found:
            faults[url] = found
        queue += [(address, True) for address in loads] + [(address, False) for address in links]
    return faults, broken, seen


def test_nothing_served_loads_from_another_host(app, pg):
    cookies, _ = session_for("ada@example.org", "pw", name="Ada https://tracker.example/x")
    # A user's text that names another host is plain text on the pages.
    assert post_form("/api/v1/budget/new", {"name": "See https://example.org/a.js"},
                     cookies=cookies).status_code == 200
    [(budget,)] = pg.query("SELECT id FROM budgets")
    invite = "a" * 64  # an invitation link's token; storage keeps its digest
    pg.query("INSERT INTO invitations (id, budget_id, token_hash, role, expires_at) VALUES "
             "('i1', %s, sha256(%s::bytea), 'viewer', now() + interval '1 day')", budget, invite)
    pages = ["/", "/login", "/register", "/dashboard", f"/budget/{budget}", f"/budgets/{budget}",
             f"/budgets/{budget}/activity", f"/invites/{invite}", "/account"]

    faults, broken, seen = crawl(pages + ["/static/", "/vendor/"] + embedded_paths(), cookies)
    assert faults == {}
    assert broken == []
    # The crawl reached what the pages load.
    for path in ("/vendor/jquery-1.9.1.min.js", "/vendor/jquery.form-4.3.0.min.js",
                 "/static/fonts/glyphicons-halflings-regular.woff2"):
        assert BASE + path in seen


@pytest.mark.parametrize("content_type, body, want_faults", [
    # Pages: loads, links and form targets on other hosts, with or without a scheme.
    ("text/html", '<script src="https://cdn.example/jq.js"></script>', 1),
    ("text/html", '<script src="//cdn.example/jq.js"></script>', 1),
    ("text/html", '<link rel="stylesheet" href="https://cdn.example/b.css">', 1),
    ("text/html", '<img srcset="/a.png 1x, https://img.example/b.png 2x">', 1),
    ("text/html", '<form action="https://collect.example/">', 1),
    ("text/html", '<a href="https://elsewhere.example/">home</a>', 1),
    ("text/html", '<div data-track="https://t.example/p"></div>', 1),
    ("text/html", '<div style="background: url(https://t.example/p.gif)"></div>', 1),
    ("text/html", '<meta http-equiv="refresh" content="0; url=https://t.example/">', 1),
    ("text/html", '<script>new Image().src = "https://t.example/p?" + id;</script>', 1),
    ("text/html", '<style>@import "https://fonts.example/f.css";</style>', 1),
    # Plain text of a page, and addresses of the program itself.
    ("text/html", '<p>See https://example.org/ for more</p><!-- https://a.example/ -->', 0),
    ("text/html", '<script src="/vendor/x.js"></script><a href="budgets/1">b</a>', 0),
    ("text/html", '<a href="{BASE}/login">log in</a>', 0),
    # Scripts: strings and regular expressions are code, comments are text.
    ("text/javascript", 'var u = "https://t.example/p.js"; load(u);', 1),
    ("text/javascript", "x = '//t.example/p.js';", 1),
    ("text/javascript", "/*! licence: https://lib.example/LICENSE */ var a = 1 / 2 / 3;", 0),
    ("text/javascript", "var r = /^https?:\\/\\//; // see https://docs.example/\n", 0),
    ("text/javascript", "f(a) / 2; g('//x'); // http://x.example\n", 0),
    # Style sheets: url() and @import load, comments do not.
    ("text/css", "@font-face { src: url('https://fonts.example/a.woff') }", 1),
    ("text/css", "a { background: url(//img.example/a.png) }", 1),
    ("text/css", '@import url("https://fonts.example/f.css");', 1),
    ("text/css", "/* https://lib.example/ */ a { background: url(../img/a.png) }", 0),
    # XML: namespaces and document type identifiers are names, nothing is fetched.
    ("text/xml", '<!DOCTYPE c SYSTEM "http://www.example.com/c.dtd">'
                 '<c xmlns="http://ns.example/"/>', 0),
    ("image/svg+xml", '<svg xmlns="http://www.w3.org/2000/svg">'
                      '<image href="https://i.example/a.png"/></svg>', 1),
    # A source map whose sources live elsewhere; plain text; a font holding an address.
    ("application/json", '{"version":3,"sources":["https://src.example/a.js"],"mappings":""}', 1),
    ("text/plain", "Team: https://people.example/ada", 0),
    ("font/woff", "wOFF\x00\x01http://fonts.example/licence\x00", 1),
])
def test_the_reader_tells_loads_from_text(content_type, body, want_faults):
    name = "a.map" if content_type == "application/json" else "page"
    faults, _, _ = scan(f"{BASE}/static/{name}", content_type,
                        body.replace("{BASE}", BASE).encode())
    assert len(faults) == want_faults, faults
