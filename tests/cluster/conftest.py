"""Fixtures of the multi-host tests.

These tests run from the client namespace of the layout that deploy/cluster/cluster.sh brings up
(tests/cluster/run.sh does both); elsewhere they are not collected.
"""
import os
import time

import pytest

from .layout import Client, Layout

if not os.environ.get("TWC_CLUSTER_TESTS"):
    collect_ignore_glob = ["test_*.py"]


@pytest.fixture(scope="session")
def layout():
    return Layout()


@pytest.fixture(scope="session")
def client(layout):
    return Client(layout.front)


@pytest.fixture
def tag():
    """A text unique to this test run, for addresses and budget names."""
    return f"t{time.time_ns()}"
