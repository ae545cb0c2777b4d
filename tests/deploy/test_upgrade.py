"""An upgrade from the previous release as the page lists it, on its private cluster and on
Debian's own: that release's database (one role that owns it and is what the program logs in
as, MD5), its unit, settings file
(made by its page's recipe) and backup unit, data made through them; then the page's steps with
this tree's files: the dump, the secrets and the owner's settings moved out, the runtime role,
migrate.sh as the owner, the new files and the restart. /healthz answers 200, the program now
logs in as the runtime role, and every old session's dashboard is what it was."""
import shutil
import stat
import subprocess

import pytest
import requests

from apptesting import BINARY, ROOT
from deploy.test_backup import (PROGRAM, as_the_unit, backup_directory, dashboard, sign_in,
                                users_with_budgets)
from deploy.topology import (HOSTNAME, INSTALLED_SITE, INSTALLED_UNIT, Program, debian_cluster,
                             install_server, on_debian_cluster, page_block_with, page_blocks,
                             run_page_block, stop_cluster, superuser_sql, write_nginx_config)

# The last release that landed: its deploy/ files are what an operator has installed.
PREVIOUS = "95bd7d1"
PAGE_CLUSTER_DIR = "/var/lib/tallywise-pg"


def previous_release(directory):
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", PREVIOUS, "deploy"],
                             capture_output=True)
    if archive.returncode != 0:
        pytest.skip(f"the clone lacks the previous release's commit {PREVIOUS} (a shallow clone?)")
    directory.mkdir()
    subprocess.run(["tar", "-x", "-C", str(directory)], input=archive.stdout, check=True)
    return directory


def install_previous(tree, root):
    """The previous page's install commands, with / at `root`: the binary, the unit, backup.sh
    and its units, copied as they were (that release had no install step). The binary is this
    tree's: the previous one is not built here, and this one still reads that release's
    settings (an owner role, the secrets in the environment file, MD5)."""
    units = root / INSTALLED_UNIT.parent
    units.mkdir(parents=True)
    for unit in ("tallywise.service", "tallywise-backup.service", "tallywise-backup.timer"):
        shutil.copy(tree / "deploy" / unit, units / unit)
    (root / "usr/local/bin").mkdir(parents=True)
    shutil.copy(BINARY, root / "usr/local/bin/tallywise")
    (root / "usr/local/lib/tallywise").mkdir(parents=True)
    shutil.copy(tree / "deploy/backup.sh", root / "usr/local/lib/tallywise/backup.sh")


def in_place(block, datadir):
    """A block of a page with the private cluster at `datadir`, its port chosen free (and read
    back where the block names it)."""
    return (block.replace(" 5433\n", ' ""\n')
            .replace("127.0.0.1:5433", f"127.0.0.1:$(cat {PAGE_CLUSTER_DIR}/port)")
            .replace(PAGE_CLUSTER_DIR, str(datadir)))


def hba_lines(datadir):
    return [line.split() for line in (datadir / "pg_hba.conf").read_text().splitlines()
            if line.startswith("host")]


class PrivateCluster:
    """The page's private cluster of deploy/pgcluster.sh."""
    block_text = "pgcluster.sh"

    def __init__(self, directory):
        directory.mkdir(mode=0o755)
        self.datadir = directory / "data"

    def adapt(self, block):
        return in_place(block, self.datadir)


class DebianCluster:
    """Debian's own PostgreSQL (a cluster made as its package makes it, standing in)."""
    block_text = "runuser -u postgres -- psql"

    def __init__(self, directory):
        self.datadir = debian_cluster(directory)

    def adapt(self, block):
        return on_debian_cluster(block, self.datadir)


@pytest.mark.parametrize("database", [PrivateCluster, DebianCluster],
                         ids=["private cluster", "Debian's cluster"])
def test_upgrade_from_the_previous_release_keeps_sessions_and_data(host, database):
    top = host.dir / f"upgrade-{database.__name__}"
    top.mkdir(mode=0o755)
    old = previous_release(top / "previous")
    old_page = (old / "deploy/README.md").read_text()
    root, settings = top / "root", top / "etc-tallywise"
    db = database(top / "pg")
    datadir = db.datadir
    install_previous(old, root)
    host.program.stop()
    program = Program(root, settings, top / "logs")
    try:
        # The previous page, in one shell as an operator runs it: its database, then its
        # settings recipe.
        made = db.adapt(page_block_with("## 2. The database", db.block_text, old_page))
        [recipe] = page_blocks("## 3. The settings", old_page)
        run_page_block(made + recipe, settings, cwd=old)
        assert "TALLYWISE_DB_PASS=" in (settings / "tallywise.env").read_text()
        assert "TALLYWISE_DB_USER=tallywise\n" in (settings / "tallywise.env").read_text()

        program.start()
        users = users_with_budgets("upgrade")
        before = {email: dashboard(cookies) for email, cookies in users.items()}

        # 1. A dump first, by the installed (previous) backup unit.
        dumped = as_the_unit(host, backup_directory(host), program=program)
        assert dumped.returncode == 0, dumped.stderr
        # The secrets and the owner's settings out of the environment file, then the runtime
        # role on this kind of database.
        upgrade = page_blocks("## 8. Upgrades")
        moved = page_block_with("## 8. Upgrades", "> /etc/tallywise/owner-db-pass")
        runtime = db.adapt(page_block_with("## 8. Upgrades", db.block_text))
        run_page_block(moved + runtime, settings)
        # 2. The release's migrations, as the owner: the lines of the step's block up to it.
        [steps] = [b for b in upgrade if "# 2." in b]
        lines = steps.splitlines()
        migrate = "\n".join(lines[:next(i for i, l in enumerate(lines) if "# 2." in l) + 1])
        out = run_page_block(migrate, settings)
        assert "migrate: applying 0002_runtime_role.sql" in out, out
        # 3, 4. This tree's files and site.
        install_server(root, HOSTNAME)
        checked = subprocess.run(
            ["nginx", "-t", "-c", str(write_nginx_config(top / "nginx", *host.ca.issue(
                "upgrade", HOSTNAME), root / INSTALLED_SITE))], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stderr
        # 5, 6. The new units read, the program restarted gracefully.
        assert program.stop() == 0
        program.start()
        # 7. The check.
        health = requests.get(PROGRAM + "/healthz", timeout=30)
        assert health.status_code == 200, (health.status_code, program.stderr())

        for path in settings.iterdir():
            assert stat.S_IMODE(path.stat().st_mode) == 0o600, path.name
        assert {p.name for p in settings.iterdir()} == {
            "tallywise.env", "db-pass", "token-key", "owner.env", "owner-db-pass"}
        env = (settings / "tallywise.env").read_text()
        assert "TALLYWISE_TOKEN_KEY" not in env and "TALLYWISE_DB_PASS" not in env
        assert "TALLYWISE_DB_USER=tallywise_app\n" in env
        assert "LoadCredential" in (root / INSTALLED_UNIT).read_text()
        # No md5 line is left for either role; both log in with SCRAM.
        for line in hba_lines(datadir):
            if line[2] in ("tallywise", "tallywise_app"):
                assert line[-1] == "scram-sha-256", line
        # The same key: the sessions made before the upgrade still open the same dashboards,
        # and the program, now the runtime role, writes.
        assert {email: dashboard(cookies) for email, cookies in users.items()} == before
        fresh = sign_in("after-upgrade@example.org", ["new"])
        assert [name for _, name in dashboard(fresh)] == ["new"]
        superuser_sql(datadir, """DO $$ BEGIN
            IF NOT EXISTS (SELECT FROM pg_stat_activity WHERE usename = 'tallywise_app') OR
               EXISTS (SELECT FROM pg_stat_activity WHERE usename = 'tallywise') THEN
              RAISE EXCEPTION 'the program does not log in as the runtime role alone';
            END IF; END $$""")
        # The backup unit of this release dumps as the owner.
        dumped = as_the_unit(host, backup_directory(host), program=program)
        assert dumped.returncode == 0, dumped.stderr
    finally:
        program.kill()
        stop_cluster(datadir)
        host.program.start()
