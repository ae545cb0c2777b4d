"""Fixtures of the deploy tests: the whole topology in a network namespace of its own."""
import os
import pathlib
import resource
import shutil
import tempfile

import pytest

from apptesting import cluster_env
from deploy.topology import (CertificateAuthority, Front, HOSTNAME, INSTALLED_SITE, Nginx,
                             NetworkNamespace, Program, install_server, page_block_with,
                             page_blocks, run_page_block, stop_cluster, write_nginx_config)


class Host:
    """What the fixture built: ca, front (HTTPS client), program, nginx, datadir, dir, root
    (the installed files), settings (the page's /etc/tallywise), db (the program's database
    settings: the runtime role), owner_db (the owner role's)."""


PAGE_CLUSTER_DIR = "/var/lib/tallywise-pg"


def private_cluster_by_the_page(datadir, settings_dir):
    """The page's private cluster, made, started and given the owner's settings by its own
    commands (its port chosen free here instead of 5433)."""
    block = page_block_with("## 2. The database", "pgcluster.sh create")
    assert " 5433\n" in block
    block = block.replace(" 5433\n", ' ""\n').replace(PAGE_CLUSTER_DIR, str(datadir))
    run_page_block(block, settings_dir)


def settings_by_the_page(settings_dir, db):
    """/etc/tallywise made by the commands of the page's settings section, as written, then its
    schema step as the owner role."""
    settings, schema = page_blocks("## 3. The settings")
    run_page_block(settings, settings_dir, db_host=db["TALLYWISE_DB_HOST"],
                   pw=db["TALLYWISE_DB_PASS"])
    out = run_page_block(schema, settings_dir)
    assert "migrate: database at version" in out, out


@pytest.fixture(scope="package")
def host():
    if os.geteuid() != 0:
        pytest.skip("the topology needs root: a network namespace, nginx on 80 and 443, users")
    # The slow-client tests hold about a thousand sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    namespace = NetworkNamespace()
    top = pathlib.Path(tempfile.mkdtemp(prefix="tallywise-deploy-"))
    top.chmod(0o755)  # the cluster's, nginx's and the program's users pass through it
    h = Host()
    h.dir = top
    started = []
    try:
        h.ca = CertificateAuthority(top / "ca")
        cert, key = h.ca.issue("front", HOSTNAME)
        (top / "pg").mkdir(mode=0o755)
        h.datadir = top / "pg" / "data"
        h.settings = top / "etc-tallywise"
        started.append(lambda: stop_cluster(h.datadir))
        private_cluster_by_the_page(h.datadir, h.settings)
        h.db = db = cluster_env(h.datadir)
        h.owner_db = cluster_env(h.datadir, owner=True)
        h.root = top / "root"
        install_server(h.root, HOSTNAME)
        settings_by_the_page(h.settings, db)
        h.env_file = h.settings / "tallywise.env"
        h.program = Program(h.root, h.settings, top / "logs").start()
        started.append(h.program.kill)

        h.nginx_config = write_nginx_config(top / "nginx", cert, key, h.root / INSTALLED_SITE)
        h.nginx = Nginx(h.nginx_config)
        started.append(h.nginx.stop)
        h.front = Front(h.ca)
        yield h
    finally:
        for stop in reversed(started):
            stop()
        namespace.leave()
        shutil.rmtree(top, ignore_errors=True)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
