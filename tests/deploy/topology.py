"""The production topology of deploy/ on this machine, for the deploy tests.

Everything runs in a network namespace of its own, entered by the test process's main thread
(every process it starts inherits it): a private PostgreSQL cluster, the files installed by
deploy/install.sh under a directory standing in for /, the settings made by the operator's
page's own commands, the binary run as the service unit would run it (its user, limits, umask,
environment file and credentials), and nginx with the installed site on ports 80 and 443, using
a certificate authority made here. Clients on 127.0.0.1 and on other loopback addresses stand in
for browsers on different hosts.
"""
import ctypes
import grp
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import time

from apptesting import BINARY, PGCLUSTER, ROOT, cluster_env, parse_response

DEPLOY = ROOT / "deploy"
UNIT = DEPLOY / "tallywise.service"
SITE = DEPLOY / "nginx" / "tallywise.conf"
PAGE = DEPLOY / "README.md"
INSTALL = DEPLOY / "install.sh"
INSTALLED_UNIT = pathlib.PurePath("etc/systemd/system/tallywise.service")
INSTALLED_SITE = pathlib.PurePath("etc/nginx/sites-available/tallywise")
SETTINGS_DIR = "/etc/tallywise"
HOSTNAME = "tallywise.test"
PROGRAM_PORT = 1323

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


class NetworkNamespace:
    """A fresh network namespace for the calling thread (and its children) until leave()."""

    def __init__(self):
        self._original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if _libc.unshare(_CLONE_NEWNET) != 0:
            errno = ctypes.get_errno()
            os.close(self._original)
            raise OSError(errno, "unshare(CLONE_NEWNET): " + os.strerror(errno))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def leave(self):
        if _libc.setns(self._original, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back to the original namespace")
        os.close(self._original)


def wait_for_port(port, process=None, what="server", timeout=30, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            if process is not None and process.poll() is not None:
                raise AssertionError(f"{what} exited with {process.returncode}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} does not listen on port {port}")
            time.sleep(0.05)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class CertificateAuthority:
    """A throw-away CA (P-256) in `directory`, and certificates it signs."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.cert = self.dir / "ca.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=Tallywise test CA", "-keyout", "ca.key",
                "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def issue(self, name, *dns_names):
        """Makes name.pem (certificate followed by the CA's) and name.key for the DNS names."""
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", f"/CN={dns_names[0]}", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                cwd=self.dir)
        (self.dir / f"{name}.ext").write_text(
            "subjectAltName=" + ",".join(f"DNS:{n}" for n in dns_names) + "\n"
            "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "1", "-extfile", f"{name}.ext",
                "-out", f"{name}.crt", cwd=self.dir)
        chain = self.dir / f"{name}.pem"
        chain.write_bytes((self.dir / f"{name}.crt").read_bytes() + self.cert.read_bytes())
        return chain, self.dir / f"{name}.key"

    def client_context(self):
        return ssl.create_default_context(cafile=str(self.cert))


def page_blocks(heading, page=None):
    """The ```sh blocks of the page's section whose heading starts with `heading`."""
    text = page if page is not None else PAGE.read_text()
    start = text.index("\n" + heading)
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)


def page_block_with(heading, text, page=None):
    """The one ```sh block of the section `heading` that holds `text`."""
    [block] = [b for b in page_blocks(heading, page) if text in b]
    return block


def run_page_block(block, settings_dir, cwd=ROOT, **variables):
    """Runs a block of the page as an operator's root shell would (umask 022), with the settings
    directory at `settings_dir` instead of /etc/tallywise."""
    script = block.replace(SETTINGS_DIR, str(settings_dir))
    env = {"PATH": os.environ["PATH"], **variables}
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", "umask 022\n" + script], cwd=cwd,
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def install_server(root, site_name=None, source=ROOT):
    """deploy/install.sh files (and site) of the tree `source` with / at `root`."""
    env = {"PATH": os.environ["PATH"], "DESTDIR": str(root), "TALLYWISE_BIN": str(BINARY)}
    commands = [["files"]] + ([["site", site_name]] if site_name else [])
    for args in commands:
        done = subprocess.run(["bash", str(pathlib.Path(source) / "deploy" / "install.sh"), *args],
                              env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr


def read_environment_file(path):
    """NAME=value lines as systemd's EnvironmentFile= reads the bare values the example asks
    for; comments and empty lines skipped."""
    env = {}
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, _, value = line.partition("=")
        env[name] = value
    return env


def unit_settings(path=UNIT):
    """The [Service] lines of a unit as a dict of lists (a key may repeat)."""
    settings = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line and not line.lstrip().startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


_CLONE_NEWNS = 0x00020000
_MS_FLAGS = {"ro": 1, "nosuid": 2, "nodev": 4, "noexec": 8, "noatime": 1024,
             "nodiratime": 2048, "relatime": 1 << 21, "strictatime": 1 << 24}
_MS_REMOUNT, _MS_BIND, _MS_REC, _MS_PRIVATE = 32, 4096, 16384, 1 << 18
_PR_CAPBSET_DROP, _PR_SET_NO_NEW_PRIVS = 24, 38


def _mount(source, target, flags):
    if _libc.mount(source and source.encode(), target.encode(), None, flags, None) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"mount {target}: {os.strerror(errno)}")


def exec_only_from(allowed):
    """systemd's NoExecPaths=/ with ExecPaths=`allowed`, in the calling (child) process: a
    mount namespace of its own in which every mount is noexec but those at the allowed paths."""
    if _libc.unshare(_CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    _mount(None, "/", _MS_REC | _MS_PRIVATE)
    for path in allowed:
        _mount(path, path, _MS_BIND)  # a mount of its own, which keeps exec
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        target = fields[4].replace("\\040", " ")
        if target in allowed:
            continue
        kept = sum(_MS_FLAGS.get(option, 0) for option in fields[5].split(","))
        _mount(None, target, _MS_REMOUNT | _MS_BIND | kept | _MS_FLAGS["noexec"])


def drop_to(uid, gid):
    """No capabilities in the bounding set, no supplementary groups, the user and group, and
    no new privileges: the unit's User=, CapabilityBoundingSet= and NoNewPrivileges=."""
    for capability in range(64):
        _libc.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0)
    os.setgroups([])
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)
    if _libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")


def unit_environment(settings, here, credentials_dir):
    """The environment systemd gives a unit's process: Environment=, EnvironmentFile=,
    UnsetEnvironment=, and its LoadCredential= files copied at start into `credentials_dir`,
    read-only and the service user's (nobody) alone; a source that is missing fails the start.
    `here` maps the unit's absolute paths onto this test's file system."""
    env = {}
    for assignment in settings.get("Environment", []):
        name, _, value = assignment.partition("=")
        env[name] = value
    for path in settings.get("EnvironmentFile", []):
        env.update(read_environment_file(here(path)))
    for names in settings.get("UnsetEnvironment", []):
        for name in names.split():
            env.pop(name, None)
    credentials = settings.get("LoadCredential", [])
    if credentials:
        directory = pathlib.Path(credentials_dir)
        directory.mkdir()
        for item in credentials:
            name, _, source = item.partition(":")
            target = directory / name
            shutil.copyfile(here(source), target)
            target.chmod(0o400)
            shutil.chown(target, "nobody", "nogroup")
        directory.chmod(0o500)
        shutil.chown(directory, "nobody", "nogroup")
        env["CREDENTIALS_DIRECTORY"] = str(directory)
    return env


class Program:
    """The binary as the installed tallywise.service runs it: from its ExecStart under `root`,
    as an unprivileged user without capabilities or new privileges, executing nothing outside
    the unit's ExecPaths=, with the unit's open-files and core limits and umask, the unit's Environment= lines and environment file, its LoadCredential=
    files in a directory only that user can read ($CREDENTIALS_DIRECTORY), and nothing else.
    /etc/tallywise is `settings_dir`. The unit and the files are read at each start, as after
    "systemctl daemon-reload" and a restart."""

    def __init__(self, root, settings_dir, logs, unit=None):
        self.root = pathlib.Path(root)
        self.unit = pathlib.Path(unit) if unit else self.root / INSTALLED_UNIT
        self.settings_dir = pathlib.Path(settings_dir)
        self.logs = pathlib.Path(logs)
        self.logs.mkdir(exist_ok=True)
        self.process = None
        self.runs = 0

    def here(self, path):
        """An absolute path of the unit, on this test's file system."""
        if path.startswith(SETTINGS_DIR + "/"):
            return self.settings_dir / path[len(SETTINGS_DIR) + 1:]
        return self.root / path.lstrip("/")

    def start(self):
        self.runs += 1
        self.out_path = self.logs / f"stdout-{self.runs}"
        self.err_path = self.logs / f"stderr-{self.runs}"
        settings = unit_settings(self.unit)
        [exec_start] = settings["ExecStart"]
        binary = self.here(exec_start)
        self.env = unit_environment(settings, self.here,
                                    self.logs / f"credentials-{self.runs}")
        # The sanitizer build's leak report at exit would change the exit status.
        self.env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.nofile = int(settings["LimitNOFILE"][0])
        self.umask = int(settings["UMask"][0], 8)
        core = int(settings.get("LimitCORE", ["infinity"])[0].replace("infinity", "-1"))

        # systemd raises the limit as it starts the unit; a machine without CAP_SYS_RESOURCE
        # (a container) cannot go past its own hard limit, so that is the most it gets here.
        nofile = min(self.nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1])

        # NoExecPaths=/ with ExecPaths=: the listed paths as the unit names them, or their
        # installed copies under the test's root.
        exec_paths = None
        if settings.get("NoExecPaths") == ["/"]:
            exec_paths = [str(self.here(p)) if self.here(p).exists() else p
                          for line in settings.get("ExecPaths", []) for p in line.split()]
        nobody = pwd.getpwnam("nobody")
        nogroup = grp.getgrnam("nogroup").gr_gid

        def as_the_unit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if core >= 0:
                resource.setrlimit(resource.RLIMIT_CORE, (core, core))
            os.umask(self.umask)
            if exec_paths is not None:
                exec_only_from(exec_paths)
            drop_to(nobody.pw_uid, nogroup)

        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [str(binary)], env=self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                cwd="/", preexec_fn=as_the_unit)
        wait_for_port(PROGRAM_PORT, self.process, "the program")
        return self

    def stop(self, timeout=30):
        """SIGTERM, as systemd stops it; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def threads(self):
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("Threads:"):
                return int(line.split()[1])
        raise AssertionError("no thread count")

    def log_lines(self):
        text = self.out_path.read_bytes().decode("utf-8", "replace")
        return [line for line in text.splitlines() if line.startswith("[tallywise] ")]

    def stderr(self):
        return self.err_path.read_bytes().decode("utf-8", "replace")


def log_client_and_path(line):
    """(client address, quoted path) of an access-log line."""
    match = re.match(r"\[tallywise\] [^|]*\|[^|]*\|[^|]*\|\s*(\S+) \|\s*\S+\s+(\".*\")$", line)
    assert match, line
    return match.group(1), match.group(2)


NGINX_MAIN = """\
# Debian's /etc/nginx/nginx.conf, with the paths of this test and the two lines that
# deploy/README.md asks operators to raise.
user www-data;
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
worker_rlimit_nofile 8192;
events {{
    worker_connections 4096;
}}
http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    access_log {dir}/access.log;
    gzip on;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    include {dir}/sites-enabled/*;
}}
"""


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def write_nginx_config(directory, cert, key, site=SITE):
    """nginx.conf in `directory` including the site (as installed: for HOSTNAME), whose
    certificate paths are the test's; everything else of the site as shipped."""
    directory = pathlib.Path(directory)
    (directory / "sites-enabled").mkdir(parents=True)
    site = pathlib.Path(site).read_text().replace("tallywise.example.org", HOSTNAME)
    for shipped, here in (("/etc/ssl/tallywise/fullchain.pem", str(cert)),
                          ("/etc/ssl/tallywise/privkey.pem", str(key)),
                          (HOSTNAME, HOSTNAME),
                          ("/var/www/acme", str(directory / "acme"))):
        assert shipped in site, shipped
        site = site.replace(shipped, here)
    if not ipv6_available():
        # A machine without IPv6 (the kernel's, not the namespace's, choice) cannot bind [::].
        site = "\n".join(line for line in site.splitlines() if "listen [::]" not in line)
    (directory / "sites-enabled" / "tallywise").write_text(site)
    (directory / "acme" / ".well-known" / "acme-challenge").mkdir(parents=True)
    config = directory / "nginx.conf"
    config.write_text(NGINX_MAIN.format(dir=directory))
    return config


class Nginx:
    def __init__(self, config):
        self.config = config
        self.process = subprocess.Popen(["nginx", "-c", str(config), "-g", "daemon off;"],
                                        stdin=subprocess.DEVNULL)
        wait_for_port(443, self.process, "nginx")
        wait_for_port(80, self.process, "nginx")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)  # graceful: workers finish, then exit
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Front:
    """HTTPS requests to the site as a browser on `source` would send them."""

    def __init__(self, ca):
        self.context = ca.client_context()

    def connect(self, source="127.0.0.1", port=443, context=None, timeout=10):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.settimeout(timeout)
        raw.bind((source, 0))
        raw.connect(("127.0.0.1", port))
        if port == 80:
            return raw
        return (context or self.context).wrap_socket(raw, server_hostname=HOSTNAME)

    def request(self, method, path, headers=(), body=b"", source="127.0.0.1", port=443):
        """One request with Connection: close: (status, {lower-case name: [values]}, body)."""
        lines = [f"{method} {path} HTTP/1.1", f"Host: {HOSTNAME}", "Connection: close"]
        lines += [f"{name}: {value}" for name, value in headers]
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        with self.connect(source, port) as conn:
            conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
            chunks = []
            while True:
                try:
                    chunk = conn.recv(65536)
                except (ssl.SSLError, ConnectionResetError):
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        status, pairs, payload = parse_response(b"".join(chunks))
        by_name = {}
        for name, value in pairs:
            by_name.setdefault(name, []).append(value)
        return status, by_name, payload

    def form(self, path, fields, cookie=None, source="127.0.0.1"):
        from urllib.parse import urlencode
        headers = [("Content-Type", "application/x-www-form-urlencoded")]
        if cookie:
            headers.append(("Cookie", f"authentication={cookie}"))
        return self.request("POST", path, headers, urlencode(fields).encode(), source)


def superuser_psql_of(datadir):
    """The command line that stands in for the page's "runuser -u postgres -- psql -X": the
    cluster's superuser over its owner-only socket."""
    port = (pathlib.Path(datadir) / "port").read_text().strip()
    return (f"runuser -u postgres -- /usr/lib/postgresql/15/bin/psql -X -h {datadir} -p {port} "
            "-d postgres")


def make_cluster(directory):
    datadir = pathlib.Path(directory) / "data"
    subprocess.run(["bash", str(PGCLUSTER), "create", str(datadir), ""], check=True,
                   capture_output=True)
    subprocess.run(["bash", str(PGCLUSTER), "start", str(datadir)], check=True,
                   capture_output=True)
    return datadir, cluster_env(datadir)


def stop_cluster(datadir):
    subprocess.run(["bash", str(PGCLUSTER), "stop", str(datadir)], capture_output=True)


def superuser_sql(datadir, sql, database="postgres"):
    """Runs `sql` in `database` as the cluster's superuser over its owner-only socket."""
    port = (pathlib.Path(datadir) / "port").read_text().strip()
    subprocess.run(["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/psql", "-X",
                    "-q", "-v", "ON_ERROR_STOP=1", "-h", str(datadir), "-p", port, "-U",
                    "postgres", "-d", database, "-c", sql], check=True, cwd="/")


def generate_token_key():
    return subprocess.run(["openssl", "rand", "-base64", "48"], check=True, capture_output=True,
                          text=True).stdout.strip()


DEBIAN_HBA = """\
# Debian's pg_hba.conf of PostgreSQL 15, with trust on the cluster's owner-only socket standing
# in for peer authentication of the OS user postgres.
local   all             postgres                                trust
local   all             all                                     trust
# IPv4 local connections:
host    all             all             127.0.0.1/32            scram-sha-256
# IPv6 local connections:
host    all             all             ::1/128                 scram-sha-256
"""


def debian_cluster(directory):
    """A bare cluster as Debian's postgresql-15 package makes it (no role or database of ours,
    scram-sha-256 for every TCP login), on a free port of 127.0.0.1, its socket in its own
    directory. Returns the data directory; stop_cluster stops it."""
    datadir = pathlib.Path(directory) / "data"
    datadir.mkdir(parents=True)
    shutil.chown(datadir, "postgres", "postgres")
    datadir.chmod(0o700)
    as_postgres = ["runuser", "-u", "postgres", "--"]
    bin_dir = "/usr/lib/postgresql/15/bin"
    subprocess.run([*as_postgres, f"{bin_dir}/initdb", "-D", str(datadir), "-U", "postgres",
                    "-E", "UTF8", "--locale=C", "--no-sync"], check=True, capture_output=True,
                   cwd="/")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with open(datadir / "postgresql.conf", "a") as conf:
        conf.write(f"listen_addresses = '127.0.0.1'\nport = {port}\n"
                   f"unix_socket_directories = '{datadir}'\nunix_socket_permissions = 0700\n")
    (datadir / "pg_hba.conf").write_text(DEBIAN_HBA)
    (datadir / "port").write_text(f"{port}\n")
    subprocess.run([*as_postgres, f"{bin_dir}/pg_ctl", "-D", str(datadir), "-l",
                    str(datadir / "server.log"), "-w", "start"], check=True, capture_output=True,
                   cwd="/")
    return datadir


def on_debian_cluster(block, datadir):
    """A block of the page for Debian's own cluster, run against `datadir` instead: its psql as
    the superuser, its pg_hba.conf, its address, and systemctl's start and reload done here."""
    port = (pathlib.Path(datadir) / "port").read_text().strip()
    return (block.replace("runuser -u postgres -- psql -X", superuser_psql_of(datadir))
            .replace("/etc/postgresql/15/main/pg_hba.conf", f"{datadir}/pg_hba.conf")
            .replace("systemctl enable --now postgresql", ":")
            .replace("systemctl reload postgresql",
                     f"{superuser_psql_of(datadir)} -q -c 'SELECT pg_reload_conf()' >/dev/null")
            .replace("127.0.0.1:5432", f"127.0.0.1:{port}"))
