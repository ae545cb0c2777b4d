"""The layout that deploy/cluster/cluster.sh brings up, seen from its client namespace."""
import http.cookiejar
import os
import pathlib
import subprocess
import threading
import time

import psycopg
import requests

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
CLUSTER = ROOT / "deploy" / "cluster" / "cluster.sh"

def cluster(*args):
    """Runs a cluster.sh subcommand (they reach the namespaces from anywhere)."""
    subprocess.run(["bash", str(CLUSTER), *map(str, args)], check=True, timeout=60)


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
        self.front = env["TWC_FRONT"]
        self.dbs = env["TWC_DB_ADDRS"].split()
        self.apps = env["TWC_APP_ADDRS"].split()
        host, port = env["TWC_HAPROXY"].split(":")
        self.dsn = (f"host={host} port={port} user={env['TALLYWISE_DB_USER']} "
                    f"password={env['TALLYWISE_DB_PASS']} dbname={env['TALLYWISE_DB_NAME']} "
                    "connect_timeout=3")

    def query(self, sql, *args):
        """Runs `sql` on the primary, through HAProxy; returns the rows and the server's address."""
        with psycopg.connect(self.dsn, autocommit=True) as conn:
            rows = conn.execute(sql, args).fetchall()
            server = conn.execute("SELECT host(inet_server_addr())").fetchone()[0]
        return rows, server

    def patroni(self, db, path):
        """The status code of Patroni's REST interface of node `db` (an address) for `path`."""
        try:
            return requests.get(f"http://{db}:8008/{path}", timeout=2).status_code
        except requests.RequestException:
            return None

    def leader(self):
        """The address of the node whose Patroni answers /primary with 200, or None."""
        leaders = [db for db in self.dbs if self.patroni(db, "primary") == 200]
        return leaders[0] if len(leaders) == 1 else None

    def pid(self, name):
        return int((self.state / "pids" / name).read_text())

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
