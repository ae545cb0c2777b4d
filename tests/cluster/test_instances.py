"""Three instances behind the front: sessions, many creations, an instance that dies."""
import concurrent.futures
import time

import pytest
import requests

from .layout import cluster

INSTANCE_PORT = ":1323"


def answered_by(layout, since, marker):
    """The instances that answered requests whose line holds `marker`, logged after `since`."""
    return {tried[-1][0] for stamp, request, _, tried in layout.upstream_log()
            if stamp >= since and marker in request and tried[-1][1] == "200"}


def test_a_session_made_through_one_instance_works_on_the_others(layout, client, tag):
    start = time.time()
    email = f"{tag}@example.org"
    assert client.register(email, name="Ada Session").status_code == 200
    cookies = client.login(email)
    for i in range(9):
        page = client.get(f"/dashboard?probe={tag}-{i}", cookies=cookies)
        assert page.status_code == 200
        assert "Ada Session" in page.text
    time.sleep(0.5)  # the access log is written after the answer
    assert answered_by(layout, start, f"probe={tag}") == {a + INSTANCE_PORT for a in layout.apps}


def test_instances_take_connections_from_the_front_only(layout):
    for app in layout.apps:
        with pytest.raises(requests.RequestException):
            requests.get(f"http://{app}:1323/login", timeout=1.5)


def test_a_thousand_creations_over_three_instances(layout, client, tag):
    """500 registrations and 500 budget creations, 24 at a time, round robin over the three
    instances: every one succeeds and every record is stored once under its own identifier.
    The instances' generators share their seed, so equal identifiers are made all the time."""
    start = time.time()
    users = [f"{tag}-{i}@example.org" for i in range(500)]
    with concurrent.futures.ThreadPoolExecutor(24) as pool:
        codes = list(pool.map(lambda e: client.register(e, name="Bulk").status_code, users))
        assert codes.count(200) == len(users), {c: codes.count(c) for c in set(codes)}

        owners = list(pool.map(client.login, users[:50]))
        names = [f"{tag}-budget-{i}" for i in range(500)]
        codes = list(pool.map(lambda i: client.new_budget(names[i], owners[i % 50]).status_code,
                              range(len(names))))
        assert codes.count(200) == len(names), {c: codes.count(c) for c in set(codes)}

    (rows, _) = layout.query("SELECT count(*), count(DISTINCT id) FROM users WHERE email LIKE %s",
                             f"{tag}-%")
    assert rows == [(500, 500)]
    (rows, _) = layout.query(
        "SELECT count(*), count(DISTINCT b.id), count(DISTINCT ub.user_id) FROM budgets b "
        "JOIN user_budgets ub ON ub.budget_id = b.id WHERE b.name LIKE %s", f"{tag}-budget-%")
    assert rows == [(500, 500, 50)]
    time.sleep(0.5)
    assert answered_by(layout, start, "POST /api/v1/budget/new") == {
        a + INSTANCE_PORT for a in layout.apps}


def run_mixed_load(client, owners, tag, seconds, events):
    """GETs and budget creations from 12 threads for `seconds`; `events` is a list of
    (at seconds, action) run meanwhile. Worker w reads and writes as owners[w]: one user holds
    at most 1,000 budgets, which all workers together pass within seconds, while one worker
    makes a few hundred in the 14 s used here. Returns [(kind, name or path, status, time)]."""
    deadline = time.time() + seconds
    results = []

    def worker(w):
        cookies = owners[w]
        i = 0
        while time.time() < deadline:
            i += 1
            if i % 3 == 0:
                name = f"{tag}-mixed-{w}-{i}"
                try:
                    status = client.new_budget(name, cookies).status_code
                except Exception:  # a connection the front dropped: an unanswered POST
                    status = None
                results.append(("POST", name, status, time.time()))
            else:
                path = f"/dashboard?mixed={tag}-{w}-{i}"
                try:
                    status = client.get(path, cookies=cookies).status_code
                except Exception:
                    status = None
                results.append(("GET", path, status, time.time()))

    began = time.time()
    with concurrent.futures.ThreadPoolExecutor(13) as pool:
        workers = [pool.submit(worker, w) for w in range(12)]
        for at, action in events:
            time.sleep(max(0, began + at - time.time()))
            action()
        for w in workers:
            w.result()
    return results


def test_an_instance_killed_under_load(layout, client, tag):
    emails = [f"{tag}-{w}@example.org" for w in range(12)]
    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        assert set(pool.map(lambda e: client.register(e).status_code, emails)) == {200}
        owners = list(pool.map(client.login, emails))
    dead = layout.apps[1] + INSTANCE_PORT
    marks = {}

    def kill():
        marks["killed"] = time.time()
        cluster("app-stop", 2)

    def restart():
        marks["restarting"] = time.time()
        cluster("app-start", 2)
        marks["restarted"] = time.time()

    results = run_mixed_load(client, owners, tag, 14, [(2, kill), (7, restart)])
    time.sleep(0.5)

    # Every GET was answered, through another instance when the dead one failed it.
    gets = [r for r in results if r[0] == "GET"]
    assert len(gets) > 100
    assert {r[2] for r in gets} == {200}, [r for r in gets if r[2] != 200][:5]

    # No POST was applied twice: one row per name at most, exactly one for every 200.
    posts = {r[1]: r[2] for r in results if r[0] == "POST"}
    (rows, _) = layout.query("SELECT name, count(*) FROM budgets WHERE name LIKE %s GROUP BY name",
                             f"{tag}-mixed-%")
    stored = dict(rows)
    assert max(stored.values()) == 1
    assert all(stored.get(name) == 1 for name, status in posts.items() if status == 200)
    assert set(stored) <= set(posts)
    # A failed POST was answered as failed, never passed on and applied again.
    assert {s for s in posts.values()} <= {200, 502, None}
    log = [e for e in layout.upstream_log() if e[0] >= marks["killed"] - 2]

    # While it was dead the front tried the dead instance only now and then (passive checks:
    # two failures put it aside for three seconds), and it answered again after its restart.
    while_dead = [e for e in log if marks["killed"] + 0.5 <= e[0] <= marks["restarting"]]
    tries_dead = sum(1 for e in while_dead for instance, _ in e[3] if instance == dead)
    assert len(while_dead) > 100
    assert tries_dead <= 12, tries_dead
    back = [e for e in log if e[0] > marks["restarted"] and e[3][-1] == (dead, "200")]
    assert back, "the restarted instance got no request"
    print(f"\nkilled instance: {tries_dead} tries of {len(while_dead)} requests while dead; "
          f"back {back[0][0] - marks['restarted']:.1f} s after its restart")
