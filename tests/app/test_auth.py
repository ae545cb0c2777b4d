"""Registration, login, logout and the session check against a real database."""
import threading

import pytest

from app.helpers import fetch, login, post_form, register, set_cookies, token

CLEAR = "authentication=; Path=/; Max-Age=0"


def test_register_then_login(app, pg):
    answer = register("ada@example.org", "s3cret", "Ada Lovelace")
    assert (answer.status_code, answer.content, set_cookies(answer)) == (200, b"", [])
    [(uid, email, password, name)] = pg.query("SELECT id, email, password, name FROM users")
    assert len(uid) == 26 and email == "ada@example.org" and name == "Ada Lovelace"
    assert len(password) == 60 and password.startswith("$2a$10$")

    answer = login("ada@example.org", "s3cret")
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    tok = answer.json()["token"]
    assert answer.content == ('{"token":"%s"}' % tok).encode()
    assert set_cookies(answer) == [f"authentication={tok}; Path=/; Max-Age=259200; HttpOnly"]


@pytest.mark.parametrize("username,password,query", [
    ("ada@example.org", "wrong", ""),
    ("nobody@example.org", "s3cret", ""),
    ("ADA@example.org", "s3cret", ""),
    (None, None, "?username=ada@example.org&password=s3cret"),
])
def test_failed_logins_answer_401_with_the_error_logged(app, username, password, query):
    assert register("ada@example.org", "s3cret", "Ada").status_code == 200
    fields = {} if username is None else {"username": username, "password": password}
    answer = post_form("/api/v1/user/login", fields, query=query)
    assert (answer.status_code, answer.content, set_cookies(answer)) == (401, b"", [])
    assert "Content-Type" not in answer.headers
    out = app.stdout().splitlines()
    assert out[-1].startswith("Error #01: ") and "| 401 |" in out[-2]


@pytest.mark.parametrize("field,value,error", [
    ("email", "a" * 254, None),
    ("email", "a" * 255, 'form field "email" is 255 bytes long, more than the 254 allowed'),
    ("password", "p" * 4096, None),
    ("password", "p" * 4097, 'form field "password" is 4097 bytes long, more than the 4096 allowed'),
    ("name", "n" * 200, None),
    ("name", "\u00e9" * 200, None),
    ("name", "\U0001f3e0" * 200, None),
    ("name", "n" * 201, 'form field "name" is 201 characters long, more than the 200 allowed'),
    ("name", "\u00e9" * 201, 'form field "name" is 201 characters long, more than the 200 allowed'),
    ("name", "n" * 4097, 'form field "name" is 4097 bytes long, more than the 4096 allowed'),
], ids=["address at the bound", "address one byte past", "password at the bound",
        "password one byte past", "name at the bound", "two-byte name at the bound",
        "four-byte name at the bound", "name one character past",
        "two-byte name one character past", "name past the byte bound"])
def test_registration_fields_are_bounded(app, pg, field, value, error):
    fields = {"email": "ada@example.org", "password": "pw", "name": "Ada"}
    fields[field] = value
    answer = post_form("/api/v1/user/register", fields)
    assert (answer.status_code, answer.content) == (413 if error else 200, b"")
    assert pg.query("SELECT count(*) FROM users") == [(0 if error else 1,)]
    if error:
        assert app.stdout().splitlines()[-1] == f"Error #01: {error}"
    elif field != "password":  # stored as its hash
        assert pg.query(f"SELECT {field} FROM users") == [(value,)]


@pytest.mark.parametrize("field", ["username", "password"])
def test_login_field_past_the_bound_fails_like_an_unknown_address(app, pg, field):
    # Stored directly: registration would refuse these texts.
    long_address = "a" * 4097
    assert register("ada@example.org", "pw", "Ada").status_code == 200
    pg.query("UPDATE users SET email = %s", long_address if field == "username" else "ada@example.org")
    fields = {"username": long_address if field == "username" else "ada@example.org",
              "password": "p" * 4097 if field == "password" else "pw"}
    answer = post_form("/api/v1/user/login", fields)
    assert (answer.status_code, answer.content, set_cookies(answer)) == (401, b"", [])
    assert app.stdout().splitlines()[-1] == (
        f'Error #01: form field "{field}" is 4097 bytes long, more than the 4096 allowed')


def test_second_registration_of_an_address_is_refused(app, pg):
    assert register("ada@example.org", "a", "Ada").status_code == 200
    answer = register("ada@example.org", "b", "Other")
    assert (answer.status_code, answer.content) == (401, b"")
    assert pg.query("SELECT count(*) FROM users") == [(1,)]
    assert not app.stdout().splitlines()[-1].startswith("Error #")


def test_empty_registrations_are_stored_each_time(app, pg):
    for _ in range(2):
        assert post_form("/api/v1/user/register", {}).status_code == 200
    assert pg.query("SELECT count(*) FROM users") == [(2,)]


def test_concurrent_registrations_of_one_address_store_one_user(app, pg):
    answers = []

    def attempt(i):
        answers.append(register("race@example.org", f"pw{i}", f"n{i}").status_code)

    threads = [threading.Thread(target=attempt, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers.count(200) == 1 and len(answers) == 8
    assert pg.query("SELECT count(*) FROM users WHERE email = 'race@example.org'") == [(1,)]


@pytest.mark.parametrize("page,template_text", [("/login", "loginForm"),
                                                ("/register", "password_confirm")])
def test_login_and_register_pages_follow_the_session(app, page, template_text):
    answer = fetch(page)
    assert answer.status_code == 200 and template_text in answer.text
    assert set_cookies(answer) == []

    answer = fetch(page, cookies={"authentication": token()})
    assert answer.status_code == 307 and answer.headers["Location"] == "/dashboard"

    for bad in (token(exp_in=-10), token(key="another key"), "garbage"):
        answer = fetch(page, cookies={"authentication": bad})
        assert answer.status_code == 200 and template_text in answer.text
        assert set_cookies(answer) == [CLEAR]


def test_first_authentication_cookie_decides(app):
    good, bad = token(), token(key="another key")
    answer = fetch("/login", headers={"Cookie": f"authentication={good}; authentication={bad}"})
    assert answer.status_code == 307
    answer = fetch("/login", headers={"Cookie": f"authentication={bad}; authentication={good}"})
    assert answer.status_code == 200 and set_cookies(answer) == [CLEAR]


@pytest.mark.parametrize("cookies", [None, {"authentication": "anything"}])
def test_logout_deletes_the_cookie(app, cookies):
    answer = fetch("/api/v1/user/logout", cookies=cookies)
    assert (answer.status_code, answer.content) == (200, b"")
    assert set_cookies(answer) == ["authentication=; Path=/; Max-Age=0; HttpOnly"]


def test_unreachable_database(make_server):
    make_server(TALLYWISE_DB_HOST="127.0.0.1:1")
    assert register("ada@example.org", "pw", "Ada").status_code == 500
    assert login("ada@example.org", "pw").status_code == 401
    answer = fetch("/dashboard", cookies={"authentication": token()})
    assert answer.status_code == 200
    assert answer.text.count('class="budget-item"') == 1 and "New Budget" in answer.text
    answer = post_form("/api/v1/budget/new", {"name": "x"}, cookies={"authentication": token()})
    assert answer.status_code == 500
