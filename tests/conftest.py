"""Fixtures of the black-box tests: a private PostgreSQL cluster and the real binary."""
import os
import shutil
import subprocess
import tempfile

import pytest

from apptesting import MIGRATE, PGCLUSTER, Cluster, Server, base_env


def migrate(cluster):
    """Brings the cluster's database to this tree's schema, as the owner (deploy/migrate.sh)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **cluster.owner_env}
    subprocess.run(["bash", str(MIGRATE)], env=env, check=True, stdout=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def pg():
    """A running cluster with the schema: the test script's, else one made here."""
    given = os.environ.get("TALLYWISE_TEST_PGDIR")
    if given:
        cluster = Cluster(given)
        migrate(cluster)
        yield cluster
        return
    tmp = tempfile.mkdtemp(prefix="tallywise-pytest-")
    os.chmod(tmp, 0o755)
    datadir = os.path.join(tmp, "data")
    subprocess.run(["bash", str(PGCLUSTER), "create", datadir, "", "--test-roles"], check=True)
    subprocess.run(["bash", str(PGCLUSTER), "start", datadir], check=True)
    try:
        yield Cluster(datadir)
    finally:
        subprocess.run(["bash", str(PGCLUSTER), "stop", datadir])
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture
def make_server(tmp_path):
    """make_server(**env) starts the binary with base_env(**env); stopped after the test."""
    servers = []

    def make(wait=True, args=(), **env):
        server = Server(base_env(**env), tmp_path / f"s{len(servers)}", args)
        (tmp_path / f"s{len(servers)}").mkdir()
        servers.append(server)
        return server.start(wait=wait)

    yield make
    for server in servers:
        server.stop()


@pytest.fixture
def app(make_server, pg):
    """The binary in release mode against the cluster, with empty tables."""
    pg.clear()
    return make_server(**pg.env)
