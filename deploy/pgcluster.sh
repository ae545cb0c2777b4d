#!/usr/bin/env bash
# pgcluster.sh: a private PostgreSQL 15 cluster kept in one directory, for running and testing
# Tallywise without touching the machine's own clusters.
#
#   pgcluster.sh create DIR PORT [--test-roles] [--tls]
#       Makes the cluster in DIR (which must not exist or be empty). PORT empty: a free port is
#       picked. The server listens on 127.0.0.1:PORT only; its unix socket lives inside DIR and
#       only the cluster's OS user can reach it. The roles of deploy/roles.sql: "tallywise"
#       owns the database "tallywise" and its tables, "tallywise_app" is the program's runtime
#       role (row rights, CONNECTION LIMIT 40, statement timeouts, no statement texts in the
#       log); both log in over TCP with SCRAM (role_auth below) and random passwords.
#       deploy/migrate.sh then makes the schema as the owner. The server is left stopped.
#       --test-roles also makes the roles used by the client's tests (see DIR/test-roles below).
#       --tls turns TLS on with a certificate made for the cluster (see DIR/tls below).
#   pgcluster.sh start DIR    Starts the server unless it runs; returns once it accepts connections.
#   pgcluster.sh stop DIR     Stops the server if it runs (fast shutdown).
#   pgcluster.sh roles DIR    With the server running: makes the two roles (a cluster made before
#                             the runtime role gets one), or sets their attributes and settings
#                             right again; the passwords stay.
#   pgcluster.sh env DIR [--owner]
#                             Prints shell export lines for TALLYWISE_DB_HOST, _USER, _PASS, _NAME:
#                             the runtime role's (what the program logs in as), or with --owner
#                             the owner's (for migrate.sh, backups and test set-up).
#
# Files in DIR besides the cluster's own:
#   port           the TCP port, one line
#   app.password   the password of the owner role "tallywise" (mode 600; the name is older than
#                  the runtime role, and the client's tests read it)
#   runtime.password  the password of the runtime role "tallywise_app" (mode 600)
#   test-roles     only with --test-roles (mode 600): one line per role, three fields separated
#                  by one blank: METHOD ROLE PASSWORD. METHOD is the pg_hba method the role is
#                  authenticated with over TCP, or a tag for a role with a special setting:
#                    trust          tw_trust      (password unused)
#                    password       tw_password   clear-text password
#                    md5            tw_md5
#                    scram-sha-256  tw_scram
#                    sco-off        tw_sco_off    md5; standard_conforming_strings off for it
#                    sjis           tw_sjis       md5; client_encoding SJIS for it
#                  All may connect to database "tallywise"; none owns anything in it.
#   tls/           only with --tls: ca.crt (a CA made for this cluster alone; its key is not
#                  kept), server.crt and server.key (for the name "localhost" only, not for
#                  127.0.0.1, so that a check of the name can be seen to fail; signed by that CA).
#                  The server accepts TLS and plain connections alike.
#   server.log     the server's log (mode 600)
#
# initdb and postgres refuse to run as root. When run as root, the cluster belongs to the OS user
# "postgres": DIR is chowned to it and every server program runs as that user, so DIR's parent
# directories must be traversable by it.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
here=$(cd "$(dirname "$0")" && pwd)
roles_sql="$here/roles.sql"
migrate="$here/migrate.sh"
owner_role=tallywise
runtime_role=tallywise_app
# The program's pool holds 20 connections: one instance, plus a second one started beside it
# for a restart without a gap.
runtime_conn_limit=40
# How both roles' passwords are stored and checked over TCP: SCRAM, PostgreSQL's default (the
# test roles of --test-roles keep their own methods).
role_auth=scram-sha-256

die() { echo "pgcluster: $*" >&2; exit 1; }
usage() { die "usage: pgcluster.sh create DIR PORT [--test-roles] [--tls] | start DIR | stop DIR | env DIR [--owner] | roles DIR"; }

# as_owner CMD...: runs CMD as the cluster's OS user.
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  as_owner() { /usr/sbin/runuser -u "$owner" -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

# absolute DIR: the path must stay valid after the cd below.
absdir() {
  local d=$1
  case "$d" in
    /*) ;;
    *) d="$PWD/$d" ;;
  esac
  printf '%s\n' "${d%/}"
}

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

random_secret() { od -An -tx1 -N18 /dev/urandom | tr -d ' \n'; }

running() { [ -f "$1/postmaster.pid" ] && as_owner "$bin/pg_ctl" -D "$1" status >/dev/null 2>&1; }

# psql_local DIR USER: runs the script on stdin through the unix socket inside DIR.
psql_local() {
  as_owner "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$1" -p "$(cat "$1/port")" -U "$2" -d "${3:-postgres}"
}

# write_secret FILE: a new random password in FILE, mode 600, owned by the cluster's user.
write_secret() {
  (umask 077 && { random_secret; echo; } | as_owner tee "$1" >/dev/null)
  as_owner chmod 600 "$1"
}

# make_roles DIR: makes the owner and runtime roles and the database "tallywise" (roles.sql),
# or sets them right again, with the passwords in DIR; a runtime password is made when there is
# none. Also lets both roles in over TCP. The server must run.
make_roles() {
  local dir=$1 line
  [ -s "$dir/runtime.password" ] || write_secret "$dir/runtime.password"
  # Both reach every database of the cluster, so that tests can give them databases of their
  # own; the runtime role has rights only where migrate.sh granted them.
  for line in "host all $owner_role 127.0.0.1/32 $role_auth" \
              "host all $runtime_role 127.0.0.1/32 $role_auth"; do
    grep -qxF "$line" "$dir/pg_hba.conf" || printf '%s\n' "$line" | as_owner tee -a "$dir/pg_hba.conf" >/dev/null
  done
  as_owner "$bin/pg_ctl" -D "$dir" reload >/dev/null
  # Secrets travel on stdin, never on a command line. They are hex, so the :'x' quoting of psql
  # is enough.
  {
    printf '\\set owner %s\n\\set owner_pw %s\n' "$owner_role" "$(cat "$dir/app.password")"
    printf '\\set runtime %s\n\\set runtime_pw %s\n' "$runtime_role" "$(cat "$dir/runtime.password")"
    printf '\\set dbname tallywise\n\\set encryption %s\n\\set conn_limit %s\n' "$role_auth" "$runtime_conn_limit"
    cat "$roles_sql"
  } | psql_local "$dir" postgres
}

cmd_roles() {
  [ $# -eq 1 ] || usage
  local dir; dir=$(absdir "$1")
  [ -f "$dir/app.password" ] || die "no cluster in $dir"
  running "$dir" || die "the server in $dir does not run"
  cd /
  make_roles "$dir"
  echo "pgcluster: roles $owner_role and $runtime_role in $dir"
}

cmd_create() {
  local dir port="" test_roles=0 tls=0
  [ $# -ge 2 ] || usage
  dir=$(absdir "$1"); port=$2; shift 2
  for a in "$@"; do
    case "$a" in
      --test-roles) test_roles=1 ;;
      --tls) tls=1 ;;
      *) usage ;;
    esac
  done
  local chosen=0
  [ -z "$port" ] && { port=$(free_port); chosen=1; }
  case "$port" in ''|*[!0-9]*) die "bad port: $port" ;; esac
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then die "$dir exists and is not empty"; fi

  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown "$owner": "$dir"
    as_owner test -w "$dir" || die "user $owner cannot reach $dir (make its parent directories traversable)"
  fi
  chmod 700 "$dir"
  cd /

  local pwfile initlog
  pwfile=$(mktemp); initlog=$(mktemp)
  random_secret > "$pwfile"
  [ "$(id -u)" -eq 0 ] && chown "$owner": "$pwfile"
  # The superuser "postgres" gets a password nobody keeps; it is reached only through the
  # owner-only unix socket.
  as_owner "$bin/initdb" -D "$dir" -U postgres --pwfile="$pwfile" -E UTF8 --locale=C \
    --auth-local=trust --auth-host=reject --no-sync >"$initlog" 2>&1 ||
    { cat "$initlog" >&2; rm -f "$pwfile" "$initlog"; die "initdb failed"; }
  rm -f "$pwfile"

  as_owner tee -a "$dir/postgresql.conf" >/dev/null <<EOF

# pgcluster.sh
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
max_connections = 200
ssl = off
log_file_mode = 0600
EOF
  {
    echo "# pgcluster.sh: the owner-only unix socket, then TCP per role."
    echo "local all all trust"
    if [ $test_roles -eq 1 ]; then
      echo "host tallywise tw_trust 127.0.0.1/32 trust"
      echo "host tallywise tw_password 127.0.0.1/32 password"
      echo "host tallywise tw_md5 127.0.0.1/32 md5"
      echo "host tallywise tw_scram 127.0.0.1/32 scram-sha-256"
      echo "host tallywise tw_sco_off 127.0.0.1/32 md5"
      echo "host tallywise tw_sjis 127.0.0.1/32 md5"
    fi
  } | as_owner tee "$dir/pg_hba.conf" >/dev/null
  echo "$port" | as_owner tee "$dir/port" >/dev/null
  if [ $tls -eq 1 ]; then make_tls "$dir"; fi

  write_secret "$dir/app.password"

  # A port chosen here may be taken by another process before the server binds it (tests make
  # clusters side by side); then another free port is tried, a few times.
  local tries=1
  until (cmd_start "$dir" >/dev/null 2>"$initlog"); do
    if [ $chosen -eq 0 ] || [ $tries -ge 5 ] || ! grep -q "could not bind" "$dir/server.log"; then
      cat "$initlog" >&2; rm -f "$initlog"; exit 1
    fi
    tries=$((tries + 1)); port=$(free_port)
    as_owner sed -i "s/^port = .*/port = $port/" "$dir/postgresql.conf"
    echo "$port" | as_owner tee "$dir/port" >/dev/null
    as_owner truncate -s 0 "$dir/server.log"
  done
  rm -f "$initlog"
  make_roles "$dir"
  (eval "$(cmd_env "$dir" --owner)" && TALLYWISE_DB_RUNTIME_USER=$runtime_role bash "$migrate" >/dev/null) ||
    die "migrate.sh failed"

  if [ $test_roles -eq 1 ]; then
    local roles="" method role pw
    for entry in trust:tw_trust password:tw_password md5:tw_md5 scram-sha-256:tw_scram \
                sco-off:tw_sco_off sjis:tw_sjis; do
      method=${entry%%:*}; role=${entry#*:}; pw=$(random_secret)
      roles+="$method $role $pw"$'\n'
      local enc=md5
      [ "$method" = scram-sha-256 ] && enc=scram-sha-256
      psql_local "$dir" postgres <<EOF
\\set pw '$pw'
SET password_encryption = '$enc';
CREATE ROLE $role LOGIN PASSWORD :'pw';
EOF
    done
    psql_local "$dir" postgres <<EOF
ALTER ROLE tw_sco_off SET standard_conforming_strings = off;
ALTER ROLE tw_sjis SET client_encoding = 'SJIS';
EOF
    (umask 077 && printf '%s' "$roles" | as_owner tee "$dir/test-roles" >/dev/null)
    as_owner chmod 600 "$dir/test-roles"
  fi
  cmd_stop "$dir" >/dev/null
  echo "pgcluster: created $dir on 127.0.0.1:$port"
}

# make_tls DIR: a CA of its own and a server certificate for localhost in DIR/tls,
# and ssl on. The CA's key is thrown away: nothing else can ever be signed with it.
make_tls() {
  local dir=$1 work
  work=$(mktemp -d)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=pgcluster test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$work/ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -CAcreateserial -days 30 -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null
  as_owner mkdir -m 700 "$dir/tls"
  local f
  for f in ca.crt server.crt server.key; do as_owner tee "$dir/tls/$f" <"$work/$f" >/dev/null; done
  as_owner chmod 600 "$dir/tls/server.key"
  as_owner chmod 644 "$dir/tls/ca.crt" "$dir/tls/server.crt"
  rm -rf "$work"
  as_owner tee -a "$dir/postgresql.conf" >/dev/null <<EOF
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
ssl_min_protocol_version = 'TLSv1.2'
EOF
}

cmd_start() {
  [ $# -eq 1 ] || usage
  local dir; dir=$(absdir "$1")
  [ -f "$dir/PG_VERSION" ] || die "no cluster in $dir"
  cd /
  if ! running "$dir"; then
    as_owner "$bin/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 start >/dev/null ||
      { tail -n 20 "$dir/server.log" >&2 || true; die "server in $dir did not start"; }
  fi
  local i
  for i in $(seq 1 100); do
    as_owner "$bin/pg_isready" -q -h 127.0.0.1 -p "$(cat "$dir/port")" && { echo "pgcluster: $dir running"; return 0; }
    sleep 0.1
  done
  die "server in $dir does not accept connections"
}

cmd_stop() {
  [ $# -eq 1 ] || usage
  local dir; dir=$(absdir "$1")
  [ -f "$dir/PG_VERSION" ] || return 0
  cd /
  if running "$dir"; then
    as_owner "$bin/pg_ctl" -D "$dir" -m fast -w -t 60 stop >/dev/null
  fi
  echo "pgcluster: $dir stopped"
}

cmd_env() {
  { [ $# -eq 1 ] || { [ $# -eq 2 ] && [ "$2" = --owner ]; }; } || usage
  local dir role=$runtime_role pwfile=runtime.password
  dir=$(absdir "$1")
  [ $# -eq 2 ] && { role=$owner_role; pwfile=app.password; }
  [ -f "$dir/port" ] && [ -f "$dir/$pwfile" ] || die "no cluster in $dir"
  printf "export TALLYWISE_DB_HOST='127.0.0.1:%s'\n" "$(cat "$dir/port")"
  printf "export TALLYWISE_DB_USER='%s'\n" "$role"
  printf "export TALLYWISE_DB_PASS='%s'\n" "$(cat "$dir/$pwfile")"
  printf "export TALLYWISE_DB_NAME='tallywise'\n"
}

[ $# -ge 1 ] || usage
command=$1; shift
case "$command" in
  create) cmd_create "$@" ;;
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  env) cmd_env "$@" ;;
  roles) cmd_roles "$@" ;;
  *) usage ;;
esac
