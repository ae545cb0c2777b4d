"""The primary database node fails under a load of budget creations, and comes back."""
import concurrent.futures
import subprocess
import time

import pytest

from .layout import cluster


def unprotected_spells(samples):
    """[(from, to)]: the spells in which the node that was primary had no synchronous standby
    streaming, each from its first sample to its last."""
    primaries = sorted((s for s in samples if s["primary"]), key=lambda s: s["t"])
    spells, start, last = [], None, None
    for s in primaries:
        if s["sync"] == 0:
            start = s["t"] if start is None else start
            last = s["t"]
        elif start is not None:
            spells.append((start, last))
            start = None
    if start is not None:
        spells.append((start, last))
    return spells


def check_no_write_acknowledged_on_one_node(samples, results, failure):
    """No write was acknowledged while the primary had no synchronous standby: none was sent
    and answered 200 within a spell without one. Prints what the failover cost."""
    primaries = [s for s in samples if s["primary"]]
    assert primaries, "no sample of a primary"
    # Strict mode: a primary without a standby names '*', never nothing.
    unsynchronous = [s for s in primaries if s["names"] == ""]
    spells = unprotected_spells(samples)
    acked = [r for r in results if r[1] == 200]
    on_one_node = [r for r in acked for start, end in spells if start <= r[2] and r[3] <= end]
    longest = max((end - start for start, end in spells), default=0.0)
    acks = sorted(r[3] for r in acked)
    pause = max((b - a for a, b in zip(acks, acks[1:])), default=0.0)
    slowest = max((r[3] - r[2] for r in acked), default=0.0)
    print(f"\n{failure}: {len(samples)} samples; longest spell without a synchronous standby "
          f"{longest:.2f} s, {len(on_one_node)} writes acknowledged in one; longest pause "
          f"between acknowledged writes {pause:.2f} s; slowest acknowledged write {slowest:.2f} s")
    assert not on_one_node, on_one_node[:5]
    assert not unsynchronous, f"synchronous replication off in {len(unsynchronous)} samples"


BURST_THREADS = 24
BURST_ROUNDS = 4


def dashboards_at_once(client, cookies, budget):
    """Dashboards from BURST_THREADS threads at once, BURST_ROUNDS each; returns the failed
    ones: (status or error, whether the page named `budget`)."""
    def one(_):
        try:
            page = client.get("/dashboard", cookies=cookies)
        except Exception as error:
            return (repr(error), False)
        return (page.status_code, budget in page.text)

    with concurrent.futures.ThreadPoolExecutor(BURST_THREADS) as pool:
        answers = list(pool.map(one, range(BURST_THREADS * BURST_ROUNDS)))
    return [a for a in answers if a != (200, True)]


def wait_until(what, seconds, check):
    """Retries `check` every 0.2 s until it returns a true value; a check that raises counts
    as not yet."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            value = check()
        except subprocess.CalledProcessError:
            value = None
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


# How the primary goes: its host crashes (Patroni and PostgreSQL killed; the others wait for
# its leader key to expire), or a planned stop (a switchover through the authenticated REST
# interface, then Patroni stopped).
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

    # Each instance's pool holds many idle connections to the old primary: dashboards from 24
    # threads at once, of a user with one budget.
    assert client.new_budget(f"{tag}-kept", cookies).status_code == 200
    burst = dashboards_at_once(client, cookies, f"{tag}-kept")
    assert burst == [], burst[:5]
    [[pooled]] = layout.superuser(old, "SELECT count(*) FROM pg_stat_activity WHERE usename = "
                                       f"'{layout.runtime}' AND application_name <> 'twc-tests'")

    began = {f"patroni{n}": layout.log_size(f"patroni{n}") for n in (1, 2, 3)}
    results = []  # (name, status, time sent, time answered)
    state = {"crashed": None, "stop": False, "recovered": None}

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

    with layout.sync_samples() as samples, concurrent.futures.ThreadPoolExecutor(writers) as pool:
        workers = [pool.submit(creator, w) for w in range(writers)]
        time.sleep(2)
        state["crashed"] = time.time()
        cluster(failure, old_node)
        try:
            wait_until("writes to succeed again", 90, recovered)
            state["recovered"] = time.time() - 2
            time.sleep(2)
        finally:
            state["stop"] = True
            for w in workers:
                w.result()
    check_no_write_acknowledged_on_one_node(samples, results, failure)

    # Once writes work again, no request fails: a pooled connection that the failover cut is
    # dropped before it is used, also one that sat idle through the failover (the burst reaches
    # the idle ones), and a dashboard read on one shows the user's budgets, not an empty list.
    late = [r for r in results if r[2] >= state["recovered"] and r[1] != 200]
    burst = dashboards_at_once(client, cookies, f"{tag}-kept")
    print(f"\nafter writes recovered ({failure}): {len(late)} failed creations, "
          f"{len(burst)} failed dashboards of {BURST_THREADS * BURST_ROUNDS}; the instances "
          f"held {pooled} pooled connections to the old primary")
    assert late == [], late[:5]
    assert burst == [], burst[:5]

    # A planned stop takes the old primary out of service in HAProxy for the switchover only:
    # afterwards its checks decide again, and keep it down (it is stopped).
    if failure == "db-stop":
        assert layout.haproxy_states()[f"db{old_node}"] == "DOWN", layout.haproxy_states()

    # HAProxy never led a write to a node in recovery.
    logs = "".join(layout.log_since(f"patroni{n}", began[f"patroni{n}"]) for n in (1, 2, 3))
    assert "read-only transaction" not in logs

    # A standby was promoted; HAProxy leads to it.
    new = layout.leader()
    assert new and new != old
    failed = [r for r in results if r[1] != 200]
    assert failed or failure == "db-stop", "the crash went unnoticed"
    window = max(r[3] for r in failed) - min(r[2] for r in failed) if failed else 0.0
    print(f"\nfailover ({failure}): {len(failed)} of {len(results)} creations failed; writes "
          f"failed for {window:.2f} s after {old} went (new primary {new})")
    if failure == "db-stop":
        # HAProxy takes the primary out of service before the switchover and holds new
        # connections until the new primary is up, so only the statements running when it
        # cuts the old primary's connections fail: a few, within some 0.05 s on this machine.
        # Without that writes failed for about 2.2 s (Patroni's graceful demotion polls the
        # stopping primary once a second); the bound leaves a margin for a noisy machine.
        assert window < 1.0, window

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
    # HAProxy leads to the new primary alone, not to the old one streaming as a standby.
    states = layout.haproxy_states()
    assert [name for name, s in states.items() if s == "UP"] == [
        f"db{layout.dbs.index(new) + 1}"], states


def test_idle_pooled_connections_cost_nothing_after_a_switchover(layout, client, tag):
    """Pools full of idle connections to the primary, no load, a planned stop of the primary:
    every one of those connections is closed by the time the new primary takes writes. The
    first requests afterwards, from more threads than the pools hold connections, all
    succeed: each closed connection is dropped before use, not used and failed."""
    old = layout.leader()
    assert old, "no single leader at the start"
    old_node = layout.dbs.index(old) + 1
    email = f"{tag}@example.org"
    assert client.register(email).status_code == 200
    cookies = client.login(email)
    assert client.new_budget(f"{tag}-kept", cookies).status_code == 200
    assert dashboards_at_once(client, cookies, f"{tag}-kept") == []
    [[pooled]] = layout.superuser(old, "SELECT count(*) FROM pg_stat_activity WHERE usename = "
                                       f"'{layout.runtime}' AND application_name <> 'twc-tests'")

    cluster("db-stop", old_node)
    # The new primary takes connections through HAProxy (asked with a connection of our own,
    # not through the instances, whose pools are what is under test).
    wait_until("HAProxy to lead to the new primary", 30,
               lambda: layout.query("SELECT 1")[1] != old)
    burst = dashboards_at_once(client, cookies, f"{tag}-kept")
    print(f"\nidle pools after a switchover: {len(burst)} of {BURST_THREADS * BURST_ROUNDS} "
          f"dashboards failed; the instances held {pooled} idle connections to the old primary")
    assert burst == [], burst[:5]

    cluster("db-start", old_node)
    new = layout.leader()
    wait_until("the old primary to stream as a standby", 90,
               lambda: layout.patroni(old, "replica?lag=1MB") == 200)
    wait_until("a synchronous standby", 30,
               lambda: any(layout.patroni(db, "sync") == 200 for db in layout.dbs if db != new))
