"""The static file handler: names, listing, directory redirects, files, ranges, HEAD."""
import pytest

from harness import DIGITS, get

ROBOTS = b"# robots.txt\nUser-agent: *\nDisallow:\n"


def test_root_listing(server):
    response = get(server, b"/static/")
    assert response.status == 200
    assert response.header("Content-Type") == "text/html; charset=utf-8"
    assert response.body == (b'<pre>\n<a href="css/">css/</a>\n<a href="data.bin">data.bin</a>\n'
                             b'<a href="digits.txt">digits.txt</a>\n<a href="robots.txt">robots.txt</a>\n'
                             b'<a href="sub%20dir/">sub dir/</a>\n</pre>\n')


@pytest.mark.parametrize("target,location", [
    (b"/static/css", "css/"),
    (b"/static/css?v=1", "css/?v=1"),
])
def test_sub_directory_redirects_relative(server, target, location):
    response = get(server, target)
    assert response.status == 301
    assert response.header("Location") == location
    assert response.header("Content-Type") is None
    assert response.body == b""


@pytest.mark.parametrize("target", [
    b"/static/css/", b"/static/nothing.css", b"/static/../static/robots.txt",
    b"/static//robots.txt", b"/static/./robots.txt", b"/static/robots.txt/",
])
def test_missing_or_unplain_name_is_a_bare_404(server, target):
    response = get(server, target)
    assert response.status == 404
    assert response.body == b""
    assert response.header("Content-Type") is None
    server.wait_for(lambda: server.log_lines(), "the log line")
    assert "| 404 |" in server.log_lines()[0]


@pytest.mark.parametrize("target,content_type,body", [
    (b"/static/robots.txt", "text/plain; charset=utf-8", ROBOTS),
    (b"/static/css/main.css", "text/css; charset=utf-8", b"body { color: black; }\n"),
    (b"/static/data.bin", "image/png", b"\x89PNG\r\n\x1a\n-not-really"),
    (b"/static/sub%20dir/a&b.txt", "text/plain; charset=utf-8", b"ampersand\n"),
], ids=["txt", "css", "sniffed", "escaped-name"])
def test_file_with_type_and_length(server, target, content_type, body):
    response = get(server, target)
    assert response.status == 200
    assert response.header("Content-Type") == content_type
    assert response.header("Accept-Ranges") == "bytes"
    assert response.header("Content-Length") == str(len(body))
    assert response.header("Last-Modified") is None
    assert response.body == body


def test_single_range(server):
    response = get(server, b"/static/robots.txt", b"Range: bytes=0-9\r\n")
    assert response.status == 206
    assert response.header("Content-Range") == "bytes 0-9/37"
    assert response.body == ROBOTS[:10]


def test_multiple_ranges_are_multipart(server):
    response = get(server, b"/static/robots.txt", b"Range: bytes=0-1,-3\r\n")
    assert response.status == 206
    content_type = response.header("Content-Type")
    assert content_type.startswith("multipart/byteranges; boundary=")
    boundary = content_type.split("boundary=")[1].encode()
    assert response.header("Content-Length") == str(len(response.body))
    parts = response.body.split(b"--" + boundary)
    assert b"Content-Range: bytes 0-1/37\r\n" in parts[1] and parts[1].endswith(b"\r\n\r\n# \r\n")
    assert b"Content-Range: bytes 34-36/37\r\n" in parts[2]
    assert parts[2].endswith(b"\r\n\r\nw:\n\r\n")
    assert parts[3] == b"--\r\n"


def _one_byte_ranges(count):
    return b"Range: bytes=" + b",".join(b"%d-%d" % (i, i) for i in range(0, 2 * count, 2)) + b"\r\n"


@pytest.mark.parametrize("target,range_header,file,parts", [
    (b"/static/digits.txt", _one_byte_ranges(200), DIGITS, 200),
    (b"/static/digits.txt", _one_byte_ranges(201), DIGITS, None),
    (b"/static/digits.txt", b"Range: bytes=0-4,2-6\r\n", DIGITS, 2),
    (b"/static/robots.txt", b"Range: bytes=0-4,2-6\r\n", ROBOTS, None),
    (b"/static/digits.txt", b"Range: bytes=100-109,0-9\r\n", DIGITS, 2),
    (b"/static/robots.txt", b"Range: bytes=20-29,0-9\r\n", ROBOTS, None),
], ids=["ranges-at-bound", "ranges-past-bound", "overlapping", "overlapping-costlier-than-file",
        "unordered", "unordered-costlier-than-file"])
def test_range_floods_get_the_whole_file(server, target, range_header, file, parts):
    response = get(server, target, range_header)
    if parts is None:
        assert response.status == 200
        assert response.header("Content-Range") is None
        assert response.body == file
        return
    assert response.status == 206
    boundary = response.header("Content-Type").split("boundary=")[1].encode()
    assert response.header("Content-Length") == str(len(response.body))
    pieces = response.body.split(b"\r\n--" + boundary)
    assert len(pieces) == parts + 1 and pieces[-1] == b"--\r\n"
    for piece in pieces[:-1]:
        head, data = piece.split(b"\r\n\r\n", 1)
        first, last = head.split(b"Content-Range: bytes ")[1].split(b"/")[0].split(b"-")
        assert data == file[int(first):int(last) + 1]


def test_unsatisfiable_range_is_416(server):
    response = get(server, b"/static/robots.txt", b"Range: bytes=100-200\r\n")
    assert response.status == 416
    assert response.header("Content-Range") == "bytes */37"
    assert response.body == b"invalid range: failed to overlap\n"


def test_if_range_asks_for_the_whole_file(server):
    response = get(server, b"/static/robots.txt", b'Range: bytes=0-9\r\nIf-Range: "x"\r\n')
    assert response.status == 200
    assert response.body == ROBOTS


def test_head_of_a_range_has_its_headers_only(server):
    conn = server.connect()
    conn.send(b"HEAD /static/robots.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n"
              b"HEAD /static/digits.txt HTTP/1.1\r\nHost: t\r\n" + _one_byte_ranges(200) +
              b"\r\nHEAD /static/ HTTP/1.1\r\nHost: t\r\n\r\n"
              b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
    ranged = conn.read_response(head=True)
    assert ranged.status == 206 and ranged.header("Content-Length") == "10"
    multipart = conn.read_response(head=True)
    assert multipart.status == 206 and int(multipart.header("Content-Length")) > 4096
    listing = conn.read_response(head=True)
    assert listing.status == 200 and listing.header("Content-Type").startswith("text/html")
    assert conn.read_response().body == b"pong"
