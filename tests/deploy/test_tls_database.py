"""A database reached over TLS as the page sets it up: the server's pg_hba line from the page
(TLS only, SCRAM, both roles), the page's TLS settings in tallywise.env and its CA file in a
place the units' users can read. The program (as its unit runs it), the backup unit and
migrate.sh all connect with the certificate checked; a CA file that the units' user cannot
read fails them instead of falling back to anything."""
import shutil
import subprocess

import pytest
import requests

from apptesting import PGCLUSTER, cluster_env
from deploy.test_backup import PROGRAM, as_the_unit, backup_directory, dashboard, sign_in
from deploy.topology import (Program, page_block_with, page_blocks, run_page_block, stop_cluster,
                             superuser_sql)

HEADING = "## 2. The database"


def tls_cluster(directory):
    """A private cluster with TLS whose roles get in over TLS only, by the page's line."""
    directory.mkdir(mode=0o755)
    datadir = directory / "data"
    for command in (["create", str(datadir), "", "--tls"], ["start", str(datadir)]):
        subprocess.run(["bash", str(PGCLUSTER), *command], check=True, capture_output=True)
    server = page_block_with(HEADING, "hostssl")
    [line] = [l for l in server.splitlines() if l.startswith("echo 'hostssl")]
    hba = datadir / "pg_hba.conf"
    kept = [l for l in hba.read_text().splitlines()
            if not (l.startswith("host ") and l.split()[2] in ("tallywise", "tallywise_app"))]
    hba.write_text("\n".join(kept) + "\n")
    subprocess.run(["bash", "-c", line.replace("APP_IP", "127.0.0.1")
                    .replace("/etc/postgresql/15/main/pg_hba.conf", str(hba))], check=True)
    superuser_sql(datadir, "SELECT pg_reload_conf()")
    return datadir


def tls_settings(host, directory, datadir, ca_file):
    """/etc/tallywise for the TLS cluster: the fixture's settings with the page's TLS lines
    (address and CA file made this test's) and the cluster's two passwords."""
    shutil.copytree(host.settings, directory)
    [block] = [b for b in page_blocks(HEADING) if "TALLYWISE_DB_SSLMODE=verify-full" in b]
    port = cluster_env(datadir)["TALLYWISE_DB_HOST"].rsplit(":", 1)[1]
    tls = [l for l in block.splitlines() if l.startswith("TALLYWISE_DB_")]
    tls = [l.replace("db.example.internal:5432", f"localhost:{port}")
           .replace("/etc/ssl/tallywise-db-ca.crt", str(ca_file)) for l in tls]
    env = directory / "tallywise.env"
    kept = [l for l in env.read_text().splitlines() if not l.startswith("TALLYWISE_DB_HOST=")]
    env.write_text("\n".join(kept + tls) + "\n")
    (directory / "db-pass").write_text((datadir / "runtime.password").read_text())
    (directory / "owner-db-pass").write_text((datadir / "app.password").read_text())
    return directory


def test_program_backup_and_migrate_over_verified_tls(host):
    top = host.dir / "tls-db"
    top.mkdir(mode=0o755)
    datadir = tls_cluster(top / "pg")
    # The page: install -m 0644 ca.crt /etc/ssl/tallywise-db-ca.crt (a directory all may enter).
    public, private = top / "ssl", top / "private"
    public.mkdir(mode=0o755)
    private.mkdir(mode=0o700)
    for place in (public, private):
        subprocess.run(["install", "-m", "0644", str(datadir / "tls" / "ca.crt"),
                        str(place / "tallywise-db-ca.crt")], check=True)
    host.program.stop()
    program = None
    try:
        settings = tls_settings(host, top / "etc-tallywise", datadir,
                                public / "tallywise-db-ca.crt")
        program = Program(host.root, settings, top / "logs").start()
        health = requests.get(PROGRAM + "/healthz", timeout=30)
        assert health.status_code == 200, program.stderr()
        cookies = sign_in("tls-deploy@example.org", ["sealed"])
        assert [name for _, name in dashboard(cookies)] == ["sealed"]
        superuser_sql(datadir, """DO $$ BEGIN
            IF EXISTS (SELECT FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid)
                       WHERE a.usename = 'tallywise_app' AND NOT s.ssl) OR
               NOT EXISTS (SELECT FROM pg_stat_activity WHERE usename = 'tallywise_app') THEN
              RAISE EXCEPTION 'the program is not connected over TLS alone';
            END IF; END $$""")
        dumped = as_the_unit(host, backup_directory(host), program=program)
        assert dumped.returncode == 0, dumped.stderr
        [_, schema] = page_blocks("## 3. The settings")
        assert "migrate: database at version" in run_page_block(schema, settings)

        # The CA file where the units' user cannot reach it: no connection, and no dump.
        env = settings / "tallywise.env"
        env.write_text(env.read_text().replace(str(public), str(private)))
        assert program.stop() == 0
        program.start()
        health = requests.get(PROGRAM + "/healthz", timeout=30)
        assert health.status_code == 503
        dumped = as_the_unit(host, backup_directory(host), program=program)
        assert dumped.returncode != 0 and "tallywise-db-ca.crt" in dumped.stderr, dumped.stderr
    finally:
        if program is not None:
            program.kill()
        stop_cluster(datadir)
        host.program.start()
