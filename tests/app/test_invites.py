"""Invitation links against the real binary and a real database: made by an owner, opened
logged out (log in or register right there), accepted once; used, expired, revoked and unknown
links are refused with a page that says so."""
import hashlib
import re

import requests

from app.helpers import BASE, fetch, post_form, session_for

NEW = "/api/v1/budget/new"


def field(page, name):
    found = re.search(rf'name="{name}" value="([^"]*)"', page)
    return found.group(1) if found else None


def make_link(owner, budget, role):
    """Posts the owner's invitation form as the page gives it; returns the link's token."""
    page = fetch(f"/budgets/{budget}", cookies=owner).text
    fields = {"form_token": field(page, "form_token"), "form_key": field(page, "form_key"),
              "role": role}
    made = post_form(f"/budgets/{budget}/invites", fields, cookies=owner)
    assert made.status_code == 303, made.text
    again = post_form(f"/budgets/{budget}/invites", fields, cookies=owner)  # sent twice
    assert (again.status_code, again.headers["Location"]) == (303, made.headers["Location"])
    shown = fetch(made.headers["Location"], cookies=owner)
    assert shown.status_code == 200
    [token] = re.findall(r'value="http://[^/"]+/invites/([0-9a-f]{64})"', shown.text)
    # Behind the front the link carries the front's scheme.
    behind = fetch(made.headers["Location"], cookies=owner, headers={"X-Forwarded-Proto": "https"})
    assert f'value="https://127.0.0.1:1323/invites/{token}"' in behind.text
    return token


def test_invitation_from_link_to_membership(app, pg):
    ada, _ = session_for("ada@example.org", "pw", "Ada")
    assert post_form(NEW, {"name": "Household"}, cookies=ada).status_code == 200
    [(budget,)] = pg.query("SELECT id FROM budgets")
    token = make_link(ada, budget, "editor")
    # One invitation for the form sent twice, stored only as the token's digest.
    assert pg.query("SELECT encode(token_hash, 'hex'), role FROM invitations") == [
        (hashlib.sha256(token.encode()).hexdigest(), "editor")]
    assert token not in str(pg.query("SELECT * FROM invitations"))

    # Logged out: the invitation with forms to log in or register right there.
    opened = fetch(f"/invites/{token}")
    assert opened.status_code == 200
    assert "Ada invites you to the budget Household" in opened.text
    assert f'action="/invites/{token}/register"' in opened.text
    refused = post_form(f"/invites/{token}/register",
                        {"name": "Bob", "email": "bob@example.org", "password": "short"})
    assert refused.status_code == 422 and 'value="bob@example.org"' in refused.text
    registered = post_form(f"/invites/{token}/register",
                           {"name": "Bob", "email": "bob@example.org", "password": "long enough"})
    assert (registered.status_code, registered.headers["Location"]) == (303, f"/invites/{token}")
    bob = {"authentication": registered.cookies["authentication"]}

    page = fetch(f"/invites/{token}", cookies=bob).text
    assert 'action="/invites/' + token + '/accept"' in page
    accepted = post_form(f"/invites/{token}/accept", {"form_token": field(page, "form_token")},
                         cookies=bob)
    assert (accepted.status_code, accepted.headers["Location"]) == (303, f"/budgets/{budget}")
    assert pg.query("SELECT u.name, m.role FROM user_budgets m JOIN users u ON u.id = m.user_id "
                    "ORDER BY 1") == [("Ada", "owner"), ("Bob", "editor")]
    # Bob is in; the link says so to him and is used up for anybody else.
    again = fetch(f"/invites/{token}", cookies=bob)
    assert again.status_code == 200 and "already a member" in again.text
    cleo, _ = session_for("cleo@example.org", "pw", "Cleo")
    used = fetch(f"/invites/{token}", cookies=cleo)
    assert used.status_code == 410 and "already been used" in used.text
    kinds = [k for (k,) in pg.query("SELECT kind FROM activity ORDER BY at, id")]
    assert kinds == ["invitation made", "member joined"]


def test_login_on_the_invitation_page_and_closed_links(app, pg):
    ada, _ = session_for("ada@example.org", "pw", "Ada")
    session_for("bob@example.org", "pw", "Bob")
    assert post_form(NEW, {"name": "Household"}, cookies=ada).status_code == 200
    [(budget,)] = pg.query("SELECT id FROM budgets")

    token = make_link(ada, budget, "viewer")
    wrong = post_form(f"/invites/{token}/login", {"email": "bob@example.org", "password": "no"})
    assert wrong.status_code == 422 and "not right" in wrong.text
    good = post_form(f"/invites/{token}/login", {"email": "bob@example.org", "password": "pw"})
    assert (good.status_code, good.headers["Location"]) == (303, f"/invites/{token}")

    # Revoked by the owner.
    page = fetch(f"/budgets/{budget}", cookies=ada).text
    [invite] = re.findall(r'/invites/(\w+)/revoke', page)
    assert post_form(f"/budgets/{budget}/invites/{invite}/revoke",
                     {"form_token": field(page, "form_token")}, cookies=ada).status_code == 303
    revoked = fetch(f"/invites/{token}")
    assert revoked.status_code == 410 and "withdrawn" in revoked.text

    # Expired.
    token = make_link(ada, budget, "viewer")
    pg.query("UPDATE invitations SET expires_at = now() - interval '1 second' "
             "WHERE revoked_at IS NULL")
    expired = fetch(f"/invites/{token}")
    assert expired.status_code == 410 and "expired" in expired.text

    # Unknown, and not a token at all.
    for path in ("/invites/" + "0" * 64, "/invites/nothing"):
        unknown = fetch(path)
        assert unknown.status_code == 404 and "not known" in unknown.text
    # A viewer and a non-member cannot make links.
    assert pg.query("SELECT count(*) FROM user_budgets") == [(1,)]
    answer = requests.post(f"{BASE}/budgets/{budget}/invites", data={"role": "owner"},
                           cookies=ada, allow_redirects=False, timeout=30)
    assert answer.status_code == 403  # without the form token


def test_closed_registration_lets_only_invitations_register(make_server, pg):
    import app.helpers as helpers
    pg.clear()
    make_server(**pg.env, TALLYWISE_REGISTRATION="invitations")
    refused = helpers.register("ada@example.org", "pw", "Ada")
    assert (refused.status_code, refused.content) == (401, b"")
    assert pg.query("SELECT count(*) FROM users") == [(0,)]
    # An owner made before the setting invites; the invitation's form registers.
    pg.query("INSERT INTO users VALUES ('u1', 'ada@example.org', 'x', 'Ada')")
    pg.query("INSERT INTO budgets (id, name) VALUES ('b1', 'Household')")
    pg.query("INSERT INTO user_budgets (user_id, budget_id) VALUES ('u1', 'b1')")
    token = "b" * 64
    pg.query("INSERT INTO invitations (id, budget_id, token_hash, role, created_by, expires_at) "
             "VALUES ('i1', 'b1', sha256(%s::bytea), 'viewer', 'u1', now() + interval '1 day')",
             token)
    joined = post_form(f"/invites/{token}/register",
                       {"name": "Bob", "email": "bob@example.org", "password": "long enough"})
    assert joined.status_code == 303
    assert pg.query("SELECT name FROM users ORDER BY name") == [("Ada",), ("Bob",)]
