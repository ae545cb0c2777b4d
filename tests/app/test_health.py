"""GET /healthz of the real binary against a database of its own, which the test stops and starts.

The shared cluster of the other tests must stay up, so this module makes its own.
"""
import re
import shutil
import subprocess
import tempfile

import pytest

from apptesting import PGCLUSTER, Cluster, get

LOG_LINE = re.compile(r"\[tallywise\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +\S+ \| "
                      r" +\S+ \| GET      \"/healthz\"")


@pytest.fixture(scope="module")
def own_pg():
    tmp = tempfile.mkdtemp(prefix="tallywise-health-")
    subprocess.run(["chmod", "755", tmp], check=True)
    datadir = f"{tmp}/data"
    subprocess.run(["bash", str(PGCLUSTER), "create", datadir, ""], check=True)
    subprocess.run(["bash", str(PGCLUSTER), "start", datadir], check=True)
    try:
        yield Cluster(datadir)
    finally:
        subprocess.run(["bash", str(PGCLUSTER), "stop", datadir])
        shutil.rmtree(tmp, ignore_errors=True)


def pg_ctl(cluster, action):
    subprocess.run(["bash", str(PGCLUSTER), action, cluster.datadir], check=True,
                   capture_output=True)


def health():
    status, headers, body = get("/healthz")
    return status, headers["content-type"], headers["cache-control"], body


def test_health_follows_the_database(make_server, own_pg):
    server = make_server(**own_pg.env)
    try:
        # No session cookie is needed, and none is set.
        status, headers, body = get("/healthz")
        assert (status, body) == (200, b"ok\n")
        assert headers["content-type"] == ["text/plain; charset=utf-8"]
        assert headers["cache-control"] == ["no-store"]
        assert "set-cookie" not in headers

        pg_ctl(own_pg, "stop")
        # The pooled connection was cut, and a new one is refused: unavailable either way.
        for _ in range(3):
            assert health() == (503, ["text/plain; charset=utf-8"], ["no-store"],
                                b"database unavailable\n")

        pg_ctl(own_pg, "start")
        assert health() == (200, ["text/plain; charset=utf-8"], ["no-store"], b"ok\n")
    finally:
        pg_ctl(own_pg, "start")

    # Logged like every request: one line each, and the reason after each failed check.
    lines = server.stdout().splitlines()
    checks = [i for i, line in enumerate(lines) if LOG_LINE.fullmatch(line)]
    assert [LOG_LINE.fullmatch(lines[i]).group(1) for i in checks] == \
        ["200", "503", "503", "503", "200"]
    for i in checks[1:4]:
        assert lines[i + 1].startswith("Error #01: "), lines[i + 1]
    assert not lines[checks[0] + 1:checks[1]] and not lines[checks[-1] + 1:]


def test_health_with_no_database_listening(make_server):
    make_server(TALLYWISE_DB_HOST="127.0.0.1:1")
    assert health() == (503, ["text/plain; charset=utf-8"], ["no-store"],
                        b"database unavailable\n")
    # Only GET: another method is an unknown path, as for every route.
    assert get("/healthz", method="POST")[0] == 404
