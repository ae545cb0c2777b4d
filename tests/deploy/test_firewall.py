"""The host firewall of the page (deploy/tallywise.nft) on the fixture's host: from another host
on a link of its own, port 1323 is unreachable over IPv4 and IPv6 while the site answers; on
loopback the program still answers nginx."""
import os
import subprocess

import pytest
import requests

from deploy.topology import DEPLOY, ipv6_available

RULES = DEPLOY / "tallywise.nft"
PEER_SCRIPT = """
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2).close()
except OSError:
    sys.exit(1)
"""


@pytest.fixture
def peer(host):
    """Another host: a network namespace on a veth link to this one, 192.0.2.0/24 and
    fd00:1323::/64. Yields a function telling whether it can connect to an address and port."""
    name = f"twd-peer-{os.getpid()}"
    commands = [
        ["ip", "netns", "add", name],
        ["ip", "link", "add", "twd-fw0", "type", "veth", "peer", "name", "twd-fw1", "netns", name],
        ["ip", "addr", "add", "192.0.2.1/24", "dev", "twd-fw0"],
        ["ip", "link", "set", "twd-fw0", "up"],
        ["ip", "-n", name, "addr", "add", "192.0.2.2/24", "dev", "twd-fw1"],
        ["ip", "-n", name, "link", "set", "twd-fw1", "up"],
        ["ip", "-n", name, "link", "set", "lo", "up"],
    ]
    if ipv6_available():
        commands += [["ip", "addr", "add", "fd00:1323::1/64", "dev", "twd-fw0", "nodad"],
                     ["ip", "-n", name, "addr", "add", "fd00:1323::2/64", "dev", "twd-fw1",
                      "nodad"]]
    try:
        for command in commands:
            subprocess.run(command, check=True, capture_output=True)

        def reaches(address, port):
            return subprocess.run(["ip", "netns", "exec", name, "/usr/bin/python3", "-c",
                                   PEER_SCRIPT, address, str(port)]).returncode == 0
        yield reaches
    finally:
        subprocess.run(["nft", "delete", "table", "inet", "tallywise_guard"],
                       capture_output=True)
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)


def test_the_firewall_keeps_the_programs_port_to_loopback(host, peer):
    addresses = ["192.0.2.1"] + (["fd00:1323::1"] if ipv6_available() else [])
    # Without it the program is reachable from the other host: it listens on every interface.
    assert all(peer(address, 1323) for address in addresses)
    for _ in range(2):  # loading it twice leaves one table, the same rules
        subprocess.run(["nft", "-f", str(RULES)], check=True)
    for address in addresses:
        assert not peer(address, 1323), address
        assert peer(address, 443), address
    assert requests.get("http://127.0.0.1:1323/", timeout=10).status_code == 200
    listed = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout
    assert listed.count("tallywise_guard") == 1
