"""The layout that deploy/cluster/cluster.sh brings up, seen from its client namespace."""
import http.cookiejar
import json
import os
import pathlib
import contextlib
import subprocess
import tempfile
import threading
import time

import requests

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
CLUSTER = ROOT / "deploy" / "cluster" / "cluster.sh"

def cluster(*args):
    """Runs a cluster.sh subcommand (they reach the namespaces from anywhere)."""
    subprocess.run(["bash", str(CLUSTER), *map(str, args)], check=True, timeout=60)


def in_host(host, *command, timeout=30, **kwargs):
    """Runs `command` in the namespace of `host` (twc-db1, twc-pgx ...); the tests run as root
    in twc-client and may enter the others, as an administrator logged in there would."""
    return subprocess.run(["ip", "netns", "exec", host, *map(str, command)], capture_output=True,
                          text=True, timeout=timeout, **kwargs)


# Opens a TCP connection to each target at once; prints for each "open", "refused" or
# "dropped" (no answer within the time-out).
_PROBE = """
import concurrent.futures, json, socket, sys
def probe(target):
    host, port = target
    try:
        socket.create_connection((host, port), timeout=1.5).close()
        return "open"
    except ConnectionRefusedError:
        return "refused"
    except OSError:
        return "dropped"
targets = json.loads(sys.argv[1])
with concurrent.futures.ThreadPoolExecutor(len(targets)) as pool:
    print(json.dumps(list(pool.map(probe, targets))))
"""


def probe(host, targets):
    """{(address, port): "open" | "refused" | "dropped"} for TCP connections from `host`."""
    out = in_host(host, "/usr/bin/python3", "-c", _PROBE, json.dumps(targets), check=True).stdout
    return dict(zip(map(tuple, targets), json.loads(out)))


# Runs one statement with psycopg and prints the rows as JSON (from an application host, the
# only hosts that may reach HAProxy's port).
_QUERY = """
import json, sys, psycopg
dsn, sql, args = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with psycopg.connect(dsn, autocommit=True) as conn:
    rows = conn.execute(sql, args).fetchall()
    server = conn.execute("SELECT host(inet_server_addr())").fetchone()[0]
print(json.dumps({"rows": rows, "server": server}))
"""


class Layout:
    """Addresses and handles of the running layout."""

    def __init__(self):
        out = subprocess.run(["bash", str(CLUSTER), "env"], check=True, capture_output=True,
                             text=True).stdout
        env = {}
        for line in out.splitlines():
            line = line.removeprefix("export ")
            if "=" in line:
                key, value = line.split("=", 1)
                env[key] = value.strip('"')
        self.state = pathlib.Path(env["TWC_STATE"])
        self.hosts = pathlib.Path(env["TWC_HOSTS"])
        self.ca = self.state / "ca" / "ca.crt"
        self.haproxy = env["TWC_HAPROXY"].split(":")[0]
        self.front = env["TWC_FRONT"]
        self.dbs = env["TWC_DB_ADDRS"].split()
        self.apps = env["TWC_APP_ADDRS"].split()
        host, port = env["TWC_HAPROXY"].split(":")
        self.dsn = (f"host={host} port={port} user={env['TALLYWISE_DB_USER']} "
                    f"password={env['TALLYWISE_DB_PASS']} dbname={env['TALLYWISE_DB_NAME']} "
                    "connect_timeout=3")

    def query(self, sql, *args):
        """Runs `sql` on the primary, through HAProxy from the first application host; returns
        the rows and the server's address."""
        out = in_host("twc-app1", "/usr/bin/python3", "-c", _QUERY, self.dsn, sql,
                      json.dumps(args), check=True).stdout
        answer = json.loads(out)
        return [tuple(row) for row in answer["rows"]], answer["server"]

    def patroni(self, db, path):
        """The status code of Patroni's REST interface of node `db` (an address) for `path`,
        asked from HAProxy's host (as its check does), or None when there is no answer."""
        out = in_host("twc-pgx", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                      "--max-time", "2", "--cacert", self.ca, f"https://{db}:8008/{path}").stdout
        return int(out) if out.strip() not in ("", "000") else None

    def leader(self):
        """The address of the node whose Patroni answers /primary with 200, or None."""
        leaders = [db for db in self.dbs if self.patroni(db, "primary") == 200]
        return leaders[0] if len(leaders) == 1 else None

    def pid(self, name):
        return int((self.state / "pids" / name).read_text().split()[0])

    def log_size(self, name):
        return (self.state / "logs" / f"{name}.log").stat().st_size

    def log_since(self, name, offset):
        """What the process `name` logged after its log had `offset` bytes."""
        with open(self.state / "logs" / f"{name}.log", errors="replace") as log:
            log.seek(offset)
            return log.read()

    def node_dir(self, db):
        """Node `db`'s (an address) directory: its Patroni settings, data, socket, key."""
        return self.hosts / f"db{self.dbs.index(db) + 1}"

    @contextlib.contextmanager
    def sync_samples(self):
        """Samples every node's replication state meanwhile (sync_sampler.py, as postgres on
        the nodes' sockets); yields a list that holds the samples once the block is left."""
        samples = []
        sockets = [str(self.node_dir(db) / "socket") for db in self.dbs]
        with tempfile.TemporaryFile("w+") as out:
            sampler = subprocess.Popen(
                ["runuser", "-u", "postgres", "--", "/usr/bin/python3",
                 str(pathlib.Path(__file__).with_name("sync_sampler.py")), *sockets],
                stdin=subprocess.PIPE, stdout=out)
            try:
                yield samples
            finally:
                sampler.stdin.close()
                sampler.wait(timeout=10)
                out.seek(0)
                samples.extend(json.loads(line) for line in out if line.strip())

    def upstream_log(self):
        """The front's requests: (time, request line, status, [(instance, status), ...])."""
        entries = []
        for line in (self.state / "front" / "upstream.log").read_text().splitlines():
            stamp, request, status, instances, statuses = line.split("|")
            tried = list(zip(instances.split(", "), statuses.split(", ")))
            entries.append((float(stamp), request, int(status), tried))
        return entries


class Client:
    """HTTP through the front, one keep-alive connection per thread."""

    def __init__(self, front):
        self.front = front
        self.local = threading.local()

    def session(self):
        if not hasattr(self.local, "session"):
            # Cookies are passed per request only: a jar would mix the threads' sessions.
            self.local.session = requests.Session()
            self.local.session.cookies.set_policy(http.cookiejar.DefaultCookiePolicy(
                allowed_domains=[]))
        return self.local.session

    def get(self, path, cookies=None):
        return self.session().get(self.front + path, cookies=cookies, allow_redirects=False,
                                  timeout=30)

    def post(self, path, fields, cookies=None):
        return self.session().post(self.front + path, data=fields, cookies=cookies,
                                   allow_redirects=False, timeout=30)

    def register(self, email, password="pw", name="Ada"):
        return self.post("/api/v1/user/register",
                         {"email": email, "password": password, "name": name})

    def login(self, email, password="pw"):
        """Returns the session cookie after a successful login."""
        answer = self.post("/api/v1/user/login", {"username": email, "password": password})
        assert answer.status_code == 200, answer.text
        return {"authentication": answer.json()["token"]}

    def new_budget(self, name, cookies):
        return self.post("/api/v1/budget/new", {"name": name}, cookies=cookies)
