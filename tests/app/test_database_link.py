"""The link to the database under faults: backends ended by the server, a database host that
stops answering. The real binary, a real PostgreSQL, real packets dropped."""
import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from apptesting import PGCLUSTER, Cluster, base_env
from app.helpers import fetch, post_form, session_for

NEW = "/api/v1/budget/new"
POOL_SIZE = 20  # the program's pool


def tiles(page):
    return page.count('class="budget-item"')


def dashboards(cookies, count):
    """`count` dashboard requests at once; their answers."""
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(lambda _: fetch("/dashboard", cookies=cookies), range(count)))


def test_backends_ended_by_the_server_cost_no_request(app, pg):
    cookies, _ = session_for("ada@example.org", "pw")
    for name in ("rent", "food"):
        assert post_form(NEW, {"name": name}, cookies=cookies).status_code == 200
    # Fills the pool with idle connections, as many as there are requests at once.
    assert all(a.status_code == 200 for a in dashboards(cookies, POOL_SIZE))
    # As the program's own role: a role may end its own backends.
    with pg.connect(as_runtime=True) as conn:
        ended = conn.execute("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 5000)) "
                             "FROM pg_stat_activity WHERE usename = current_user "
                             "AND pid <> pg_backend_pid()").fetchall()
    assert ended[0][0] >= 2
    for answer in dashboards(cookies, POOL_SIZE):
        assert answer.status_code == 200
        assert tiles(answer.text) == 3 and ">rent</a>" in answer.text and ">food</a>" in answer.text


@pytest.fixture(scope="module")
def tls_pg():
    """A cluster with TLS on; its certificate is for "localhost", signed by DIR/tls/ca.crt."""
    tmp = tempfile.mkdtemp(prefix="tallywise-dblink-tls-")
    os.chmod(tmp, 0o755)
    datadir = os.path.join(tmp, "data")
    subprocess.run(["bash", str(PGCLUSTER), "create", datadir, "", "--tls"], check=True)
    subprocess.run(["bash", str(PGCLUSTER), "start", datadir], check=True)
    try:
        yield Cluster(datadir)
    finally:
        subprocess.run(["bash", str(PGCLUSTER), "stop", datadir])
        shutil.rmtree(tmp, ignore_errors=True)


def tls_env(cluster, **settings):
    env = dict(cluster.env)
    env["TALLYWISE_DB_HOST"] = "localhost:" + env["TALLYWISE_DB_HOST"].rsplit(":", 1)[1]
    env.update(settings)
    return env


def test_program_works_over_verified_tls(make_server, tls_pg):
    ca = os.path.join(tls_pg.datadir, "tls", "ca.crt")
    make_server(**tls_env(tls_pg, TALLYWISE_DB_SSLMODE="verify-full",
                          TALLYWISE_DB_SSLROOTCERT=ca))
    cookies, _ = session_for("tls@example.org", "pw")
    assert post_form(NEW, {"name": "sealed"}, cookies=cookies).status_code == 200
    assert ">sealed</a>" in fetch("/dashboard", cookies=cookies).text
    # As the program's own role, which sees its sessions' details.
    with tls_pg.connect(as_runtime=True) as conn:
        sessions = conn.execute("SELECT a.ssl FROM pg_stat_ssl a JOIN pg_stat_activity b "
                                "USING (pid) WHERE b.usename = current_user "
                                "AND b.pid <> pg_backend_pid()").fetchall()
    assert sessions and all(row[0] for row in sessions)


@pytest.mark.parametrize("settings,message", [
    ({"TALLYWISE_DB_SSLMODE": "verify-ca"},
     'TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not "verify-ca"'),
    ({"TALLYWISE_DB_SSLMODE": "verify-full"},
     "TALLYWISE_DB_SSLMODE=verify-full needs TALLYWISE_DB_SSLROOTCERT, the CA file"),
])
def test_unusable_tls_settings_stop_start_up(make_server, tls_pg, settings, message):
    server = make_server(wait=False, **tls_env(tls_pg, **settings))
    assert server.wait() == 2
    assert f"panic: Could not load Config: {message}\n" in server.stderr()


def test_certificate_of_another_name_fails_every_page_that_reads(make_server, tls_pg):
    ca = os.path.join(tls_pg.datadir, "tls", "ca.crt")
    env = tls_env(tls_pg, TALLYWISE_DB_SSLMODE="verify-full", TALLYWISE_DB_SSLROOTCERT=ca)
    env["TALLYWISE_DB_HOST"] = env["TALLYWISE_DB_HOST"].replace("localhost", "127.0.0.1")
    server = make_server(**env)
    answer = post_form("/api/v1/user/register",
                       {"email": "x@example.org", "password": "pw", "name": "X"})
    assert answer.status_code == 500
    assert tls_pg.query("SELECT count(*) FROM users WHERE email = 'x@example.org'")[0][0] == 0
    assert "IP address mismatch" in server.stdout() + server.stderr()


class DatabaseHost:
    """A cluster whose server runs in a network namespace of its own (twdl-*), reached over a
    veth pair, so that its packets can be dropped without touching anything else."""

    def __init__(self):
        tag = os.getpid() % 200 + 20
        self.ns = f"twdl-{os.getpid()}"
        self.host_if, self.db_if = f"twdl{os.getpid()}a", f"twdl{os.getpid()}b"
        self.host_ip, self.db_ip = f"10.231.{tag}.1", f"10.231.{tag}.2"
        self.tmp = tempfile.mkdtemp(prefix="tallywise-dblink-")
        os.chmod(self.tmp, 0o755)
        self.datadir = os.path.join(self.tmp, "data")

    def sh(self, *args):
        subprocess.run(list(args), check=True)

    def start(self):
        self.sh("ip", "netns", "add", self.ns)
        self.sh("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.db_if)
        self.sh("ip", "link", "set", self.db_if, "netns", self.ns)
        self.sh("ip", "addr", "add", f"{self.host_ip}/30", "dev", self.host_if)
        self.sh("ip", "link", "set", self.host_if, "up")
        inside = ("ip", "netns", "exec", self.ns)
        self.sh(*inside, "ip", "addr", "add", f"{self.db_ip}/30", "dev", self.db_if)
        self.sh(*inside, "ip", "link", "set", self.db_if, "up")
        self.sh(*inside, "ip", "link", "set", "lo", "up")
        self.sh("bash", str(PGCLUSTER), "create", self.datadir, "")
        # Listens on the veth address too and lets the roles in from the other end.
        conf = os.path.join(self.datadir, "postgresql.conf")
        with open(conf, "a") as f:
            f.write(f"listen_addresses = '127.0.0.1,{self.db_ip}'\n")
        with open(os.path.join(self.datadir, "pg_hba.conf"), "a") as f:
            f.write(f"host tallywise all {self.host_ip}/32 scram-sha-256\n")
        self.sh(*inside, "bash", str(PGCLUSTER), "start", self.datadir)
        self.cluster = Cluster(self.datadir)
        port = self.cluster.env["TALLYWISE_DB_HOST"].rsplit(":", 1)[1]
        self.port = port
        self.cluster.env["TALLYWISE_DB_HOST"] = f"{self.db_ip}:{port}"

    def drop(self, on):
        inside = ("ip", "netns", "exec", self.ns, "nft")
        if on:
            self.sh(*inside, "add", "table", "inet", "twdl")
            self.sh(*inside, "add", "chain", "inet", "twdl", "in",
                    "{ type filter hook input priority 0 ; }")
            self.sh(*inside, "add", "rule", "inet", "twdl", "in", "tcp", "dport", self.port, "drop")
        else:
            self.sh(*inside, "delete", "table", "inet", "twdl")

    def stop(self):
        subprocess.run(["ip", "netns", "exec", self.ns, "bash", str(PGCLUSTER), "stop",
                        self.datadir])
        subprocess.run(["ip", "link", "del", self.host_if], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", self.ns])
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.fixture
def db_host():
    if shutil.which("nft") is None or os.geteuid() != 0:
        pytest.skip("needs root and nft for network namespaces")
    host = DatabaseHost()
    try:
        host.start()
        yield host
    finally:
        host.stop()


# A request waiting on a database that stopped answering ends within the connections' user
# timeout (10 s unacknowledged) or keepalive (5 s idle + 10 s); one that needs a new connection
# within the 5 s connect timeout. With the server's own work, 20 s bounds every request.
BOUND = 20


def test_database_that_stops_answering_under_load(make_server, db_host):
    make_server(**db_host.cluster.env)
    cookies, _ = session_for("ada@example.org", "pw")
    assert post_form(NEW, {"name": "rent"}, cookies=cookies).status_code == 200

    # (start, duration, whether the dashboard showed the budget). A dashboard whose listing
    # fails is still answered, with the new-budget tile alone.
    results = []
    stop = threading.Event()

    def client():
        while not stop.is_set():
            start = time.monotonic()
            try:
                answer = fetch("/dashboard", cookies=cookies)
                shown = answer.status_code == 200 and ">rent</a>" in answer.text
            except Exception:
                shown = False
            results.append((start, time.monotonic() - start, shown))

    clients = [threading.Thread(target=client) for _ in range(4)]
    for t in clients:
        t.start()
    try:
        time.sleep(2)
        db_host.drop(True)
        dropped_at = time.monotonic()
        time.sleep(BOUND + 3)
        restored_at = time.monotonic()
        db_host.drop(False)
        # Once packets flow again the pool recovers: new requests succeed.
        deadline = restored_at + BOUND
        while time.monotonic() < deadline:
            recent = [r for r in results if r[0] > restored_at + 1]
            if len(recent) >= 8 and all(r[2] for r in recent[-8:]):
                break
            time.sleep(0.5)
    finally:
        stop.set()
        for t in clients:
            t.join(timeout=60)

    results.sort()
    before = [r for r in results if r[0] + r[1] < dropped_at]
    assert before and all(r[2] for r in before)
    # Requests that ended while the database was silent: each one failed.
    during = [r for r in results if dropped_at + 0.5 < r[0] + r[1] <= restored_at]
    outage = [(round(a - dropped_at, 1), round(b, 1), c) for a, b, c in results
              if a + b >= dropped_at and a < restored_at + 1]
    print("around the outage (start after the drop, seconds taken, shown):", outage)
    assert during, outage
    assert not any(r[2] for r in during), outage
    # And no request took longer than the bound.
    assert max(r[1] for r in results) < BOUND, outage
    after = [r for r in results if r[0] > restored_at + 1]
    assert len(after) >= 8 and all(r[2] for r in after[-8:]), outage
    page = fetch("/dashboard", cookies=cookies)
    assert page.status_code == 200 and ">rent</a>" in page.text
