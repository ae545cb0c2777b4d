"""Start-up: the run mode, the debug lines and the failure to listen."""
import socket
import subprocess

import pytest

from harness import PROGRAM, free_port, get

STARTUP = (
    "[tallywise-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
    "middleware already attached.\n\n"
    '[tallywise-debug] [WARNING] Running in "debug" mode. Switch to "release" mode in production.\n'
    " - using env:\texport TALLYWISE_MODE=release\n"
    " - using code:\tserver::SetMode(server::Mode::kRelease)\n\n"
    "[tallywise-debug] GET    /static/*filepath         --> tallywise::server::FileServer::Serve"
    " (3 handlers)\n"
    "[tallywise-debug] HEAD   /static/*filepath         --> tallywise::server::FileServer::Serve"
    " (3 handlers)\n"
    "[tallywise-debug] GET    /                         --> testing.index (3 handlers)\n")


def test_debug_mode_start_up_lines(start):
    for mode in [None, "", "debug"]:
        server = start(mode=mode)
        out = server.stdout()
        assert out.startswith(STARTUP)
        assert ("[tallywise-debug] GET    /budget/:budgetid         --> testing.budget "
                "(3 handlers)\n") in out
        assert ("[tallywise-debug] POST   /api/v1/user/login        --> testing.loginPost "
                "(3 handlers)\n") in out
        assert out.endswith(f"[tallywise-debug] Listening and serving HTTP on "
                            f"127.0.0.1:{server.port}\n")


@pytest.mark.parametrize("mode", ["release", "test"])
def test_other_modes_print_only_the_access_log(start, mode):
    server = start(mode=mode)
    get(server, b"/ping")
    get(server, b"/dashboard/")  # a redirect: a debug line in debug mode
    get(server, b"/api/v1/user/login", b"Content-Length: 3\r\n"
        b"Content-Type: multipart/form-data\r\n\r\nbad", method=b"POST")  # form parse error
    server.wait_for(lambda: len(server.log_lines()) == 2, "two log lines")
    assert server.stdout().splitlines() == server.log_lines()


def test_form_parse_error_is_a_debug_line(server):
    get(server, b"/api/v1/user/login", b"Content-Length: 3\r\n"
        b"Content-Type: multipart/form-data\r\n\r\nbad", method=b"POST")
    server.wait_for(lambda: server.log_lines(), "the log line")
    assert ("[tallywise-debug] error on parse multipart form array: no multipart boundary param "
            "in Content-Type\n") in server.stdout()


@pytest.mark.parametrize("value", ["Release", "production", " debug"])
def test_unknown_mode_ends_the_process_with_status_2(value):
    done = subprocess.run([str(PROGRAM), f"127.0.0.1:{free_port()}"], capture_output=True,
                          env={"TALLYWISE_MODE": value, "ASAN_OPTIONS": "detect_leaks=0"},
                          timeout=30)
    assert done.returncode == 2
    assert done.stdout == b""
    err = done.stderr.decode()
    assert value in err and "(available mode: debug release test)" in err


@pytest.mark.parametrize("mode", ["debug", "release", "test"])
def test_taken_port_reports_and_exits_with_status_1(mode):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = subprocess.run([str(PROGRAM), f"127.0.0.1:{port}"], capture_output=True,
                              env={"TALLYWISE_MODE": mode, "ASAN_OPTIONS": "detect_leaks=0"},
                              timeout=30)
    assert done.returncode == 1
    tag = "[tallywise-debug] " if mode == "debug" else ""
    assert done.stderr.decode() == (f"{tag}[ERROR] listen tcp 127.0.0.1:{port}: bind: address "
                                    f"already in use\n")
    if mode != "debug":
        assert done.stdout == b""
