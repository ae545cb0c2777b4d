"""An upgrade from the previous release as the page lists it: that release's unit, settings
file (made by its page's recipe) and backup script, data made through it, then the page's steps
with this tree's files; every user keeps their session and their budgets."""
import shutil
import stat
import subprocess

import pytest
import requests

from apptesting import BINARY, ROOT
from deploy.test_backup import as_the_unit, backup_directory, dashboard, users_with_budgets
from deploy.topology import (HOSTNAME, INSTALLED_SITE, INSTALLED_UNIT, Program, install_server,
                             page_blocks, run_page_block, write_nginx_config)

# The last release that landed: its deploy/ files are what an operator has installed.
PREVIOUS = "95bd7d1"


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
    and its units, copied as they were (that release had no install step)."""
    units = root / INSTALLED_UNIT.parent
    units.mkdir(parents=True)
    for unit in ("tallywise.service", "tallywise-backup.service", "tallywise-backup.timer"):
        shutil.copy(tree / "deploy" / unit, units / unit)
    (root / "usr/local/bin").mkdir(parents=True)
    shutil.copy(BINARY, root / "usr/local/bin/tallywise")
    (root / "usr/local/lib/tallywise").mkdir(parents=True)
    shutil.copy(tree / "deploy/backup.sh", root / "usr/local/lib/tallywise/backup.sh")


def test_upgrade_from_the_previous_release_keeps_sessions_and_data(host, tmp_path):
    top = host.dir / "upgrade"
    top.mkdir(mode=0o755)
    old = previous_release(top / "previous")
    root, settings = top / "root", top / "etc-tallywise"
    install_previous(old, root)
    [recipe] = page_blocks("## 3. The settings", (old / "deploy/README.md").read_text())
    run_page_block(recipe, settings, cwd=old, db_host=host.db["TALLYWISE_DB_HOST"],
                   pw=host.db["TALLYWISE_DB_PASS"])

    host.program.stop()
    program = Program(root, settings, top / "logs")
    try:
        program.start()
        users = users_with_budgets("upgrade")
        before = {email: dashboard(cookies) for email, cookies in users.items()}

        # 1. A dump first, by the installed (previous) backup unit.
        dumped = as_the_unit(host, backup_directory(host), program=program)
        assert dumped.returncode == 0, dumped.stderr
        # 2. The release's migrations.
        migrate = ROOT / "deploy" / "migrate.sh"
        if migrate.exists():
            done = subprocess.run(["bash", str(migrate)], capture_output=True, text=True,
                                  env={"PATH": "/usr/bin:/bin", **host.db})
            assert done.returncode == 0, done.stderr
        # The secrets out of the settings file, as the page says for such a release.
        [_, move_secrets] = page_blocks("## 8. Upgrades")
        run_page_block(move_secrets, settings)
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
        health = requests.get("http://127.0.0.1:1323/healthz", timeout=30)
        assert health.status_code == 200, (health.status_code, program.stderr())

        for name in ("tallywise.env", "db-pass", "token-key"):
            mode = (settings / name).stat().st_mode
            assert stat.S_IMODE(mode) == 0o600, name
        env = (settings / "tallywise.env").read_text()
        assert "TALLYWISE_TOKEN_KEY" not in env and "TALLYWISE_DB_PASS" not in env
        assert "LoadCredential" in (root / INSTALLED_UNIT).read_text()
        # The same key: the sessions made before the upgrade still open the same dashboards.
        assert {email: dashboard(cookies) for email, cookies in users.items()} == before
    finally:
        program.kill()
        host.program.start()
