"""Fixtures of the browser tests: headless Chromium that can reach the program and nothing else.

Every host name but localhost fails to resolve inside the browser, as on a network without
internet; the pages must then load everything from the program. Each test's requests are
recorded, and a request to any other address fails the test at teardown."""
import json
import os
import shutil
import urllib.parse

import pytest

# The one origin the pages may load from.
ORIGIN = "http://localhost:1323"

# Host names resolve only to the program's address; any other name is unknown, so that no
# request can leave the machine whatever the network the tests run in.
HOST_RULES = "MAP * ~NOTFOUND, EXCLUDE localhost"


def chromium_path():
    found = os.environ.get("TALLYWISE_CHROMIUM") or shutil.which("chromium")
    assert found, "chromium not found on PATH (set TALLYWISE_CHROMIUM)"
    return found


def chromium_options(profile, extra=()):
    """Options of a headless Chromium with a fresh profile, for these tests and the deploy
    tests' browser."""
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_path()
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", f"--user-data-dir={profile}",
                 "--window-size=1280,900", *extra):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The network events of every page, read back by requested_urls.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    return options


def requested_urls(driver):
    """Every address the pages asked for since the last call, in order."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def foreign(urls, origin):
    """The network addresses of `urls` that are not on `origin` (the browser's own pages such
    as chrome://new-tab-page and inline data: are no requests to a host)."""
    own = urllib.parse.urlsplit(origin)
    return [url for url in urls
            if urllib.parse.urlsplit(url).scheme in ("http", "https", "ws", "wss", "ftp")
            and urllib.parse.urlsplit(url)[:2] != own[:2]]


def start_chromium(options, env=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    driver_path = os.environ.get("TALLYWISE_CHROMEDRIVER") or shutil.which("chromedriver")
    driver = webdriver.Chrome(service=Service(executable_path=driver_path, env=env),
                              options=options)
    driver.set_page_load_timeout(30)
    return driver


@pytest.fixture
def browser(tmp_path):
    driver = start_chromium(chromium_options(tmp_path / "profile",
                                             [f"--host-resolver-rules={HOST_RULES}"]))
    try:
        yield driver
        assert foreign(requested_urls(driver), ORIGIN) == []
    finally:
        driver.quit()
