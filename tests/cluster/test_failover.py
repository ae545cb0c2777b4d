"""The primary database node fails under a load of budget creations, and comes back."""
import concurrent.futures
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


def wait_until(what, seconds, check):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = check()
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

    began = {f"patroni{n}": layout.log_size(f"patroni{n}") for n in (1, 2, 3)}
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

    with layout.sync_samples() as samples, concurrent.futures.ThreadPoolExecutor(writers) as pool:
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
    check_no_write_acknowledged_on_one_node(samples, results, failure)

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
        # Goal: under 1 s. On this machine a switchover measures about 2 s, most of it inside
        # Patroni's graceful demotion (it polls the stopping primary once a second); the bound
        # has a margin for a shared, noisy machine and catches a planned stop that again keeps
        # sending traffic to the stopping node (about 4.5 s before the switchover).
        assert window < 3.5, window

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
