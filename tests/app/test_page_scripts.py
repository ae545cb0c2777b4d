"""jQuery 1.9.1 and the jQuery Form plugin, served by the program under /vendor: the npm
packages' files byte for byte, handled like the files of the static tree, and matching the
integrity hashes the pages carry."""
import base64
import hashlib
import re

import pytest

from apptesting import ROOT, get

MODULES = ROOT / "web" / "node_modules"
SCRIPTS = {
    "/vendor/jquery-1.9.1.min.js": MODULES / "jquery-1.9.1" / "jquery.min.js",
    "/vendor/jquery.form-4.3.0.min.js": MODULES / "jquery-form" / "dist" / "jquery.form.min.js",
}


@pytest.fixture
def nodb(make_server):
    return make_server(TALLYWISE_DB_HOST="127.0.0.1:1")


def sri(body):
    return "sha384-" + base64.b64encode(hashlib.sha384(body).digest()).decode()


def test_each_page_loads_the_scripts_from_here_with_their_hashes(nodb):
    want = {path: sri(file.read_bytes()) for path, file in SCRIPTS.items()}
    for page in ("/", "/login", "/register"):
        status, _, body = get(page)
        assert status == 200
        tags = re.findall(r'<script src="(/vendor/[^"]+)" integrity="([^"]+)"', body.decode())
        assert dict(tags) == want, page
    for path, hash_ in want.items():
        status, _, body = get(path)
        assert status == 200 and sri(body) == hash_, path


@pytest.mark.parametrize("path", sorted(SCRIPTS))
def test_scripts_are_the_package_files_with_the_static_trees_headers(nodb, path):
    status, headers, body = get(path)
    assert status == 200
    assert body == SCRIPTS[path].read_bytes()
    assert headers["content-type"] == ["text/javascript; charset=utf-8"]
    assert headers["content-length"] == [str(len(body))]
    # The same answer, header for header, as a script of the static tree gets.
    _, static_headers, _ = get("/static/js/bootstrap.min.js")
    assert sorted(headers) == sorted(static_headers)
    assert headers["accept-ranges"] == static_headers["accept-ranges"] == ["bytes"]

    status, head_headers, head_body = get(path, method="HEAD")
    assert status == 200 and head_body == b"" and head_headers == headers

    status, part_headers, part = get(path, headers=[("Range", "bytes=3-12")])
    assert status == 206 and part == body[3:13]
    assert part_headers["content-range"] == [f"bytes 3-12/{len(body)}"]


@pytest.mark.parametrize("path, status, location", [
    ("/vendor", 301, "/vendor/"),
    ("/vendor/nothing.js", 404, None),
    ("/vendor/jquery-1.9.1.min.js/", 404, None),
    ("/vendor/../static/robots.txt", 404, None),
    ("/vendor//jquery-1.9.1.min.js", 404, None),
    ("/static/jquery-1.9.1.min.js", 404, None),
    ("/static/js/vendor/jquery-1.9.1.min.js", 404, None),
])
def test_other_names_find_nothing(nodb, path, status, location):
    got, headers, body = get(path)
    assert got == status, path
    assert headers.get("location") == ([location] if location else None)
    if status == 404:
        assert body == b""


def test_listing_names_the_two_scripts(nodb):
    status, headers, body = get("/vendor/")
    assert status == 200
    assert headers["content-type"] == ["text/html; charset=utf-8"]
    assert body == (b'<pre>\n<a href="jquery-1.9.1.min.js">jquery-1.9.1.min.js</a>\n'
                    b'<a href="jquery.form-4.3.0.min.js">jquery.form-4.3.0.min.js</a>\n</pre>\n')
