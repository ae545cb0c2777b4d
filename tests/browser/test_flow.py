"""The whole flow in a real browser: start page, registration, login, dashboard, budgets."""
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from browser.conftest import ORIGIN, foreign, requested_urls

BASE = ORIGIN
SCRIPTS = [BASE + "/vendor/jquery-1.9.1.min.js", BASE + "/vendor/jquery.form-4.3.0.min.js",
           BASE + "/static/js/bootstrap.min.js", BASE + "/static/js/main.js"]


def wait(driver, condition, timeout=10):
    return WebDriverWait(driver, timeout).until(condition)


def scripts_loaded(driver):
    return driver.execute_script(
        "return typeof jQuery === 'function' && typeof jQuery.fn.ajaxForm === 'function' "
        "&& typeof jQuery.fn.modal === 'function'")


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def fill(driver, fields):
    for name, value in fields.items():
        field = driver.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)


def test_start_page(browser, app):
    browser.get(BASE + "/")
    assert browser.title == "Tallywise"
    assert "Willkommen bei Tallywise, der neuen App für's Budget!" in browser.page_source
    assert scripts_loaded(browser)
    browser.find_element(By.LINK_TEXT, "Login").click()
    wait(browser, EC.url_to_be(BASE + "/login"))


def test_pages_load_their_scripts_from_the_program(browser, app, pg):
    from app.helpers import session_for

    cookies, _ = session_for("ada@example.org", "pw")
    for path, error, logged_in in [("/login", "invalidCredentials", False),
                                   ("/register", "invalidCredentials", False),
                                   ("/dashboard", "errorcreatingbudget", True)]:
        if logged_in:
            browser.add_cookie({"name": "authentication", "value": cookies["authentication"]})
        requested_urls(browser)
        browser.get(BASE + path)
        assert browser.current_url == BASE + path
        assert scripts_loaded(browser), path
        # The page's script hid the message: nothing has been tried yet.
        assert not visible(browser, error), path
        urls = requested_urls(browser)
        assert foreign(urls, ORIGIN) == [], path
        assert [url for url in urls if url.endswith(".js")] == SCRIPTS, path


def test_failed_login_shows_the_message(browser, app):
    browser.get(BASE + "/login")
    assert scripts_loaded(browser)
    assert not visible(browser, "invalidCredentials")
    fill(browser, {"username": "nobody@example.org", "password": "x"})
    browser.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()
    wait(browser, lambda d: visible(d, "invalidCredentials"))
    assert browser.find_element(By.ID, "invalidCredentials").text == \
        "The entered credentials are invalid"
    assert browser.current_url == BASE + "/login"


def register_in_browser(browser, email, name, password, confirm=None):
    browser.get(BASE + "/register")
    assert scripts_loaded(browser)
    fill(browser, {"email": email, "name": name, "password": password})
    confirm_field = browser.find_element(By.ID, "password_confirm")
    confirm_field.clear()
    confirm_field.send_keys(password if confirm is None else confirm)
    browser.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()


RECORD_FADES = """
window.fades = [];
["fadeOut", "fadeIn"].forEach(function (name) {
    var original = jQuery.fn[name];
    jQuery.fn[name] = function (duration) {
        window.fades.push([this.attr("id"), name, duration]);
        return original.apply(this, arguments);
    };
});
"""


def test_password_check_blocks_a_mismatch(browser, app, pg):
    browser.get(BASE + "/register")
    assert not visible(browser, "invalidCredentials")
    browser.find_element(By.ID, "password").send_keys("abc")
    browser.find_element(By.ID, "password_confirm").send_keys("abd")
    message = browser.find_element(By.ID, "divCheckPasswordMatch")
    assert message.text == "Passwords do not match!"
    # Note every fade the page asks jQuery for, then let the real animation run.
    browser.execute_script(RECORD_FADES)
    browser.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()
    # The message fades out and in twice (4 x 300 ms): sample its opacity meanwhile.
    opacities = set()
    start = time.time()
    while time.time() - start < 1.5:
        opacities.add(round(float(message.value_of_css_property("opacity")), 1))
        time.sleep(0.03)
    assert min(opacities) < 0.5 and 1.0 in opacities
    blink = [["divCheckPasswordMatch", "fadeOut", 300], ["divCheckPasswordMatch", "fadeIn", 300]]
    assert browser.execute_script("return window.fades") == blink * 2
    assert pg.query("SELECT count(*) FROM users") == [(0,)]
    assert not any("/api/v1/user/register" in line for line in app.log_lines())
    browser.find_element(By.ID, "password_confirm").send_keys("\b" + "c")
    assert message.text == "Passwords match."


def test_register_login_budgets_logout(browser, app, pg):
    register_in_browser(browser, "ada@example.org", "Ada <L>", "s3cret")
    # Registration sets no session: the dashboard sends the browser on to the login page.
    wait(browser, EC.url_to_be(BASE + "/login"))
    assert pg.query("SELECT name FROM users") == [("Ada <L>",)]

    register_in_browser(browser, "ada@example.org", "Again", "x")
    wait(browser, lambda d: visible(d, "invalidCredentials"))
    assert browser.find_element(By.ID, "invalidCredentials").text == "Username already exists"

    browser.get(BASE + "/login")
    fill(browser, {"username": "ada@example.org", "password": "s3cret"})
    browser.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()
    wait(browser, EC.url_to_be(BASE + "/dashboard"))
    assert browser.title == "Budgets"
    assert browser.find_element(By.ID, "head").text == "Tallywise - Ada <L>"
    assert len(browser.find_elements(By.CLASS_NAME, "budget-item")) == 1
    assert not visible(browser, "newbudgetmodal")

    browser.find_element(By.LINK_TEXT, "New Budget").click()
    wait(browser, lambda d: visible(d, "newbudgetmodal"))
    assert not visible(browser, "errorcreatingbudget")
    name_field = browser.find_element(By.CSS_SELECTOR, "#newbudgetform input[name=name]")
    name_field.send_keys("Holidays & more")
    browser.find_element(By.CSS_SELECTOR, "#newbudgetform button[type=submit]").click()
    # The budget's row comes first, its membership row in a statement of its own after it.
    wait(browser, lambda d: pg.query("SELECT count(*) FROM user_budgets") == [(1,)])
    assert visible(browser, "newbudgetmodal") and not visible(browser, "errorcreatingbudget")

    browser.refresh()
    links = [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".budget-item a")]
    assert links == ["Holidays & more", "New Budget"]
    browser.find_element(By.LINK_TEXT, "Holidays & more").click()
    [(budget_id,)] = pg.query("SELECT id FROM budgets")
    wait(browser, EC.url_to_be(f"{BASE}/budgets/{budget_id}"))
    # The tile opens the budget's own page.
    assert browser.title == "Holidays & more - Tallywise"
    assert browser.find_element(By.TAG_NAME, "h1").text == "Holidays & more"

    # A creation after the session has ended fails, and the dialog says so.
    browser.get(BASE + "/dashboard")
    browser.find_element(By.LINK_TEXT, "New Budget").click()
    wait(browser, lambda d: visible(d, "newbudgetmodal"))
    browser.delete_cookie("authentication")
    browser.find_element(By.CSS_SELECTOR, "#newbudgetform input[name=name]").send_keys("late")
    browser.find_element(By.CSS_SELECTOR, "#newbudgetform button[type=submit]").click()
    wait(browser, lambda d: visible(d, "errorcreatingbudget"))
    assert browser.find_element(By.ID, "errorcreatingbudget").text == "Error creating budget."
    assert pg.query("SELECT count(*) FROM budgets") == [(1,)]

    browser.get(BASE + "/api/v1/user/logout")
    browser.get(BASE + "/dashboard")
    wait(browser, EC.url_to_be(BASE + "/login"))


def test_two_empty_passwords_match_and_are_sent(browser, app, pg):
    register_in_browser(browser, "empty@example.org", "Empty", "")
    wait(browser, EC.url_to_be(BASE + "/login"))
    [(name, stored)] = pg.query("SELECT name, password FROM users")
    assert name == "Empty" and len(stored) == 60


def test_creation_message_stays_after_a_later_success(browser, app, pg):
    from app.helpers import session_for

    cookies, _ = session_for("ada@example.org", "pw")
    browser.get(BASE + "/")
    browser.add_cookie({"name": "authentication", "value": cookies["authentication"]})
    browser.get(BASE + "/dashboard")
    assert scripts_loaded(browser)
    browser.find_element(By.LINK_TEXT, "New Budget").click()
    wait(browser, lambda d: visible(d, "newbudgetmodal"))
    field = browser.find_element(By.CSS_SELECTOR, "#newbudgetform input[name=name]")
    create = browser.find_element(By.CSS_SELECTOR, "#newbudgetform button[type=submit]")

    browser.delete_cookie("authentication")
    field.send_keys("first")
    create.click()
    wait(browser, lambda d: visible(d, "errorcreatingbudget"))

    browser.add_cookie({"name": "authentication", "value": cookies["authentication"]})
    field.clear()
    field.send_keys("second")
    create.click()
    wait(browser, lambda d: pg.query("SELECT name FROM budgets") == [("second",)])
    # No script hides the message again; the dialog stays open with the entered name.
    time.sleep(0.3)
    assert visible(browser, "errorcreatingbudget") and visible(browser, "newbudgetmodal")
    assert field.get_attribute("value") == "second"
