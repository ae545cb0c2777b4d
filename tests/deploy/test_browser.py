"""The browser flow through the front: HTTPS with the test authority trusted by the browser
itself, the two public scripts from their hosts (answered locally), and no Content-Security-
Policy violation on any page."""
import os
import shutil
import subprocess

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

from browser.conftest import CDN_HOSTS, chromium_path
from browser.test_flow import fill, scripts_loaded, visible, wait
from deploy.topology import HOSTNAME

BASE = f"https://{HOSTNAME}"

RECORD_VIOLATIONS = """
window.cspViolations = [];
document.addEventListener("securitypolicyviolation", function (e) {
    window.cspViolations.push([e.violatedDirective, e.blockedURI, e.sourceFile, e.sample]);
});
"""


@pytest.fixture
def browser(host, cdn, tmp_path):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    # The authority is trusted the way a user adds one: in the NSS database of the browser's
    # home. No flag that ignores certificate errors is given.
    home = tmp_path / "home"
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True)
    subprocess.run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", "tallywise-test-ca",
                    "-t", "C,,", "-i", str(host.ca.cert)], check=True)

    options = webdriver.ChromeOptions()
    options.binary_location = chromium_path()
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-quic", f"--user-data-dir={tmp_path / 'profile'}",
                 "--window-size=1280,900"):
        options.add_argument(flag)
    rules = [f"MAP {HOSTNAME} 127.0.0.1"] + [f"MAP {h} 127.0.0.1:{cdn}" for h in CDN_HOSTS]
    options.add_argument("--host-resolver-rules=" + ", ".join(rules))
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = os.environ.get("TALLYWISE_CHROMEDRIVER") or shutil.which("chromedriver")
    env = {**os.environ, "HOME": str(home)}
    driver = webdriver.Chrome(service=Service(executable_path=driver_path, env=env),
                              options=options)
    driver.set_page_load_timeout(30)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})
    yield driver
    driver.quit()


# jQuery 1.9.1 probes event support by setting "onsubmit", "onchange" and "onfocusin"
# attributes on a detached element; the policy blocks those handlers, which nothing runs (its
# answer comes from "onsubmit" in window all the same).
JQUERY_PROBE = ("script-src-attr", "inline", "https://code.jquery.com/jquery-1.9.1.min.js")


def no_violations(driver):
    seen = driver.execute_script("return window.cspViolations")
    assert [v for v in seen if tuple(v[:3]) != JQUERY_PROBE] == [], driver.current_url


def test_register_login_create_budget_logout_through_the_front(browser):
    browser.get(BASE + "/register")
    assert scripts_loaded(browser)
    fill(browser, {"email": "front@example.org", "name": "Front", "password": "s3cret"})
    browser.find_element(By.ID, "password_confirm").send_keys("s3cret")
    no_violations(browser)
    browser.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()
    wait(browser, EC.url_to_be(BASE + "/login"))
    assert scripts_loaded(browser)
    no_violations(browser)

    fill(browser, {"username": "front@example.org", "password": "s3cret"})
    browser.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()
    wait(browser, EC.url_to_be(BASE + "/dashboard"))
    cookie = browser.get_cookie("authentication")
    assert cookie["secure"] and cookie["httpOnly"] and cookie["sameSite"] == "Lax", cookie
    assert browser.find_element(By.ID, "head").text == "Tallywise - Front"
    no_violations(browser)

    browser.find_element(By.LINK_TEXT, "New Budget").click()
    wait(browser, lambda d: visible(d, "newbudgetmodal"))
    browser.find_element(By.CSS_SELECTOR, "#newbudgetform input[name=name]").send_keys("Trip")
    browser.find_element(By.CSS_SELECTOR, "#newbudgetform button[type=submit]").click()
    browser.refresh()
    wait(browser, lambda d: "Trip" in [e.text for e in
                                       d.find_elements(By.CSS_SELECTOR, ".budget-item a")])
    browser.find_element(By.LINK_TEXT, "Trip").click()
    wait(browser, lambda d: d.current_url.startswith(BASE + "/budgets/"))
    assert browser.title == "Budgets"
    no_violations(browser)

    browser.get(BASE + "/api/v1/user/logout")
    assert browser.get_cookie("authentication") is None
    browser.get(BASE + "/dashboard")
    wait(browser, EC.url_to_be(BASE + "/login"))
    no_violations(browser)
