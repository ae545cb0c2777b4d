"""Sharing a budget in two Chromium sessions: Ada invites, Bob accepts and sees the budget, is
made editor, then viewer (the owner's forms are not on his page), is removed and gets 404. Each
new page is checked with axe-core and photographed at desktop and phone width."""
import os
import pathlib
import re

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

from apptesting import ROOT
from app.helpers import post_form, session_for
from browser.conftest import HOST_RULES, ORIGIN, chromium_options, start_chromium

BASE = ORIGIN
AXE = ROOT / "web" / "node_modules" / "axe-core" / "axe.min.js"
# Where the screenshots go: TALLYWISE_SCREENSHOTS when set, else the test's own directory.
SHOTS = os.environ.get("TALLYWISE_SCREENSHOTS")


def wait(driver, condition, timeout=10):
    return WebDriverWait(driver, timeout).until(condition)


def axe_findings(driver):
    """axe-core's serious and critical violations on the current page, as (rule, target)."""
    driver.execute_script(AXE.read_text())
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document).then(r => done(r.violations), e => done([{id: String(e), impact: "
        "'critical', nodes: []}]));")
    return [(v["id"], [n["target"] for n in v["nodes"]]) for v in result
            if v["impact"] in ("serious", "critical")]


def check_page(driver, name, shots):
    """axe-core on the page at both widths, and a screenshot of each."""
    for width in (1280, 375):
        driver.set_window_size(width, 900)
        assert axe_findings(driver) == [], (name, width)
        if width == 375:  # nothing wider than the phone's screen
            assert driver.execute_script(
                "return document.documentElement.scrollWidth") <= 375, name
        driver.save_screenshot(str(shots / f"{name}-{width}.png"))
    driver.set_window_size(1280, 900)


def two_browsers(tmp_path):
    return [start_chromium(chromium_options(tmp_path / f"profile-{who}",
                                            [f"--host-resolver-rules={HOST_RULES}"]))
            for who in ("ada", "bob")]


def test_invite_accept_change_roles_remove(app, pg, tmp_path):
    shots = pathlib.Path(SHOTS) if SHOTS else tmp_path
    shots.mkdir(parents=True, exist_ok=True)
    ada_cookies, _ = session_for("ada@example.org", "pw", "Ada")
    assert post_form("/api/v1/budget/new", {"name": "Household"},
                     cookies=ada_cookies).status_code == 200
    [(budget,)] = pg.query("SELECT id FROM budgets")

    ada, bob = two_browsers(tmp_path)
    try:
        ada.get(BASE + "/login")
        ada.add_cookie({"name": "authentication", "value": ada_cookies["authentication"]})
        ada.get(f"{BASE}/budgets/{budget}")
        assert ada.find_element(By.TAG_NAME, "h1").text == "Household"
        check_page(ada, "budget-owner", shots)

        Select(ada.find_element(By.ID, "invite-role")).select_by_value("viewer")
        ada.find_element(By.CSS_SELECTOR, "#invite button[type=submit]").click()
        wait(ada, lambda d: "/invite-link" in d.current_url)
        link = ada.find_element(By.ID, "invite-link").get_attribute("value")
        assert re.fullmatch(r"http://localhost:1323/invites/[0-9a-f]{64}", link)
        check_page(ada, "invite-link", shots)

        # Bob opens the link without an account and registers right there.
        bob.get(link)
        assert "Ada invites you to the budget Household" in bob.page_source
        check_page(bob, "invite-logged-out", shots)
        bob.find_element(By.ID, "register-name").send_keys("Bob")
        bob.find_element(By.ID, "register-email").send_keys("bob@example.org")
        bob.find_element(By.ID, "register-password").send_keys("long enough")
        bob.find_element(By.CSS_SELECTOR, "#invite-register button[type=submit]").click()
        wait(bob, lambda d: d.find_elements(By.ID, "accept"))
        check_page(bob, "invite-accept", shots)
        bob.find_element(By.CSS_SELECTOR, "#accept button[type=submit]").click()
        wait(bob, EC.url_to_be(f"{BASE}/budgets/{budget}"))
        assert "Your role: viewer" in bob.page_source
        assert not bob.find_elements(By.ID, "rename")
        check_page(bob, "budget-viewer", shots)

        # Ada makes him editor, then viewer again: the owner's forms never reach his page.
        [bob_id] = [u for (u,) in pg.query("SELECT id FROM users WHERE email = 'bob@example.org'")]
        for role in ("editor", "viewer"):
            ada.get(f"{BASE}/budgets/{budget}")
            Select(ada.find_element(By.ID, f"role-{bob_id}")).select_by_value(role)
            button = ada.find_element(By.CSS_SELECTOR,
                                      f'form[action$="/members/{bob_id}/role"] button')
            button.click()
            # The answer leads to the same address: wait for the change itself.
            wait(ada, lambda d: pg.query("SELECT role FROM user_budgets WHERE user_id = %s",
                                         bob_id) == [(role,)])
            bob.get(f"{BASE}/budgets/{budget}")
            assert f"Your role: {role}" in bob.page_source
            assert not bob.find_elements(By.CSS_SELECTOR, "#rename, #delete, #invite")

        ada.get(f"{BASE}/budgets/{budget}/activity")
        rows = ada.find_elements(By.CSS_SELECTOR, "#activity tbody tr")
        assert [r.find_elements(By.TAG_NAME, "td")[2].text for r in rows] == [
            "Role changed", "Role changed", "Member joined", "Invitation made"]
        check_page(ada, "activity", shots)
        ada.find_element(By.LINK_TEXT, "Ada").click()  # the navigation's account link
        wait(ada, EC.url_to_be(f"{BASE}/account"))
        check_page(ada, "account", shots)

        # Removed, Bob's next request is answered like an unknown budget.
        ada.get(f"{BASE}/budgets/{budget}")
        button = ada.find_element(By.CSS_SELECTOR, f'form[action$="/members/{bob_id}/remove"] button')
        button.click()
        wait(ada, lambda d: pg.query("SELECT count(*) FROM user_budgets WHERE user_id = %s",
                                     bob_id) == [(0,)])
        status = bob.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            f"fetch('/budgets/{budget}').then(r => done(r.status));")
        assert status == 404

        # The used link, opened again by Bob (no longer a member), says so.
        bob.get(link)
        assert "already been used" in bob.find_element(By.ID, "invite-state").text
        check_page(bob, "invite-used", shots)
    finally:
        ada.quit()
        bob.quit()
