"""An installation from before the role split, upgraded as the operator's page says: the program
ran as the owner on a v1 database; after migrate.sh it runs as the runtime role on the same data,
and every user's pages are as they were."""
import re

from app.helpers import fetch, login, post_form, session_for
from database.conftest import migrate


def dashboard(cookies):
    page = fetch("/dashboard", cookies=cookies)
    assert page.status_code == 200
    return sorted(re.findall(r'<a href="/budgets/(\w+)">([^<]*)</a>', page.text))


def test_v1_installation_keeps_its_users_and_budgets_after_the_split(pg, make_database,
                                                                     make_server):
    database = make_database(v1=True)
    before = make_server(**{**pg.owner_env, "TALLYWISE_DB_NAME": database})
    users = {}
    for email, names in [("ada@example.org", ["Household", "Trip & <more>"]),
                         ("grace@example.org", ["Boat"])]:
        cookies, _ = session_for(email, "pw")
        for name in names:
            assert post_form("/api/v1/budget/new", {"name": name}, cookies=cookies).ok
        users[email] = dashboard(cookies)
    # Before the migration the budget's own page names the command; the others work.
    unmigrated = fetch(f"/budgets/{users['grace@example.org'][0][0]}", cookies=cookies)
    assert unmigrated.status_code == 503 and "bash deploy/migrate.sh" in unmigrated.text
    before.stop()

    done = migrate(pg, database)
    assert done.returncode == 0, done.stderr

    make_server(**{**pg.env, "TALLYWISE_DB_NAME": database})
    for email, tiles in users.items():
        answer = login(email, "pw")
        assert answer.status_code == 200
        cookies = {"authentication": answer.json()["token"]}
        assert dashboard(cookies) == tiles
        one = fetch(f"/budget/{tiles[0][0]}", cookies=cookies)
        assert one.status_code == 200 and tiles[0][1] in one.text
        # The budget's own page works on the migrated data; its creator is its owner.
        own = fetch(f"/budgets/{tiles[0][0]}", cookies=cookies)
        assert own.status_code == 200 and "Your role: owner" in own.text
    # Writes work too, as the runtime role.
    cookies, _ = session_for("new@example.org", "pw")
    assert post_form("/api/v1/budget/new", {"name": "Fresh"}, cookies=cookies).ok
    assert [name for _, name in dashboard(cookies)] == ["Fresh"]
