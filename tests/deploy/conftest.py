"""Fixtures of the deploy tests: the whole topology in a network namespace of its own."""
import os
import pathlib
import resource
import shutil
import tempfile

import pytest

from deploy.topology import (CertificateAuthority, Front, HOSTNAME, Nginx, NetworkNamespace,
                             Program, generate_token_key, make_cluster, stop_cluster,
                             write_environment_file, write_nginx_config)


class Host:
    """What the fixture built: ca, front (HTTPS client), program, nginx, datadir, dir."""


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
        h.datadir, db = make_cluster(top / "pg")
        started.append(lambda: stop_cluster(h.datadir))

        etc = top / "etc"
        etc.mkdir(mode=0o700)
        h.env_file = write_environment_file(
            etc / "tallywise.env", {**db, "TALLYWISE_TOKEN_KEY": generate_token_key()})
        h.program = Program(top / "usr-local", h.env_file, top / "logs").start()
        started.append(h.program.kill)

        h.nginx_config = write_nginx_config(top / "nginx", cert, key)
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
