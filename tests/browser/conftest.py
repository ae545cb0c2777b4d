"""Fixtures of the browser tests: headless Chromium, and the two public script hosts answered
locally over HTTPS with the registry's copies of the same files, so that the pages' integrity
hashes are checked for real."""
import contextlib
import http.server
import os
import pathlib
import shutil
import ssl
import subprocess
import tempfile
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = ROOT / "web" / "node_modules"

# Public address path -> the registry's copy of the same release file.
CDN_FILES = {
    "/jquery-1.9.1.min.js": MODULES / "jquery-1.9.1" / "jquery.min.js",
    "/npm/jquery-form@4.3.0/dist/jquery.form.min.js":
        MODULES / "jquery-form" / "dist" / "jquery.form.min.js",
}
CDN_HOSTS = ("code.jquery.com", "cdn.jsdelivr.net")


class CdnHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = CDN_FILES.get(self.path)
        if path is None:
            self.send_error(404)
            return
        body = path.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/javascript")
        self.send_header("Content-Length", str(len(body)))
        # The pages load these scripts with crossorigin="anonymous".
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serve_cdn(cert, key):
    """Serves CDN_FILES over HTTPS with the given certificate on a free loopback port; yields
    the port."""
    for path in CDN_FILES.values():
        assert path.is_file(), f"{path} missing: run scripts/setup.sh"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CdnHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="session")
def cdn():
    """An HTTPS server on a free loopback port standing in for both public hosts."""
    tmp = tempfile.mkdtemp(prefix="tallywise-cdn-")
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    with serve_cdn(cert, key) as port:
        yield port
    shutil.rmtree(tmp, ignore_errors=True)


def chromium_path():
    found = os.environ.get("TALLYWISE_CHROMIUM") or shutil.which("chromium")
    assert found, "chromium not found on PATH (set TALLYWISE_CHROMIUM)"
    return found


@pytest.fixture
def browser(cdn, tmp_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_path()
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", f"--user-data-dir={tmp_path / 'profile'}",
                 "--ignore-certificate-errors", "--window-size=1280,900"):
        options.add_argument(flag)
    rules = ", ".join(f"MAP {host} 127.0.0.1:{cdn}" for host in CDN_HOSTS)
    options.add_argument(f"--host-resolver-rules={rules}")
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = os.environ.get("TALLYWISE_CHROMEDRIVER") or shutil.which("chromedriver")
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()
