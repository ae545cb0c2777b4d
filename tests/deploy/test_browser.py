"""The browser flow through the front: HTTPS with the test authority trusted by the browser
itself, every page's scripts from the site itself with no other host reachable, and no
Content-Security-Policy violation on any page."""
import os
import subprocess

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

from browser.conftest import chromium_options, foreign, requested_urls, start_chromium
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
def browser(host, tmp_path):
    # The authority is trusted the way a user adds one: in the NSS database of the browser's
    # home. No flag that ignores certificate errors is given.
    home = tmp_path / "home"
    nssdb = home / ".pki" / "nssdb"
    nssdb.mkdir(parents=True)
    subprocess.run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", "tallywise-test-ca",
                    "-t", "C,,", "-i", str(host.ca.cert)], check=True)

    # The site's name is the front on loopback; every other name is unknown, as without internet.
    rules = f"MAP {HOSTNAME} 127.0.0.1, MAP * ~NOTFOUND"
    options = chromium_options(tmp_path / "profile", [f"--host-resolver-rules={rules}"])
    driver = start_chromium(options, env={**os.environ, "HOME": str(home)})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})
    try:
        yield driver
        assert foreign(requested_urls(driver), BASE) == []
    finally:
        driver.quit()


# jQuery 1.9.1 probes event support by setting "onsubmit", "onchange" and "onfocusin"
# attributes on a detached element; the policy blocks those handlers, which nothing runs (its
# answer comes from "onsubmit" in window all the same).
JQUERY_PROBE = ("script-src-attr", "inline", f"{BASE}/vendor/jquery-1.9.1.min.js")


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
    assert browser.title == "Trip - Tallywise"  # the budget's own page
    no_violations(browser)

    browser.get(BASE + "/api/v1/user/logout")
    assert browser.get_cookie("authentication") is None
    browser.get(BASE + "/dashboard")
    wait(browser, EC.url_to_be(BASE + "/login"))
    no_violations(browser)
