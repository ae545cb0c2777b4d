"""deploy/backup.sh: a dump, the database dropped, the restore, and every user's dashboard the
same as before; and the dumps it keeps."""
import os
import pathlib
import re
import subprocess
import time

import requests

from deploy.topology import DEPLOY, superuser_sql

BACKUP = DEPLOY / "backup.sh"
PROGRAM = "http://127.0.0.1:1323"


def backup(*args, env_file, directory, keep=None):
    env = {"PATH": os.environ["PATH"], "TALLYWISE_ENV_FILE": str(env_file),
           "TALLYWISE_BACKUP_DIR": str(directory)}
    if keep is not None:
        env["TALLYWISE_BACKUP_KEEP_DAYS"] = str(keep)
    done = subprocess.run(["bash", str(BACKUP), *args], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def dashboard(cookies):
    page = requests.get(PROGRAM + "/dashboard", cookies=cookies, allow_redirects=False,
                        timeout=30)
    assert page.status_code == 200
    return sorted(re.findall(r'<a href="/budgets/(\w+)">([^<]*)</a>', page.text))


def sign_in(email, budgets):
    form = {"email": email, "password": "pw", "name": email}
    assert requests.post(PROGRAM + "/api/v1/user/register", data=form, timeout=30).ok
    answer = requests.post(PROGRAM + "/api/v1/user/login",
                           data={"username": email, "password": "pw"}, timeout=30)
    cookies = {"authentication": answer.json()["token"]}
    for name in budgets:
        assert requests.post(PROGRAM + "/api/v1/budget/new", data={"name": name},
                             cookies=cookies, allow_redirects=False, timeout=30).ok
    return cookies


def test_dump_drop_restore_gives_every_user_the_same_dashboard(host, tmp_path):
    users = {f"backup{i}@example.org": sign_in(f"backup{i}@example.org",
                                                [f"b{i}-{n}" for n in range(i + 1)])
             for i in range(3)}
    before = {email: dashboard(cookies) for email, cookies in users.items()}
    assert [len(tiles) for tiles in before.values()] == [1, 2, 3]

    # As an operator would: stop the service, dump, lose the database, restore, start.
    assert host.program.stop() == 0
    dump = pathlib.Path(backup("dump", env_file=host.env_file, directory=tmp_path / "dumps"))
    assert dump.read_bytes()[:5] == b"PGDMP" and dump.stat().st_mode & 0o777 == 0o600
    superuser_sql(host.datadir, "DROP DATABASE tallywise")
    superuser_sql(host.datadir, "CREATE DATABASE tallywise OWNER tallywise")
    out = backup("restore", str(dump), env_file=host.env_file, directory=tmp_path / "dumps")
    assert out.startswith("backup: restored ")
    host.program.start()

    assert {email: dashboard(cookies) for email, cookies in users.items()} == before


def test_dumps_older_than_the_kept_days_are_removed_after_a_good_dump(host, tmp_path):
    directory = tmp_path / "dumps"
    directory.mkdir()
    day = 24 * 3600
    files = {  # name: (age in days, kept)
        "tallywise-20200101T000000Z.dump": (10, False),
        "tallywise-20200102T000000Z.dump": (6, True),
        "notes.txt": (30, True),  # not a dump of this script
    }
    for name, (age, _) in files.items():
        path = directory / name
        path.write_text("old")
        os.utime(path, (time.time() - age * day, time.time() - age * day))
    made = pathlib.Path(backup("dump", env_file=host.env_file, directory=directory, keep=7))
    left = {p.name for p in directory.iterdir()}
    assert left == {name for name, (_, kept) in files.items() if kept} | {made.name}
