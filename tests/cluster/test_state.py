"""cluster.sh trusts its state directory only when it is root's and private, and signals only
the process a pid file describes (pid, start time and program all matching)."""
import os
import pathlib
import subprocess
import tempfile

import pytest

from .layout import CLUSTER


def start_time(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return stat.rsplit(")", 1)[1].split()[19]


@pytest.mark.parametrize("mode, started, program, killed", [
    (0o700, "right", "/usr/bin/sleep", True),
    (0o755, "right", "/usr/bin/sleep", False),   # a state directory others may read
    (0o700, "wrong", "/usr/bin/sleep", False),   # the pid now belongs to another process
    (0o700, "right", "/usr/bin/etcd", False),    # the pid runs another program
])
def test_stop_signals_only_the_recorded_process(mode, started, program, killed):
    victim = subprocess.Popen(["/usr/bin/sleep", "60"])
    try:
        with tempfile.TemporaryDirectory(prefix="twc-state-test.") as state:
            os.chmod(state, mode)
            pids = pathlib.Path(state, "pids")
            pids.mkdir()
            stamp = start_time(victim.pid) if started == "right" else "1"
            (pids / "app1").write_text(f"{victim.pid}\n{stamp}\n{program}\n")
            answer = subprocess.run(["bash", str(CLUSTER), "app-stop", "1"], capture_output=True,
                                    text=True, timeout=30, env={**os.environ, "TWC_STATE": state})
            if mode != 0o700:
                assert answer.returncode != 0 and "0700" in answer.stderr
            if killed:
                assert victim.wait(timeout=5) == -9
            else:
                assert victim.poll() is None
    finally:
        victim.kill()
        victim.wait()
