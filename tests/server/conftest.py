"""Fixtures of the framework's black-box tests (tests/server): test programs started per test."""
import pytest

from harness import Server


@pytest.fixture
def start(tmp_path):
    started = []

    def make(**kwargs):
        server = Server(tmp_path, **kwargs)
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


@pytest.fixture
def server(start):
    return start()
