"""Fixtures of the database tests: databases of their own in the test cluster, made by its
superuser, owned by the owner role, dropped at the end."""
import os
import pathlib
import secrets
import subprocess

import pytest

from apptesting import MIGRATE, ROOT

PGBIN = pathlib.Path("/usr/lib/postgresql/15/bin")
V1_SCHEMA = pathlib.Path(__file__).resolve().parent / "v1_schema.sql"
DEPLOY = ROOT / "deploy"


def as_cluster_user(args):
    """argv running `args` as the cluster's OS user (pgcluster.sh runs servers as postgres when
    started by root)."""
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--", *args]
    return list(args)


def superuser_psql(pg, *args, database="postgres", check=True, stdin=None):
    """psql as the cluster's superuser over its owner-only socket; `stdin` is text for "-f -"
    (the cluster's user may not be able to read the tree's files)."""
    port = (pathlib.Path(pg.datadir) / "port").read_text().strip()
    return subprocess.run(
        as_cluster_user([str(PGBIN / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                         str(pg.datadir), "-p", port, "-U", "postgres", "-d", database, *args]),
        check=check, capture_output=True, text=True, cwd="/", input=stdin)


def dump(pg, database, *options):
    """pg_dump's plain text of `database`, without the per-run \\restrict key lines."""
    port = (pathlib.Path(pg.datadir) / "port").read_text().strip()
    out = subprocess.run(
        as_cluster_user([str(PGBIN / "pg_dump"), "-h", str(pg.datadir), "-p", port, "-U",
                         "postgres", "-d", database, *options]),
        check=True, capture_output=True, text=True, cwd="/").stdout
    return "\n".join(line for line in out.splitlines()
                     if not line.startswith(("\\restrict", "\\unrestrict")))


def migrate(pg, database, script=MIGRATE, **extra):
    """deploy/migrate.sh (or a copy) against `database` as the owner; the finished process."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **pg.owner_env,
           "TALLYWISE_DB_NAME": database, **extra}
    env = {k: v for k, v in env.items() if v is not None}  # None: the variable unset
    return subprocess.run(["bash", str(script)], env=env, capture_output=True, text=True)


@pytest.fixture
def make_database(pg):
    """make_database(v1=False): a new empty database owned by the owner role, or one with the
    tables as they were before versions were kept. Returns its name."""
    made = []

    def make(v1=False):
        name = "tw_" + secrets.token_hex(6)
        owner = pg.owner_env["TALLYWISE_DB_USER"]
        superuser_psql(pg, "-c", f'CREATE DATABASE "{name}" OWNER "{owner}"')
        made.append(name)
        if v1:
            superuser_psql(pg, "-c", f'SET ROLE "{owner}"', "-f", "-", database=name,
                           stdin=V1_SCHEMA.read_text())
        return name

    yield make
    for name in made:
        superuser_psql(pg, "-c", f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)', check=False)
