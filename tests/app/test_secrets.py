"""The token key and the database password: from the environment or from credential files,
and gone from the running server's environment."""
import pathlib
import subprocess

import jwt
import pytest

from apptesting import BINARY, Server, base_env
from app.helpers import login, register

FILE_KEY = "file-key-from-the-credentials-dir-0123456789"


def environ_of(server):
    """What /proc shows of the running server's environment: the block it was started with."""
    return pathlib.Path(f"/proc/{server.proc.pid}/environ").read_bytes()


def credentials(tmp_path, **files):
    """A directory as systemd's LoadCredential= leaves it: one read-only file per credential."""
    directory = tmp_path / "credentials"
    directory.mkdir(mode=0o700)
    for name, content in files.items():
        path = directory / name.replace("_", "-")
        path.write_bytes(content.encode())
        path.chmod(0o400)
    return directory


def start(tmp_path, env):
    (tmp_path / "server").mkdir()
    return Server(env, tmp_path / "server").start()


def logs_in(key):
    assert register("ada@example.org", "pw", "Ada").status_code == 200
    answer = login("ada@example.org", "pw")
    assert answer.status_code == 200, answer.text
    return jwt.decode(answer.json()["token"], key, algorithms=["HS256"])["usr"]


def test_secrets_from_the_environment_leave_it(tmp_path, pg):
    pg.clear()
    env = base_env(**pg.env)
    password, key = env["TALLYWISE_DB_PASS"], env["TALLYWISE_TOKEN_KEY"]
    server = start(tmp_path, env)
    try:
        assert logs_in(key) == "ada@example.org"  # both were read before they went
        environ = environ_of(server)
        for secret in (password, key, "TALLYWISE_DB_PASS=", "TALLYWISE_TOKEN_KEY="):
            assert secret.encode() not in environ
        # The other settings are still there, as they were.
        assert f"TALLYWISE_DB_USER={env['TALLYWISE_DB_USER']}\0".encode() in environ
        assert b"TALLYWISE_MODE=release\0" in environ
    finally:
        server.stop()


def test_secrets_from_credential_files(tmp_path, pg):
    pg.clear()
    env = base_env(**pg.env)
    password = env.pop("TALLYWISE_DB_PASS")
    del env["TALLYWISE_TOKEN_KEY"]
    env["CREDENTIALS_DIRECTORY"] = str(credentials(tmp_path, token_key=FILE_KEY + "\n",
                                                   db_pass=password + "\n"))
    server = start(tmp_path, env)
    try:
        assert logs_in(FILE_KEY) == "ada@example.org"
        environ = environ_of(server)
        assert FILE_KEY.encode() not in environ and password.encode() not in environ
    finally:
        server.stop()


def test_variable_comes_before_the_credential_file(tmp_path, pg):
    pg.clear()
    env = base_env(**pg.env)
    env["CREDENTIALS_DIRECTORY"] = str(credentials(tmp_path, token_key=FILE_KEY,
                                                   db_pass="not the password"))
    server = start(tmp_path, env)
    try:
        assert logs_in(env["TALLYWISE_TOKEN_KEY"]) == "ada@example.org"
    finally:
        server.stop()


@pytest.mark.parametrize("which", ["token-key", "db-pass"])
def test_unreadable_credential_file_panics_naming_it(tmp_path, which):
    directory = credentials(tmp_path)
    (directory / which).mkdir()  # there, but no file that can be read
    env = base_env(CREDENTIALS_DIRECTORY=str(directory))
    del env["TALLYWISE_TOKEN_KEY"]
    proc = subprocess.run([str(BINARY)], env=env, capture_output=True, timeout=20)
    assert proc.returncode == 2
    err = proc.stderr.decode()
    assert err.startswith("panic: ")
    assert f"cannot read {directory}/{which}: Is a directory" in err
