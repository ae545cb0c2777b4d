"""The page's path on Debian's own PostgreSQL, walked in one shell as an operator runs it: the
database's block (both roles by roles.sql), the settings, the schema as the owner; then the
program as its unit runs it, and the backup unit. Debian's cluster is stood in for by one made
as its package makes it (scram-sha-256 for every TCP login)."""
import pathlib

import requests

from deploy.test_backup import PROGRAM, as_the_unit, backup_directory, dashboard, sign_in
from deploy.topology import (Program, debian_cluster, on_debian_cluster, page_block_with,
                             page_blocks, run_page_block, stop_cluster, superuser_sql)


MIGRATIONS = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "migrations"


def test_a_new_install_on_debians_cluster_by_the_page(host):
    top = host.dir / "debian"
    top.mkdir(mode=0o755)
    datadir = debian_cluster(top / "pg")
    settings = top / "etc-tallywise"
    host.program.stop()
    program = Program(host.root, settings, top / "logs")
    try:
        database = page_block_with("## 2. The database", "cat deploy/roles.sql")
        settings_block, schema = page_blocks("## 3. The settings")
        out = run_page_block(on_debian_cluster(database, datadir) + settings_block + schema,
                             settings)
        assert "migrate: empty database: applying schema.sql" in out, out
        newest = max(int(f.name[:4]) for f in MIGRATIONS.glob("[0-9][0-9][0-9][0-9]_*.sql"))
        assert f"migrate: database at version {newest}" in out, out
        assert {p.name for p in settings.iterdir()} == {
            "tallywise.env", "db-pass", "token-key", "owner.env", "owner-db-pass"}

        program.start()
        health = requests.get(PROGRAM + "/healthz", timeout=30)
        assert health.status_code == 200, program.stderr()
        cookies = sign_in("debian@example.org", ["on debian"])
        assert [name for _, name in dashboard(cookies)] == ["on debian"]
        # Both roles' passwords are stored for SCRAM; the program is the runtime role.
        superuser_sql(datadir, """DO $$ BEGIN
            IF EXISTS (SELECT FROM pg_authid WHERE rolname IN ('tallywise', 'tallywise_app')
                       AND rolpassword NOT LIKE 'SCRAM-SHA-256$%') OR
               (SELECT count(*) FROM pg_authid
                 WHERE rolname IN ('tallywise', 'tallywise_app')) <> 2 THEN
              RAISE EXCEPTION 'a role without a SCRAM verifier';
            END IF;
            IF EXISTS (SELECT FROM pg_stat_activity WHERE usename = 'tallywise') OR
               NOT EXISTS (SELECT FROM pg_stat_activity WHERE usename = 'tallywise_app') THEN
              RAISE EXCEPTION 'the program does not log in as the runtime role alone';
            END IF; END $$""")
        dumped = as_the_unit(host, backup_directory(host), program=program)
        assert dumped.returncode == 0, dumped.stderr
    finally:
        program.kill()
        stop_cluster(datadir)
        host.program.start()
