"""The shipped configuration files pass their own tools' checks: systemd-analyze for the units
and nginx -t for the site with the test certificate."""
import re
import subprocess

from deploy.topology import DEPLOY, unit_settings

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
             ("tallywise.service", "tallywise-backup.service", "tallywise-backup.timer")]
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


def test_unit_keeps_secrets_in_the_root_only_file():
    settings = unit_settings()
    assert settings["EnvironmentFile"] == ["/etc/tallywise/tallywise.env"]
    assert settings["Environment"] == ["TALLYWISE_MODE=release"]
    assert settings["ExecStart"] == ["/usr/local/bin/tallywise"]
    # The program's stop grace fits inside the time systemd gives it before SIGKILL.
    assert int(settings["TimeoutStopSec"][0].rstrip("s")) > 20
    unit_text = (DEPLOY / "tallywise.service").read_text()
    assert "TALLYWISE_TOKEN_KEY" not in unit_text and "TALLYWISE_DB_PASS" not in unit_text


def test_site_passes_nginx_t(host):
    checked = subprocess.run(["nginx", "-t", "-c", str(host.nginx_config)],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    assert "test is successful" in checked.stderr
    assert "[warn]" not in checked.stderr, checked.stderr
