"""The control plane as an attacker sees it: ports that must not be reachable, calls that must
be refused, and the private files of the layout."""
import json
import pathlib
import pwd
import subprocess

import pytest

from .layout import in_host, probe

CONTROL_PORTS = (2379, 2380, 8008, 5432)
# An attacker's attempt at each changing call of Patroni's REST interface.
ATTACKS = [
    ("PATCH", "config", {"postgresql": {"pg_hba": ["host all all 0.0.0.0/0 trust"]}}),
    ("POST", "failover", {"candidate": "db2"}),
    ("POST", "switchover", {"leader": "db1"}),
    ("POST", "restart", {}),
    ("POST", "reload", {}),
]


@pytest.fixture(scope="module")
def stranger(tmp_path_factory):
    """A key and certificate of a CA of its own, not the cluster's."""
    d = tmp_path_factory.mktemp("stranger")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=patroni",
                    "-keyout", d / "key.pem", "-out", d / "cert.pem"], check=True,
                   capture_output=True)
    return d / "cert.pem", d / "key.pem"


def control_targets(layout):
    targets = [[db, port] for db in layout.dbs for port in CONTROL_PORTS]
    return targets + [[layout.haproxy, 7000], [layout.haproxy, 8404]]


@pytest.mark.parametrize("host", ["twc-client", "twc-front"])
def test_control_plane_ports_are_unreachable_from_outside(layout, host):
    seen = probe(host, control_targets(layout) + [[layout.haproxy, 5432]])
    assert {t: s for t, s in seen.items() if s == "open"} == {}


def test_the_database_hosts_reach_each_other_and_haproxy_reaches_only_its_ports(layout):
    # The filters let through what the cluster needs (so the test above is no accident of a
    # network that reaches nothing), and no more.
    seen = probe("twc-db2", [[layout.dbs[0], p] for p in CONTROL_PORTS])
    assert set(seen.values()) == {"open"}, seen
    seen = probe("twc-pgx", [[layout.dbs[0], p] for p in CONTROL_PORTS])
    assert seen == {(layout.dbs[0], 2379): "dropped", (layout.dbs[0], 2380): "dropped",
                    (layout.dbs[0], 8008): "open", (layout.dbs[0], 5432): "open"}


def link_local(host):
    out = in_host(host, "ip", "-6", "-o", "addr", "show", "dev", "twc-e0", "scope", "link",
                  check=True).stdout
    return out.split()[3].split("/")[0] + "%twc-e0"


def test_ipv6_to_an_instance_and_to_the_control_plane_is_dropped(layout):
    # The front has no filter and nothing listening on IPv6: its refusal shows that IPv6
    # itself gets through from the client.
    front = link_local("twc-front")
    targets = [[link_local(f"twc-app{n}"), 1323] for n in (1, 2, 3)]
    targets += [[link_local("twc-db1"), p] for p in CONTROL_PORTS]
    targets += [[link_local("twc-pgx"), 5432]]
    seen = probe("twc-client", targets + [[front, 80]])
    assert seen.pop((front, 80)) == "refused"
    assert set(seen.values()) == {"dropped"}, seen


def rest_call(layout, host, method, path, body, cert=None, user=None):
    """The HTTP status of a call to the first node's REST interface, or the error curl gives
    when there is no HTTP answer (a refused handshake)."""
    command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
               "--cacert", layout.ca, "-X", method, "-H", "Content-Type: application/json",
               "-d", json.dumps(body)]
    if cert:
        command += ["--cert", cert[0], "--key", cert[1]]
    if user:
        command += ["-u", user]
    answer = in_host(host, *command, f"https://{layout.dbs[0]}:8008/{path}")
    code = answer.stdout.strip()
    return int(code) if code not in ("", "000") else f"curl {answer.returncode}"


def test_patroni_refuses_changing_calls_without_certificate_password_and_address(layout,
                                                                                 stranger):
    password = (layout.state / "secrets" / "restapi").read_text().strip()
    operator = (layout.state / "ca" / "operator.crt", layout.state / "ca" / "operator.key")
    cases = [
        # from a database host (allowed by the filter and the allowlist)
        ("twc-db2", None, None, 403),
        ("twc-db2", None, f"patroni:{password}", 403),
        ("twc-db2", stranger, f"patroni:{password}", "refused"),
        ("twc-db2", operator, None, 401),
        ("twc-db2", operator, "patroni:guess", 401),
        # from HAProxy's host, which may ask /primary but change nothing
        ("twc-pgx", operator, f"patroni:{password}", 403),
    ]
    for method, path, body in ATTACKS:
        for host, cert, user, expected in cases:
            got = rest_call(layout, host, method, path, body, cert, user)
            if expected == "refused":
                assert isinstance(got, str), (method, path, host, got)
            else:
                assert got == expected, (method, path, host, cert, user, got)
    # With all three a harmless call goes through (what the refusals above lack is the point).
    assert rest_call(layout, "twc-db2", "POST", "reload", {}, operator,
                     f"patroni:{password}") == 202
    # Reading needs no certificate (HAProxy's check), and nothing above took effect.
    config = json.loads(in_host("twc-pgx", "curl", "-sf", "--cacert", layout.ca,
                                f"https://{layout.dbs[0]}:8008/config", check=True).stdout)
    assert "trust" not in json.dumps(config)
    assert layout.leader()


def etcdctl(layout, *args, cert=None, user=None):
    """etcdctl from the second database host against the first node's etcd."""
    command = ["etcdctl", "--endpoints", f"https://{layout.dbs[0]}:2379", "--dial-timeout", "1s",
               "--command-timeout", "3s", "--cacert", layout.ca]
    if cert:
        command += ["--cert", cert[0], "--key", cert[1]]
    if user:
        command += ["--user", user]
    return in_host("twc-db2", *command, *args)


def test_etcd_refuses_clients_without_certificate_and_user(layout, stranger):
    node = layout.hosts / "db2"
    patroni_cert = (node / "db2.crt", node / "db2.key")
    etcd_cert = (layout.hosts / "etcd2" / "etcd2.crt", layout.hosts / "etcd2" / "etcd2.key")
    password = (layout.state / "secrets" / "etcd-patroni").read_text().strip()
    leader_key = "/service/tallywise/leader"
    attempts = [(None, None), (stranger, None), (stranger, f"patroni:{password}"),
                (patroni_cert, None), (etcd_cert, None), (patroni_cert, "patroni:guess")]
    for cert, user in attempts:
        for args in (["get", leader_key], ["put", leader_key, "db2"],
                     ["put", "/elsewhere", "x"]):
            answer = etcdctl(layout, *args, cert=cert, user=user)
            assert answer.returncode != 0, (cert, user, args, answer.stdout)
    # Patroni's user reads its keys, and nothing outside them.
    ok = etcdctl(layout, "get", leader_key, cert=patroni_cert, user=f"patroni:{password}")
    assert ok.returncode == 0 and "db" in ok.stdout, ok.stderr
    outside = etcdctl(layout, "put", "/elsewhere", "x", cert=patroni_cert,
                      user=f"patroni:{password}")
    assert outside.returncode != 0 and "permission denied" in outside.stderr


def test_state_is_private_and_instances_run_as_their_own_user(layout):
    assert oct(layout.state.stat().st_mode & 0o777) == "0o700"
    assert layout.state.stat().st_uid == 0
    logs = list((layout.state / "logs").iterdir())
    assert logs and {oct(f.stat().st_mode & 0o777) for f in logs} == {"0o600"}
    keys = list(layout.state.rglob("*.key")) + list(layout.hosts.rglob("*.key"))
    assert len(keys) > 3 and {oct(k.stat().st_mode & 0o777) for k in keys} == {"0o600"}
    for node in ("db1", "db2", "db3", "etcd1", "front"):
        assert oct((layout.hosts / node).stat().st_mode & 0o777) == "0o700"
    user = pwd.getpwnam("tallywise")
    for n in (1, 2, 3):
        status = pathlib.Path(f"/proc/{layout.pid(f'app{n}')}/status").read_text()
        uids = next(line for line in status.splitlines() if line.startswith("Uid:")).split()[1:]
        assert set(map(int, uids)) == {user.pw_uid}
