"""The account page against the real binary and database: name and password changed with the
current password, sign out everywhere, and deleting the account with the budgets it alone owns."""
import re

import jwt as pyjwt

from apptesting import TEST_KEY
from app.helpers import fetch, login, post_form, session_for
from app.test_sharing import form_token

NEW = "/api/v1/budget/new"


def test_name_and_password_need_the_current_password(app, pg):
    ada, uid = session_for("ada@example.org", "pw", "Ada")
    token = form_token(fetch("/account", cookies=ada).text)
    wrong = post_form("/account/name", {"form_token": token, "name": "Ada L.", "password": "no"},
                      cookies=ada)
    assert wrong.status_code == 422 and 'value="Ada L."' in wrong.text
    assert pg.query("SELECT name FROM users") == [("Ada",)]
    done = post_form("/account/name", {"form_token": token, "name": "Ada L.", "password": "pw"},
                     cookies=ada)
    assert (done.status_code, done.headers["Location"]) == (303, "/account?done=name")
    assert pg.query("SELECT name FROM users") == [("Ada L.",)]

    short = post_form("/account/password", {"form_token": token, "password": "pw",
                                            "new_password": "short"}, cookies=ada)
    assert short.status_code == 422
    done = post_form("/account/password", {"form_token": token, "password": "pw",
                                           "new_password": "a longer one"}, cookies=ada)
    assert done.status_code == 303
    assert login("ada@example.org", "pw").status_code == 401
    assert login("ada@example.org", "a longer one").status_code == 200


def test_sign_out_everywhere_ends_older_sessions_on_these_pages(app, pg):
    ada, uid = session_for("ada@example.org", "pw", "Ada")
    assert post_form(NEW, {"name": "Household"}, cookies=ada).status_code == 200
    [(budget,)] = pg.query("SELECT id FROM budgets")
    token = form_token(fetch("/account", cookies=ada).text)
    # The floor is whole seconds: a session made in an earlier second is older.
    pg.query("INSERT INTO session_floors VALUES (%s, now() + interval '2 seconds')", uid)
    assert fetch(f"/budgets/{budget}", cookies=ada).status_code == 307
    pg.query("DELETE FROM session_floors")
    answer = post_form("/account/signout", {"form_token": token}, cookies=ada)
    assert (answer.status_code, answer.headers["Location"]) == (303, "/login")
    [(floor,)] = pg.query("SELECT extract(epoch FROM not_before)::bigint FROM session_floors")
    made = pyjwt.decode(ada["authentication"], TEST_KEY, algorithms=["HS256"])["exp"] - 72 * 3600
    if made < floor:
        assert fetch(f"/budgets/{budget}", cookies=ada).status_code == 307


def test_delete_account_takes_the_budgets_it_alone_owns(app, pg):
    ada, ada_id = session_for("ada@example.org", "pw", "Ada")
    bob, bob_id = session_for("bob@example.org", "pw", "Bob")
    for name in ("Alone", "Shared"):
        assert post_form(NEW, {"name": name}, cookies=ada).status_code == 200
    [(shared,)] = pg.query("SELECT id FROM budgets WHERE name = 'Shared'")
    pg.query("INSERT INTO user_budgets VALUES (%s, %s, 'owner')", bob_id, shared)
    page = fetch("/account", cookies=ada).text
    assert re.findall(r'<li>(\w+)</li>', page) == ["Alone"]
    token = form_token(page)
    refused = post_form("/account/delete", {"form_token": token, "password": "no"}, cookies=ada)
    assert refused.status_code == 422
    done = post_form("/account/delete", {"form_token": token, "password": "pw"}, cookies=ada)
    assert (done.status_code, done.headers["Location"]) == (303, "/")
    assert pg.query("SELECT name FROM budgets") == [("Shared",)]
    assert pg.query("SELECT user_id, role FROM user_budgets") == [(bob_id, "owner")]
    assert pg.query("SELECT email FROM users") == [("bob@example.org",)]
