"""The shipped configuration files pass their own tools' checks: systemd-analyze for the units
and nginx -t for the site with the test certificate; the settings the page makes are root's
alone; the units hand each program only the secrets it needs."""
import os
import re
import shutil
import stat
import subprocess

from deploy.topology import DEPLOY, HOSTNAME, page_blocks, run_page_block, unit_settings

# Where the units expect installed programs, and the files in the worktree that stand in there.
INSTALLED = {
    "/usr/local/bin/tallywise": None,  # the binary under test, filled in below
    "/usr/local/lib/tallywise/backup.sh": str(DEPLOY / "backup.sh"),
}


def copy_with_programs_here(unit, directory):
    """The unit with its ExecStart pointing at the worktree's files (verify checks that the
    program exists); everything else as shipped."""
    from apptesting import BINARY
    text = (DEPLOY / unit).read_text()
    for installed, here in INSTALLED.items():
        text = text.replace(f"ExecStart={installed}", f"ExecStart={here or BINARY}")
    path = directory / unit
    path.write_text(text)
    return path


def test_units_verify_and_rate_ok(tmp_path, capsys):
    units = [copy_with_programs_here(u, tmp_path) for u in
             ("tallywise.service", "tallywise-backup.service", "tallywise-backup.timer",
              "tallywise-backup-alert@.service")]
    verified = subprocess.run(["systemd-analyze", "verify", *map(str, units)],
                              capture_output=True, text=True)
    assert verified.returncode == 0 and verified.stderr == "", verified.stderr
    for unit in units[:2]:
        rated = subprocess.run(["systemd-analyze", "security", "--offline=true", str(unit)],
                               capture_output=True, text=True)
        overall = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\w+)", rated.stdout)
        assert overall, rated.stdout + rated.stderr
        with capsys.disabled():  # the rating belongs in the test run's output
            print(f"\n{unit.name}: systemd-analyze security exposure {overall.group(1)} "
                  f"{overall.group(2)}")
        assert overall.group(2) in ("OK", "SAFE"), rated.stdout


def test_units_take_secrets_as_credentials_and_only_those_they_need():
    program = unit_settings()
    assert program["EnvironmentFile"] == ["/etc/tallywise/tallywise.env"]
    assert program["Environment"] == ["TALLYWISE_MODE=release"]
    assert program["ExecStart"] == ["/usr/local/bin/tallywise"]
    assert sorted(program["LoadCredential"]) == ["db-pass:/etc/tallywise/db-pass",
                                                 "token-key:/etc/tallywise/token-key"]
    # The program's stop grace fits inside the time systemd gives it before SIGKILL.
    assert int(program["TimeoutStopSec"][0].rstrip("s")) > 20
    backup = unit_settings(DEPLOY / "tallywise-backup.service")
    # The backup logs in as the owner: the program's settings, then the owner's, which win.
    assert backup["EnvironmentFile"] == ["/etc/tallywise/tallywise.env",
                                         "/etc/tallywise/owner.env"]
    assert backup["LoadCredential"] == ["owner-db-pass:/etc/tallywise/owner-db-pass"]
    # An environment file of an earlier release may still hold the key and the runtime role's
    # password: neither is for the backup.
    assert {"TALLYWISE_TOKEN_KEY", "TALLYWISE_DB_PASS"} <= set(backup["UnsetEnvironment"][0].split())
    assert backup["OnFailure"] == ["tallywise-backup-alert@%n.service"]
    assert (DEPLOY / "tallywise-backup-alert@.service").exists()
    for unit in ("tallywise.service", "tallywise-backup.service", "tallywise.env.example"):
        text = (DEPLOY / unit).read_text()
        assert not re.search(r"^\s*(Environment=)?TALLYWISE_(TOKEN_KEY|DB_PASS)=", text, re.M), unit
    for settings in (program, backup):
        assert settings["LimitCORE"] == ["0"] and settings["NoExecPaths"] == ["/"]


def test_the_pages_settings_are_root_only_and_reach_the_program(host):
    assert stat.S_IMODE(host.settings.stat().st_mode) == 0o700
    files = {p.name: p.stat() for p in host.settings.iterdir()}
    assert set(files) == {"tallywise.env", "db-pass", "token-key", "owner.env", "owner-db-pass"}
    for name, st in files.items():
        assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o600, 0), name
    env = (host.settings / "tallywise.env").read_text()
    assert "TALLYWISE_TOKEN_KEY" not in env and "TALLYWISE_DB_PASS" not in env
    assert f"TALLYWISE_DB_USER={host.db['TALLYWISE_DB_USER']}\n" in env
    assert (host.settings / "db-pass").read_text() == host.db["TALLYWISE_DB_PASS"] + "\n"
    # The owner's name and password, for migrate.sh and the backups; no secret in the former.
    owner = (host.settings / "owner.env").read_text()
    assert owner == f"TALLYWISE_DB_USER={host.owner_db['TALLYWISE_DB_USER']}\n"
    assert host.owner_db["TALLYWISE_DB_USER"] != host.db["TALLYWISE_DB_USER"]
    assert (host.settings / "owner-db-pass").read_text().strip() == host.owner_db["TALLYWISE_DB_PASS"]
    assert len((host.settings / "token-key").read_text()) == 64
    # The secrets reach the program only as credentials, never through its environment.
    environ = dict(item.split("=", 1) for item in
                   open(f"/proc/{host.program.process.pid}/environ").read().split("\0") if item)
    assert "TALLYWISE_TOKEN_KEY" not in environ and "TALLYWISE_DB_PASS" not in environ
    assert "CREDENTIALS_DIRECTORY" in environ


def test_site_passes_nginx_t(host):
    checked = subprocess.run(["nginx", "-t", "-c", str(host.nginx_config)],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    assert "test is successful" in checked.stderr
    assert "[warn]" not in checked.stderr, checked.stderr


def test_the_server_install_step_finds_its_packages_and_installs_the_files(host):
    # Every package it names exists and is installed here (after scripts/setup.sh, a superset),
    # so the step does nothing; a misspelt or dropped package fails.
    done = subprocess.run(["bash", str(DEPLOY / "install.sh"), "packages"], capture_output=True,
                          text=True)
    assert done.returncode == 0 and "every package is installed" in done.stdout, done.stderr
    installed = {  # path under the root: mode
        "usr/local/bin/tallywise": 0o755,
        "usr/local/lib/tallywise/backup.sh": 0o755,
        "etc/systemd/system/tallywise.service": 0o644,
        "etc/systemd/system/tallywise-backup.service": 0o644,
        "etc/systemd/system/tallywise-backup.timer": 0o644,
        "etc/systemd/system/tallywise-backup-alert@.service": 0o644,
        "etc/nginx/sites-available/tallywise": 0o644,
        "usr/local/share/doc/tallywise/README.md": 0o644,
    }
    assert {path: stat.S_IMODE((host.root / path).stat().st_mode) for path in installed} == installed
    site = (host.root / "etc/nginx/sites-available/tallywise").read_text()
    assert "tallywise.example.org" not in site and "server_name tallywise.test;" in site


def packages_owning(paths):
    """The packages of the files; a file is looked for under its own name, then under the name
    its links lead to, then without /usr (Debian's merged /usr lists some files under /lib)."""
    found, owners = set(), {}
    done = subprocess.run(["dpkg", "-S", *sorted(paths)], capture_output=True, text=True)
    for line in done.stdout.splitlines():
        names, _, path = line.rpartition(": ")
        owners[path] = {name.strip() for name in names.split(",")}
    for path in paths:
        for name in (path, os.path.realpath(path)):
            for candidate in (name, name.removeprefix("/usr")):
                if candidate not in owners:
                    done = subprocess.run(["dpkg", "-S", candidate], capture_output=True,
                                          text=True)
                    if done.returncode == 0:
                        owners[candidate] = {n.strip() for n in
                                             done.stdout.rpartition(": ")[0].split(",")}
                if candidate in owners:
                    break
            if candidate in owners:
                break
        assert candidate in owners, f"{path} belongs to no package"
        found |= owners[candidate]
    return {name.split(":")[0] for name in found}  # without the architecture


def files_the_build_uses(build_dir):
    """The system files that the build of the program and its tests read (headers, libraries,
    compiler, generator), from ninja's records; the benchmarks, built only when the machine has
    their library, are left out."""
    used = set()
    deps = subprocess.run(["ninja", "-C", str(build_dir), "-t", "deps"], capture_output=True,
                          text=True, check=True).stdout
    keep = False
    for line in deps.splitlines():
        if line and not line.startswith(" "):
            keep = not line.startswith("bench/")
        elif keep and line.strip().startswith("/usr/"):
            used.add(line.strip())
    out = None
    for line in (build_dir / "build.ninja").read_text().splitlines():
        if line.startswith("build "):
            out = line[len("build "):]
        elif line.startswith("  LINK_LIBRARIES = ") and not out.startswith("bench/"):
            for item in line.split("=", 1)[1].split():
                if item.startswith("/usr/"):
                    used.add(item)
                elif item.startswith("-l"):
                    found = subprocess.run(["c++", f"-print-file-name=lib{item[2:]}.so"],
                                           capture_output=True, text=True).stdout.strip()
                    used.add(found)
    cache = dict(line.split("=", 1) for line in (build_dir / "CMakeCache.txt").read_text()
                 .splitlines() if "=" in line and not line.startswith(("#", "//")))
    # The compiler through Debian's alternatives (/usr/bin/c++ belongs to no package).
    used |= {os.path.realpath(cache["CMAKE_CXX_COMPILER:FILEPATH"]),
             cache["CMAKE_MAKE_PROGRAM:FILEPATH"], shutil.which("cmake")}
    return used


def test_the_install_steps_packages_hold_what_the_build_uses():
    # Every package whose files the build read here is one that install.sh installs or that
    # those pull in (their dependencies, recommendations left out as install.sh leaves them).
    from apptesting import BUILD_DIR
    script = (DEPLOY / "install.sh").read_text()
    listed = re.search(r"^packages=\((.*?)^\)", script, re.S | re.M).group(1)
    listed = [word for line in listed.splitlines() for word in line.split("#")[0].split()]
    closure = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *listed],
        capture_output=True, text=True, check=True).stdout
    pulled = {line.strip() for line in closure.splitlines() if not line.startswith(" ")}
    needed = packages_owning(files_the_build_uses(BUILD_DIR))
    assert needed - pulled == set()


def test_the_pages_health_checks_answer_200(host):
    # The checks of the service's and the certificate's steps, as written, against this host:
    # the program directly, then through the front with the test's CA and name.
    checks = [line for heading in ("## 4. The program", "## 6. The certificate")
              for block in page_blocks(heading) for line in block.splitlines()
              if "/healthz" in line and line.startswith("curl ")]
    assert len(checks) == 2, checks
    public = f"--cacert {host.ca.cert} --resolve {HOSTNAME}:443:127.0.0.1 https://{HOSTNAME}/"
    for check in checks:
        command = check.split("#")[0].replace("https://budgets.example.com/", public)
        assert run_page_block(command, host.settings).strip() == "200", command
