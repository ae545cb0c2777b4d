"""The dashboard, the budget pages and budget creation against a real database."""

import threading

import pytest

from app.helpers import fetch, post_form, session_for, set_cookies, token

NEW = "/api/v1/budget/new"


def tiles(page):
    return page.count('class="budget-item"')


def test_pages_without_a_session_redirect_to_login(app, pg):
    for path in ("/dashboard", "/budget/x", "/budgets/x"):
        answer = fetch(path)
        assert answer.status_code == 307 and answer.headers["Location"] == "/login"
        assert answer.headers["Content-Type"] == "text/html; charset=utf-8"
        assert answer.content == b'<a href="/login">Temporary Redirect</a>.\n\n'
        assert set_cookies(answer) == []
    answer = fetch("/dashboard", cookies={"authentication": token(exp_in=-1)})
    assert answer.status_code == 307
    assert set_cookies(answer) == ["authentication=; Path=/; Max-Age=0"]

    answer = post_form(NEW, {"name": "x"})
    assert answer.status_code == 307 and answer.headers["Location"] == "/login"
    assert answer.content == b"" and "Content-Type" not in answer.headers
    assert pg.query("SELECT count(*) FROM budgets") == [(0,)]


def test_new_user_sees_only_the_new_budget_tile(app):
    cookies, _ = session_for("ada@example.org", "pw", "Ada <b>")
    answer = fetch("/dashboard", cookies=cookies)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "text/html; charset=utf-8"
    assert tiles(answer.text) == 1
    assert "Tallywise - Ada &lt;b&gt;" in answer.text


NAMES = [
    ("plain", "Holidays", "Holidays"),
    ("quote", "O'Brien \"x\"", "O&#39;Brien &#34;x&#34;"),
    ("markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"),
    ("amp plus", "a & b + c", "a &amp; b &#43; c"),
    ("non-ascii", "Küche € 日本", "Küche € 日本"),
    ("backslash", "C:\\temp\\'x'", "C:\\temp\\&#39;x&#39;"),
]


@pytest.mark.parametrize("case,name,shown", NAMES, ids=[n[0] for n in NAMES])
def test_budget_names_are_stored_intact_and_shown_escaped(app, pg, case, name, shown):
    cookies, uid = session_for("ada@example.org", "pw")
    answer = post_form(NEW, {"name": name}, cookies=cookies)
    assert (answer.status_code, answer.content) == (200, b"")
    [(bid, stored)] = pg.query(
        "SELECT b.id, b.name FROM budgets b JOIN user_budgets ub ON ub.budget_id = b.id "
        "WHERE ub.user_id = %s", uid)
    assert stored == name
    page = fetch("/dashboard", cookies=cookies).text
    assert tiles(page) == 2
    assert f'<a href="/budgets/{bid}">{shown}</a>' in page


def test_nul_byte_in_a_name_is_dropped(app, pg):
    cookies, _ = session_for("ada@example.org", "pw")
    answer = post_form(NEW, {"name": "a\0b"}, cookies=cookies)
    assert answer.status_code == 200
    assert pg.query("SELECT name FROM budgets") == [("ab",)]


@pytest.mark.parametrize("body,query", [({}, ""), ({"other": "x"}, ""), ({}, "?name=x")])
def test_missing_name_is_406(app, pg, body, query):
    cookies, _ = session_for("ada@example.org", "pw")
    answer = post_form(NEW, body, cookies=cookies, query=query)
    assert (answer.status_code, answer.content) == (406, b"")
    assert pg.query("SELECT count(*) FROM budgets") == [(0,)]


def test_empty_name_is_accepted(app, pg):
    cookies, _ = session_for("ada@example.org", "pw")
    answer = post_form(NEW, {"name": ""}, cookies=cookies)
    assert (answer.status_code, answer.content) == (200, b"")
    assert pg.query("SELECT name FROM budgets") == [(None,)]


def test_budget_pages_only_show_the_callers_budgets(app, pg):
    ada, ada_id = session_for("ada@example.org", "pw", "Ada")
    bob, _ = session_for("bob@example.org", "pw", "Bob")
    assert post_form(NEW, {"name": "Ada's"}, cookies=ada).status_code == 200
    assert post_form(NEW, {"name": "Bob's"}, cookies=bob).status_code == 200
    [(ada_budget,)] = pg.query("SELECT budget_id FROM user_budgets WHERE user_id = %s", ada_id)

    answer = fetch(f"/budget/{ada_budget}", cookies=ada)
    assert answer.status_code == 200
    assert "Ada&#39;s" in answer.text and "Bob&#39;s" not in answer.text
    assert tiles(answer.text) == 2
    # The tiles' address is the budget's own page.
    answer = fetch(f"/budgets/{ada_budget}", cookies=ada)
    assert answer.status_code == 200
    assert "<h1>Ada&#39;s</h1>" in answer.text and "Bob&#39;s" not in answer.text

    # Another user's budget is answered exactly like one that does not exist.
    other = fetch(f"/budget/{ada_budget}", cookies=bob)
    unknown = fetch("/budget/01ARZ3NDEKTSV4RRFFQ69G5FAV", cookies=bob)
    for answer in (other, unknown):
        assert (answer.status_code, answer.content) == (401, b"")
        assert "Content-Type" not in answer.headers
    out = app.stdout().splitlines()
    assert out[-1].startswith("Error #01: ") and out[-3].startswith("Error #01: ")
    assert out[-1] == out[-3]


def test_new_tile_after_reload(app, pg):
    cookies, _ = session_for("ada@example.org", "pw")
    for i in range(3):
        assert post_form(NEW, {"name": f"b{i}"}, cookies=cookies).status_code == 200
    page = fetch("/dashboard", cookies=cookies).text
    assert tiles(page) == 4
    for i in range(3):
        assert f">b{i}</a>" in page


@pytest.mark.parametrize("name,error", [
    ("n" * 200, None),
    ("\u5bb6" * 200, None),
    ("n" * 201, 'form field "name" is 201 characters long, more than the 200 allowed'),
    ("\u5bb6" * 201, 'form field "name" is 201 characters long, more than the 200 allowed'),
    ("n" * 4097, 'form field "name" is 4097 bytes long, more than the 4096 allowed'),
], ids=["at the bound", "three-byte characters at the bound", "one character past",
        "three-byte characters one past", "past the byte bound"])
def test_budget_name_length_is_bounded(app, pg, name, error):
    cookies, _ = session_for("ada@example.org", "pw")
    answer = post_form(NEW, {"name": name}, cookies=cookies)
    assert (answer.status_code, answer.content) == (413 if error else 200, b"")
    assert pg.query("SELECT name FROM budgets") == ([] if error else [(name,)])
    assert pg.query("SELECT count(*) FROM user_budgets") == [(0 if error else 1,)]
    if error:
        assert app.stdout().splitlines()[-1] == f"Error #01: {error}"


def hold_budgets(pg, user_id, n):
    """Gives the user `n` budgets, stored directly."""
    with pg.connect() as conn:
        conn.execute("INSERT INTO budgets (id, name) SELECT 'b' || lpad(i::text, 25, '0'), 'held' "
                     "FROM generate_series(1, %s) AS i", (n,))
        conn.execute("INSERT INTO user_budgets (user_id, budget_id) SELECT %s, id FROM budgets",
                     (user_id,))


def test_budgets_per_user_are_bounded(app, pg):
    cookies, user_id = session_for("ada@example.org", "pw")
    hold_budgets(pg, user_id, 999)
    assert post_form(NEW, {"name": "the thousandth"}, cookies=cookies).status_code == 200
    answer = post_form(NEW, {"name": "one too many"}, cookies=cookies)
    assert (answer.status_code, answer.content) == (413, b"")
    assert app.stdout().splitlines()[-1] == (
        f"Error #01: user {user_id} has 1000 budgets; 1000 is the most allowed")
    assert pg.query("SELECT count(*) FROM budgets WHERE name = 'one too many'") == [(0,)]
    assert pg.query("SELECT count(*) FROM user_budgets") == [(1000,)]
    # Another user is not held back by the first one's budgets.
    other, _ = session_for("bob@example.org", "pw", "Bob")
    assert post_form(NEW, {"name": "Bob's"}, cookies=other).status_code == 200


@pytest.fixture
def slow_budget_inserts(pg):
    """Each insert of a budget named "race ..." waits 50 ms first, so that concurrent creations
    overlap between their count and their insert."""
    pg.query("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
             "$$BEGIN PERFORM pg_sleep(0.05); RETURN NEW; END$$")
    pg.query("CREATE TRIGGER slow_insert BEFORE INSERT ON budgets FOR EACH ROW "
             "WHEN (starts_with(NEW.name, 'race ')) EXECUTE FUNCTION slow_insert()")
    yield
    pg.query("DROP TRIGGER slow_insert ON budgets")
    pg.query("DROP FUNCTION slow_insert()")


def test_concurrent_creations_stop_at_the_bound(app, pg, slow_budget_inserts):
    cookies, user_id = session_for("ada@example.org", "pw")
    hold_budgets(pg, user_id, 990)
    answers = []

    def create(i):
        answers.append(post_form(NEW, {"name": f"race {i}"}, cookies=cookies).status_code)

    threads = [threading.Thread(target=create, args=(i,)) for i in range(30)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(answers) == [200] * 10 + [413] * 20
    assert pg.query("SELECT count(*) FROM user_budgets") == [(1000,)]
    assert pg.query("SELECT count(*) FROM budgets") == [(1000,)]


def test_listing_larger_than_the_reply_bound_shows_only_the_new_tile(app, pg):
    # 2,100 budgets with names of the largest stored length make a listing of over 8 MiB, more
    # than the database client takes in one reply: the dashboard then lists none of them, while
    # a budget page still opens by its address.
    cookies, user_id = session_for("ada@example.org", "pw")
    with pg.connect() as conn:
        conn.execute("INSERT INTO budgets (id, name) SELECT 'b' || lpad(i::text, 25, '0'), "
                     "repeat('n', 4096) FROM generate_series(1, 2100) AS i")
        conn.execute("INSERT INTO user_budgets (user_id, budget_id) SELECT %s, id FROM budgets",
                     (user_id,))
    answer = fetch("/dashboard", cookies=cookies)
    assert answer.status_code == 200
    assert tiles(answer.text) == 1
    one = fetch("/budget/b" + "1".zfill(25), cookies=cookies)
    assert (one.status_code, tiles(one.text)) == (200, 1)  # its listing does not fit either
    # Under the bound, the listing is whole again.
    pg.query("DELETE FROM user_budgets WHERE budget_id > %s", "b" + "1900".zfill(25))
    assert tiles(fetch("/dashboard", cookies=cookies).text) == 1901
