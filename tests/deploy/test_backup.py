"""deploy/backup.sh as the installed backup unit runs it (its user, settings, credential and
executable paths) and as root restores by hand, both as the database's owner role: a dump, the
database dropped, the restore, every user's dashboard the same as before, plain and encrypted
with age, and the program, as the runtime role, reading and writing with its rights and no more;
the runtime role's settings refused; the dumps it keeps; the directories it refuses; what it
leaves on disk; and no restore under a running program."""
import grp
import itertools
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import time

import pytest
import requests

from deploy.topology import (drop_to, exec_only_from, page_blocks, run_page_block,
                             superuser_psql_of, unit_environment, unit_settings)

PROGRAM = "http://127.0.0.1:1323"
BACKUP_UNIT = pathlib.PurePath("etc/systemd/system/tallywise-backup.service")
_dirs = itertools.count()


def backup_directory(host, mode=0o700, owner="nobody"):
    """A fresh directory as the unit's StateDirectory= makes it (the service user's, 0700)."""
    directory = host.dir / f"backups-{next(_dirs)}"
    directory.mkdir()
    directory.chmod(mode)
    shutil.chown(directory, owner)
    return directory


def as_the_unit(host, directory, *, extra=None, trace=None, program=None):
    """One run of the installed tallywise-backup.service (beside `program`'s unit, by default
    the fixture's) with its dumps in `directory`; with `trace`, under strace writing to that
    file. Returns the finished process."""
    program = program or host.program
    settings = unit_settings(program.root / BACKUP_UNIT)
    credentials = host.dir / f"backup-credentials-{next(_dirs)}"
    env = unit_environment(settings, program.here, credentials)
    env.update({"PATH": os.environ["PATH"], "TALLYWISE_BACKUP_DIR": str(directory), **(extra or {})})
    [command] = settings["ExecStart"]
    script, *args = command.split()
    run = [str(program.here(script)), *args]
    if trace:
        run = ["strace", "-f", "-o", str(trace), "-e",
               "trace=openat,fsync,fdatasync,rename,renameat,renameat2"] + run
    umask = int(settings["UMask"][0], 8)
    # NoExecPaths=/ with ExecPaths= (this release's unit has them, test_units checks that; a
    # previous release's unit may not).
    exec_paths = None
    if settings.get("NoExecPaths") == ["/"]:
        exec_paths = [str(program.here(p)) if program.here(p).exists() else p
                      for line in settings["ExecPaths"] for p in line.split()]
        if trace:
            exec_paths.append(shutil.which("strace"))
    nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid

    def as_the_service():
        os.umask(umask)
        if exec_paths is not None:
            exec_only_from(exec_paths)
        drop_to(nobody, nogroup)

    done = subprocess.run(run, env=env, capture_output=True, text=True, cwd="/",
                          preexec_fn=as_the_service)
    shutil.rmtree(credentials, ignore_errors=True)
    return done


def dump(host, directory, **kwargs):
    done = as_the_unit(host, directory, **kwargs)
    assert done.returncode == 0, done.stderr
    return pathlib.Path(done.stdout.strip())


def restore_by_hand(host, path, **extra):
    """backup.sh restore FILE as root runs it from the page: the settings, the owner's name and
    its password from the settings directory."""
    env = {"PATH": os.environ["PATH"], "TALLYWISE_ENV_FILE": str(host.env_file),
           "TALLYWISE_OWNER_ENV_FILE": str(host.settings / "owner.env"),
           "TALLYWISE_DB_PASS_FILE": str(host.settings / "owner-db-pass"), **extra}
    script = host.root / "usr/local/lib/tallywise/backup.sh"
    return subprocess.run(["bash", str(script), "restore", str(path)], env=env,
                          capture_output=True, text=True)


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


def users_with_budgets(prefix):
    return {f"{prefix}{i}@example.org": sign_in(f"{prefix}{i}@example.org",
                                                 [f"{prefix}{i}-{n}" for n in range(i + 1)])
            for i in range(3)}


def lose_the_database(host):
    """The page's restore step for a database that is gone: dropped, made again empty."""
    [restore] = page_blocks("## 7. Backups")[-1:]
    [line] = [line for line in restore.splitlines() if "DROP DATABASE" in line]
    run_page_block(line.replace("runuser -u postgres -- psql -X", superuser_psql_of(host.datadir)),
                   host.settings)


def runtime_rights(host):
    """What the runtime role may do in the database: (statement, refused) for each probe."""
    import psycopg
    probes = ["SELECT count(*) FROM users", "SELECT count(*) FROM schema_migrations",
              "CREATE TABLE intruder (x int)", "CREATE TEMPORARY TABLE intruder (x int)",
              "ALTER TABLE budgets ADD COLUMN x int", "TRUNCATE user_budgets",
              "UPDATE users SET name = name WHERE false"]
    db = host.db
    address, port = db["TALLYWISE_DB_HOST"].rsplit(":", 1)
    rights = {}
    with psycopg.connect(host=address, port=int(port), user=db["TALLYWISE_DB_USER"],
                         password=db["TALLYWISE_DB_PASS"], dbname=db["TALLYWISE_DB_NAME"],
                         autocommit=True) as conn:
        for sql in probes:
            try:
                with conn.transaction(force_rollback=True):  # nothing of a probe stays
                    conn.execute(sql)
                rights[sql] = "allowed"
            except psycopg.errors.InsufficientPrivilege:
                rights[sql] = "refused"
    return rights


def age_keys(directory):
    identity = directory / "backup.key"
    subprocess.run(["age-keygen", "-o", str(identity)], check=True, capture_output=True)
    recipient = subprocess.run(["age-keygen", "-y", str(identity)], check=True,
                               capture_output=True, text=True).stdout.strip()
    return identity, recipient


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "age"])
def test_dump_drop_restore_gives_every_user_the_same_dashboard(host, tmp_path, encrypted):
    users = users_with_budgets("enc" if encrypted else "plain")
    before = {email: dashboard(cookies) for email, cookies in users.items()}
    assert [len(tiles) for tiles in before.values()] == [1, 2, 3]
    extra, identity = {}, None
    if encrypted:
        identity, recipient = age_keys(tmp_path)
        (tmp_path / "other").mkdir()
        _, other = age_keys(tmp_path / "other")  # a second recipient, as the page allows
        extra = {"TALLYWISE_BACKUP_AGE_RECIPIENTS": f"{recipient},{other}"}

    rights = runtime_rights(host)
    assert rights["SELECT count(*) FROM schema_migrations"] == "refused"

    # As an operator would: stop the service, dump, lose the database, restore, start.
    assert host.program.stop() == 0
    try:
        restored(host, users, before, extra, identity, rights)
    finally:
        if host.program.process.poll() is not None:
            host.program.start()


def restored(host, users, before, extra, identity, rights):
    encrypted = identity is not None
    made = dump(host, backup_directory(host), extra=extra)
    assert made.stat().st_mode & 0o777 == 0o600 and made.owner() == "nobody"
    content = made.read_bytes()
    if encrypted:
        assert made.name.endswith(".dump.age")
        assert content.startswith(b"age-encryption.org/v1\n")
        assert b"PGDMP" not in content and b"@example.org" not in content
    else:
        assert made.name.endswith(".dump") and content[:5] == b"PGDMP"
    lose_the_database(host)
    if encrypted:
        refused = restore_by_hand(host, made)
        assert refused.returncode != 0 and "TALLYWISE_BACKUP_AGE_IDENTITY" in refused.stderr
    done = restore_by_hand(host, made, **(
        {"TALLYWISE_BACKUP_AGE_IDENTITY": str(identity)} if encrypted else {}))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("backup: restored ")
    host.program.start()

    assert {email: dashboard(cookies) for email, cookies in users.items()} == before
    # The grants came back with the tables: the runtime role has the rights it had, no more
    # (nor a temporary table, a right of the database that a dump does not hold).
    assert runtime_rights(host) == rights
    assert rights["CREATE TEMPORARY TABLE intruder (x int)"] == "refused"
    # The program, as the runtime role, writes again: a new account, and a budget.
    email, cookies = next(iter(users.items()))
    new_user = sign_in("after-" + email, ["after the restore"])
    assert [name for _, name in dashboard(new_user)] == ["after the restore"]
    assert requests.post(PROGRAM + "/api/v1/budget/new", data={"name": "one more"},
                         cookies=cookies, allow_redirects=False, timeout=30).ok
    assert len(dashboard(cookies)) == len(before[email]) + 1


@pytest.mark.parametrize("command", ["dump", "restore"])
def test_the_runtime_roles_settings_are_refused(host, tmp_path, command):
    # The program's own settings and password: not the owner of the database.
    made = dump(host, backup_directory(host))
    env = {"PATH": os.environ["PATH"], "TALLYWISE_ENV_FILE": str(host.env_file),
           "TALLYWISE_OWNER_ENV_FILE": str(tmp_path / "none"),
           "TALLYWISE_DB_PASS_FILE": str(host.settings / "db-pass"),
           "TALLYWISE_BACKUP_DIR": str(backup_directory(host, owner="root"))}
    args = ["dump"] if command == "dump" else ["restore", str(made)]
    done = subprocess.run(["bash", str(host.root / "usr/local/lib/tallywise/backup.sh"), *args],
                          env=env, capture_output=True, text=True)
    assert done.returncode != 0
    assert f"{host.db['TALLYWISE_DB_USER']} is not the owner of" in done.stderr, done.stderr


def test_no_restore_while_the_program_is_connected(host):
    cookies = sign_in("running@example.org", ["kept"])
    before = dashboard(cookies)  # the program now holds pooled connections
    made = dump(host, backup_directory(host))
    requests.post(PROGRAM + "/api/v1/budget/new", data={"name": "after the dump"},
                  cookies=cookies, allow_redirects=False, timeout=30)
    refused = restore_by_hand(host, made)
    assert refused.returncode != 0
    assert "other sessions are connected" in refused.stderr, refused.stderr
    # Nothing was restored: the budget made after the dump is still there.
    assert len(dashboard(cookies)) == len(before) + 1


def test_dumps_older_than_the_kept_days_are_removed_after_a_good_dump(host):
    directory = backup_directory(host)
    day = 24 * 3600
    files = {  # name: (age in days, kept)
        "tallywise-20200101T000000Z.dump": (10, False),
        "tallywise-20200101T000000Z.dump.age": (10, False),
        "tallywise-20200102T000000Z.dump": (6, True),
        "notes.txt": (30, True),  # not a dump of this script
        # A dump killed midway (its partial file) is removed, however young.
        ".tallywise-20200103T000000Z.dump.partial": (0, False),
    }
    for name, (age, _) in files.items():
        path = directory / name
        path.write_text("old")
        os.utime(path, (time.time() - age * day, time.time() - age * day))
    made = dump(host, directory, extra={"TALLYWISE_BACKUP_KEEP_DAYS": "7"})
    left = {p.name for p in directory.iterdir()} - {".lock"}
    assert left == {name for name, (_, kept) in files.items() if kept} | {made.name}


@pytest.mark.parametrize("mode, owner, problem", [
    (0o750, "nobody", "mode 750"),          # the group may list and read the dumps
    (0o701, "nobody", "mode 701"),
    (0o700, "daemon", "belongs to user"),   # someone else's directory
])
@pytest.mark.parametrize("through_a_link", [False, True], ids=["directory", "link"])
def test_a_directory_others_control_is_refused(host, mode, owner, problem, through_a_link):
    directory = backup_directory(host, mode, owner)
    named = directory
    if through_a_link:
        named = host.dir / f"link-to-{directory.name}"
        named.symlink_to(directory)
    done = as_the_unit(host, named)
    assert done.returncode != 0 and problem in done.stderr, done.stderr
    assert list(directory.iterdir()) == []


def test_the_units_state_directory_through_its_link_is_used(host):
    # With DynamicUser=, /var/lib/tallywise-backup is a link to private/tallywise-backup.
    private = backup_directory(host)
    link = host.dir / f"state-link-{private.name}"
    link.symlink_to(private)
    made = dump(host, link)
    assert made.parent == private and made.exists()


def test_the_dump_and_its_rename_are_on_disk_before_it_is_reported(host):
    directory = backup_directory(host)
    trace = host.dir / "backup.strace"  # written by the service's user
    trace.touch()
    shutil.chown(trace, "nobody")
    made = dump(host, directory, trace=trace)
    calls = [line.split(None, 1)[1] for line in trace.read_text().splitlines()
             if " " in line and "resumed" not in line]

    def index(pattern, start=0):
        for i in range(start, len(calls)):
            if re.search(pattern, calls[i]):
                return i
        raise AssertionError(f"no {pattern} after call {start}: {calls[start:]}")

    def fsync_of(path, start):
        opened = index(rf'openat\(AT_FDCWD, "{re.escape(str(path))}", .*\) = (\d+)', start)
        fd = re.search(r"= (\d+)$", calls[opened]).group(1)
        return index(rf"^f(data)?sync\({fd}\) += 0", opened)

    partial = directory / f".{made.name}.partial"
    renamed = index(rf'rename(at2?)?\(.*"{re.escape(str(partial))}".*"{re.escape(str(made))}"')
    assert fsync_of(partial, index(r"pg_dump|openat.*\.partial")) < renamed
    fsync_of(directory, renamed)  # the directory after the rename
