"""The budget's page and its forms against the real binary and a real database: every route for
every kind of caller, the rules that keep an owner, and the activity each write leaves."""
import re

import pytest

from app.helpers import BASE, fetch, post_form, session_for
from app.test_invites import make_link

NEW = "/api/v1/budget/new"


def form_token(page):
    found = re.search(r'name="form_token" value="([0-9a-f]{64})"', page)
    return found.group(1) if found else ""


@pytest.fixture
def shared(app, pg):
    """Ada owns "Household" with Bob as editor and Cleo as viewer; Dan owns "Club". Returns
    the budgets' IDs and each person's cookies and form token."""
    people = {}
    for name in ("Ada", "Bob", "Cleo", "Dan"):
        cookies, uid = session_for(f"{name.lower()}@example.org", "pw", name)
        people[name] = {"cookies": cookies, "id": uid}
    assert post_form(NEW, {"name": "Household"}, cookies=people["Ada"]["cookies"]).status_code == 200
    assert post_form(NEW, {"name": "Club"}, cookies=people["Dan"]["cookies"]).status_code == 200
    [(household,)] = pg.query("SELECT id FROM budgets WHERE name = 'Household'")
    [(club,)] = pg.query("SELECT id FROM budgets WHERE name = 'Club'")
    pg.query("INSERT INTO user_budgets (user_id, budget_id, role) VALUES (%s, %s, 'editor'), "
             "(%s, %s, 'viewer')", people["Bob"]["id"], household, people["Cleo"]["id"], household)
    for name, budget in (("Ada", household), ("Bob", household), ("Cleo", household),
                         ("Dan", club)):
        page = fetch(f"/budgets/{budget}", cookies=people[name]["cookies"])
        assert page.status_code == 200, name
        people[name]["token"] = form_token(page.text)
        assert people[name]["token"], name
    return {"household": household, "club": club, "people": people}


def state(pg):
    """Everything the sharing forms can change, as one comparable value."""
    return (pg.query("SELECT id, name, version FROM budgets ORDER BY id"),
            pg.query("SELECT budget_id, user_id, role, version FROM user_budgets ORDER BY 1, 2"),
            pg.query("SELECT count(*) FROM activity"),
            pg.query("SELECT * FROM activity ORDER BY id"),
            pg.query("SELECT * FROM invitations ORDER BY id"),
            pg.query("SELECT * FROM users ORDER BY id"),
            pg.query("SELECT * FROM session_floors ORDER BY user_id"))


def routes(s):
    h, bob = s["household"], s["people"]["Bob"]["id"]
    return [
        ("GET", f"/budgets/{h}", {}),
        ("GET", f"/budgets/{h}/activity", {}),
        ("POST", f"/budgets/{h}/name", {"name": "Home", "version": "1"}),
        ("POST", f"/budgets/{h}/members/{bob}/role", {"role": "viewer", "version": "1"}),
        ("POST", f"/budgets/{h}/members/{bob}/remove", {}),
        ("POST", f"/budgets/{h}/leave", {}),
        ("POST", f"/budgets/{h}/delete", {"confirm": "Household"}),
    ]


# The status of each route of routes() for each caller. Ada is the last owner and may not leave;
# Bob may remove himself; Dan, a member of another budget, gets what an unknown budget gets;
# without a session a page is sent to /login with 307, a post with 303.
CALLERS = [
    ("Ada", [200, 200, 303, 303, 303, 409, 303]),
    ("Bob", [200, 200, 403, 403, 303, 303, 403]),
    ("Cleo", [200, 200, 403, 403, 403, 303, 403]),
    ("Dan", [404, 404, 404, 404, 404, 404, 404]),
    (None, [307, 307, 303, 303, 303, 303, 303]),
]


@pytest.mark.parametrize("caller,statuses", CALLERS, ids=[c or "logged out" for c, _ in CALLERS])
def test_every_route_for_every_caller(shared, pg, caller, statuses):
    person = shared["people"].get(caller, {})
    for index, (method, path, fields) in enumerate(routes(shared)):
        before = state(pg)
        cookies = person.get("cookies")
        if method == "GET":
            answer = fetch(path, cookies=cookies)
        else:
            answer = post_form(path, {"form_token": person.get("token", ""), **fields},
                               cookies=cookies)
        assert answer.status_code == statuses[index], (method, path)
        after = state(pg)
        if answer.status_code == 303 and caller:
            assert after != before, (method, path)
            # Put the budget back as the fixture made it, for the next route.
            pg.query("DELETE FROM user_budgets; DELETE FROM activity; DELETE FROM budgets")
            for (bid, name, version) in before[0]:
                pg.query("INSERT INTO budgets (id, name, version) VALUES (%s, %s, %s)",
                         bid, name, version)
            for (bid, uid, role, version) in before[1]:
                pg.query("INSERT INTO user_budgets VALUES (%s, %s, %s, %s)",
                         uid, bid, role, version)
        else:
            assert after == before, (method, path)
        if caller is None:
            assert answer.headers["Location"] == "/login"


def refused_forms(h, club, club_invite, club_link, ada, dan):
    """Posts of the invitation and account forms that must be refused, with the status each
    gets; none may change a row."""
    own = {"form_token": ada["token"]}
    return [
        # Another budget's identifiers inside the path of a form Ada may send for her own.
        (f"/budgets/{club}/invites", {**own, "form_key": "k" * 32, "role": "owner"},
         ada["cookies"], {}, 404),
        (f"/budgets/{h}/invites/{club_invite}/revoke", own, ada["cookies"], {}, 404),
        (f"/budgets/{club}/invites/{club_invite}/revoke", own, ada["cookies"], {}, 404),
        # A link's forms without a valid token of the session, or from another site.
        (f"/invites/{club_link}/accept", {}, ada["cookies"], {}, 403),
        (f"/invites/{club_link}/accept", {"form_token": dan["token"]}, ada["cookies"], {}, 403),
        (f"/invites/{club_link}/accept", own, ada["cookies"], {"Sec-Fetch-Site": "cross-site"},
         403),
        (f"/invites/{'0' * 64}/accept", own, ada["cookies"], {}, 404),
        # The account's forms the same way.
        ("/account/name", {"name": "X", "password": "pw"}, ada["cookies"], {}, 403),
        ("/account/name", {"form_token": dan["token"], "name": "X", "password": "pw"},
         ada["cookies"], {}, 403),
        ("/account/password", {**own, "password": "pw", "new_password": "a longer one"},
         ada["cookies"], {"Sec-Fetch-Site": "cross-site"}, 403),
        ("/account/signout", {"form_token": dan["token"]}, ada["cookies"], {}, 403),
        ("/account/delete", {"form_token": dan["token"], "password": "pw"}, ada["cookies"], {},
         403),
        ("/account/delete", {**own, "password": "pw"}, ada["cookies"],
         {"Sec-Fetch-Site": "cross-site"}, 403),
    ]


def test_refused_posts_change_nothing(shared, pg):
    h, club = shared["household"], shared["club"]
    ada, dan = shared["people"]["Ada"], shared["people"]["Dan"]
    before = state(pg)
    cases = [
        # Without the form token, with another session's, from another site.
        ({"name": "Home", "version": "1"}, ada["cookies"], {}, 403),
        ({"form_token": dan["token"], "name": "Home", "version": "1"}, ada["cookies"], {}, 403),
        ({"form_token": ada["token"], "name": "Home", "version": "1"}, ada["cookies"],
         {"Sec-Fetch-Site": "cross-site"}, 403),
        # A stale form, an empty name.
        ({"form_token": ada["token"], "name": "Home", "version": "7"}, ada["cookies"], {}, 409),
        ({"form_token": ada["token"], "name": "", "version": "1"}, ada["cookies"], {}, 422),
    ]
    import requests
    for fields, cookies, headers, status in cases:
        answer = requests.post(f"{BASE}/budgets/{h}/name", data=fields, cookies=cookies,
                               headers=headers, allow_redirects=False, timeout=30)
        assert answer.status_code == status, fields
    # Identifiers of another budget inside the path of Ada's.
    dan_id = dan["id"]
    for path in (f"/budgets/{h}/members/{dan_id}/role", f"/budgets/{h}/members/{dan_id}/remove",
                 f"/budgets/{club}/members/{dan_id}/remove", f"/budgets/{club}/name"):
        answer = post_form(path, {"form_token": ada["token"], "role": "viewer", "version": "1",
                                  "name": "Mine"}, cookies=ada["cookies"])
        assert answer.status_code == 404, path
    # Invitation and account forms: another budget's identifiers, an unknown link, no token,
    # another session's token, another site.
    assert state(pg) == before
    dan_link = make_link(dan["cookies"], club, "viewer")
    [(dan_invite,)] = pg.query("SELECT id FROM invitations WHERE budget_id = %s", club)
    before = state(pg)
    for path, fields, cookies, headers, status in refused_forms(h, club, dan_invite, dan_link,
                                                                ada, dan):
        answer = requests.post(f"{BASE}{path}", data=fields, cookies=cookies, headers=headers,
                               allow_redirects=False, timeout=30)
        assert answer.status_code == status, (path, fields, headers)
    # The last owner cannot be demoted.
    answer = post_form(f"/budgets/{h}/members/{ada['id']}/role",
                       {"form_token": ada["token"], "role": "editor", "version": "1"},
                       cookies=ada["cookies"])
    assert answer.status_code == 409
    assert "A budget keeps at least one owner." in answer.text
    assert state(pg) == before


def test_writes_leave_activity_and_removed_members_lose_access(shared, pg):
    h = shared["household"]
    ada, bob = shared["people"]["Ada"], shared["people"]["Bob"]
    post = lambda path, **fields: post_form(path, {"form_token": ada["token"], **fields},
                                            cookies=ada["cookies"])
    assert post(f"/budgets/{h}/name", name="Home & Co", version="1").headers["Location"] == \
        f"/budgets/{h}"
    assert post(f"/budgets/{h}/members/{bob['id']}/role", role="owner",
                version="1").status_code == 303
    assert post(f"/budgets/{h}/members/{ada['id']}/role", role="viewer",
                version="1").status_code == 303  # Bob is an owner now
    assert fetch(f"/budgets/{h}", cookies=bob["cookies"]).status_code == 200
    bob_token = bob["token"]
    assert post_form(f"/budgets/{h}/members/{ada['id']}/remove", {"form_token": bob_token},
                     cookies=bob["cookies"]).status_code == 303
    assert fetch(f"/budgets/{h}", cookies=ada["cookies"]).status_code == 404
    logged = pg.query("SELECT actor_name, kind, before, after FROM activity ORDER BY at, id")
    assert logged == [
        ("Ada", "renamed", "Household", "Home & Co"),
        ("Ada", "role changed", "Bob: editor", "Bob: owner"),
        ("Ada", "role changed", "Ada: owner", "Ada: viewer"),
        ("Bob", "member removed", "Ada: viewer", None),
    ]


def test_delete_takes_the_budget_off_every_dashboard(shared, pg):
    h = shared["household"]
    ada, bob = shared["people"]["Ada"], shared["people"]["Bob"]
    answer = post_form(f"/budgets/{h}/delete", {"form_token": ada["token"], "confirm": "Household"},
                       cookies=ada["cookies"])
    assert (answer.status_code, answer.headers["Location"]) == (303, "/dashboard")
    for person in (ada, bob):
        assert "Household" not in fetch("/dashboard", cookies=person["cookies"]).text
    assert pg.query("SELECT count(*) FROM budgets WHERE id = %s", h) == [(0,)]
    assert pg.query("SELECT count(*) FROM activity") == [(0,)]


def test_activity_is_paged_newest_first(shared, pg):
    h, ada = shared["household"], shared["people"]["Ada"]
    pg.query("INSERT INTO activity (id, budget_id, actor_name, at, kind, before, after) "
             "SELECT 'a' || lpad(i::text, 4, '0'), %s, 'Ada', "
             "'2026-01-01'::timestamptz + i * interval '1 minute', 'renamed', 'n' || (i - 1), "
             "'n' || i FROM generate_series(1, 120) AS i", h)
    seen, path = [], f"/budgets/{h}/activity"
    while path:
        page = fetch(path, cookies=ada["cookies"])
        assert page.status_code == 200
        seen += [int(n) for n in re.findall(r"<td>n\d+</td><td>n(\d+)</td>", page.text)]
        older = re.search(r'href="(/budgets/[^"]+/activity\?after=\w+)"', page.text)
        path = older.group(1) if older else None
    assert seen == list(range(120, 0, -1))
    assert fetch(f"/budgets/{h}/activity?after=x'", cookies=ada["cookies"]).status_code == 400
