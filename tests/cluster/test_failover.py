"""The primary database node fails under a load of budget creations, and comes back."""
import concurrent.futures
import time

import pytest

from .layout import cluster


def wait_until(what, seconds, check):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


# How the primary goes: its host crashes (Patroni and PostgreSQL killed; the others wait for
# its leader key to expire), or its Patroni is stopped (it stops PostgreSQL and hands over).
@pytest.mark.parametrize("failure", ["db-crash", "db-stop"])
def test_primary_fails_under_budget_creations_and_rejoins(layout, client, tag, failure):
    old = layout.leader()
    assert old, "no single leader at the start"
    old_node = layout.dbs.index(old) + 1
    pids = {f"app{n}": layout.pid(f"app{n}") for n in (1, 2, 3)}
    email = f"{tag}@example.org"
    assert client.register(email).status_code == 200
    cookies = client.login(email)

    # One user holds at most 1,000 budgets: each writer has users of its own, made before the
    # load, and moves to the next one every 900 creations.
    writers = 8
    emails = [f"{tag}-w{w}-{u}@example.org" for w in range(writers) for u in range(4)]
    with concurrent.futures.ThreadPoolExecutor(writers) as pool:
        assert set(pool.map(lambda e: client.register(e).status_code, emails)) == {200}
        sessions = list(pool.map(client.login, emails))

    results = []  # (name, status, time sent, time answered)
    state = {"crashed": None, "stop": False}

    def creator(w):
        i = 0
        while not state["stop"]:
            i += 1
            name = f"{tag}-fo-{w}-{i}"
            own = sessions[w * 4 + min(i // 900, 3)]
            sent = time.time()
            try:
                status = client.new_budget(name, own).status_code
            except Exception:
                status = None
            results.append((name, status, sent, time.time()))
            if status != 200:
                time.sleep(0.05)

    def recovered():
        # Writes work again once the last two seconds saw only successes, on every instance.
        if state["crashed"] is None or time.time() - state["crashed"] < 3:
            return False
        recent = [r for r in results if r[2] > time.time() - 2]
        return recent and all(r[1] == 200 for r in recent)

    with concurrent.futures.ThreadPoolExecutor(writers) as pool:
        workers = [pool.submit(creator, w) for w in range(writers)]
        time.sleep(2)
        state["crashed"] = time.time()
        cluster(failure, old_node)
        try:
            wait_until("writes to succeed again", 90, recovered)
            time.sleep(2)
        finally:
            state["stop"] = True
            for w in workers:
                w.result()

    # A standby was promoted; HAProxy leads to it.
    new = layout.leader()
    assert new and new != old
    failed = [r for r in results if r[1] != 200]
    assert failed or failure == "db-stop", "the crash went unnoticed"
    window = max(r[3] for r in failed) - min(r[2] for r in failed) if failed else 0.0
    print(f"\nfailover ({failure}): {len(failed)} of {len(results)} creations failed; writes "
          f"failed for {window:.1f} s after {old} went (new primary {new})")

    # Every creation answered 200 has both rows on the new primary; nothing is stored twice.
    ok = {r[0] for r in results if r[1] == 200}
    rows, server = layout.query(
        "SELECT b.name, count(ub.user_id) FROM budgets b LEFT JOIN user_budgets ub "
        "ON ub.budget_id = b.id WHERE b.name LIKE %s GROUP BY b.name", f"{tag}-fo-%")
    assert server == new
    stored = dict(rows)
    missing = [name for name in ok if stored.get(name) != 1]
    assert not missing, missing[:5]
    assert len(stored) == len({name for name, _ in rows})

    # The instances recovered without a restart: the same processes answer on all three.
    assert {f"app{n}": layout.pid(f"app{n}") for n in (1, 2, 3)} == pids
    since = time.time()
    for i in range(6):
        assert client.new_budget(f"{tag}-after-{i}", cookies).status_code == 200
    time.sleep(0.5)
    served = {e[3][-1][0] for e in layout.upstream_log()
              if e[0] >= since and e[1].startswith("POST /api/v1/budget/new")}
    assert len(served) == 3, served

    # The old primary comes back as a standby of the new one.
    cluster("db-start", old_node)
    wait_until("the old primary to stream as a standby", 90,
               lambda: layout.patroni(old, "replica?lag=1MB") == 200)
    assert layout.leader() == new
    wait_until("a synchronous standby", 30,
               lambda: any(layout.patroni(db, "sync") == 200 for db in layout.dbs if db != new))
