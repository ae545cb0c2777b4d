#!/usr/bin/env bash
# cluster.sh: the whole multi-host layout on one machine, network namespaces standing in for
# hosts, for trying it out and for the tests.
#
#   cluster.sh up       builds the namespaces, starts everything, applies the schema once and
#                       prints where the front listens
#   cluster.sh down     stops every process it started and removes every namespace
#   cluster.sh status   the Patroni members and the processes
#   cluster.sh env      shell lines with the addresses and the application's database settings
#   cluster.sh app-stop N | app-start N     kill (SIGKILL) / start the program on app host N
#   cluster.sh db-crash N                   kill (SIGKILL) Patroni and PostgreSQL on node N
#   cluster.sh db-stop N                    planned stop of node N: a switchover first when it
#                                           leads, then Patroni stopped (it stops PostgreSQL)
#   cluster.sh db-start N                   start Patroni on node N again
#
# Hosts (namespace, address on 10.212.0.0/16, what runs there):
#   twc-db1..3   10.212.1.1-3   etcd member, Patroni, PostgreSQL 15
#   twc-pgx      10.212.2.1     HAProxy: port 5432 leads to the current primary
#   twc-app1..3  10.212.3.1-3   the program on port 1323
#   twc-front    10.212.4.1     nginx on port 80, upstream of the three instances
#   twc-client   10.212.9.1     where the tests and benchmarks run
# Every host has one veth link to the bridge twc-br, which lives in the namespace twc-sw;
# nothing is attached to the machine's own namespace. Processes run as the users their
# units would give them (postgres for Patroni and PostgreSQL, etcd, haproxy and www-data for
# the workers, tallywise, a system user of its own made here when missing, for the program).
#
# Control plane: a private CA made here (openssl) signs one certificate per service and host;
# etcd speaks TLS to clients and peers and asks both for a certificate of that CA, with its
# own authentication on (user patroni, for Patroni's keys only); Patroni's REST interface is
# HTTPS and its changing methods need a client certificate, a password and a database host's
# address; PostgreSQL takes replication and superuser connections over TLS with SCRAM. Every
# host but the front and the client has a default-drop filter for IPv4 and IPv6 (nftables,
# inet family) that lets in only what its peers need.
#
# State: $TWC_STATE (default /tmp/twc-cluster), root's alone (0700, made by mkdir, its owner
# and mode checked before anything in it is used): logs (0600), pids, secrets, the CA and the
# root-read configurations. What a service reads or writes as its own user is under
# $TWC_STATE-hosts (0711, made and checked the same way), one 0700 directory per service and
# host, owned by that service's user (dbN: Patroni and PostgreSQL; etcdN; front: nginx's
# workers). The program's binary: $TALLYWISE_BIN (default build/release/cmd/tallywise/tallywise).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
state=${TWC_STATE:-/tmp/twc-cluster}
hosts=$state-hosts
bin=${TALLYWISE_BIN:-$root/build/release/cmd/tallywise/tallywise}
pgbin=/usr/lib/postgresql/15/bin

db_nodes=(1 2 3)
app_nodes=(1 2 3)
db_addr() { echo "10.212.1.$1"; }
app_addr() { echo "10.212.3.$1"; }
haproxy_addr=10.212.2.1
front_addr=10.212.4.1
client_addr=10.212.9.1
db_net=10.212.1.0/24
app_user=tallywise

die() { echo "cluster: $*" >&2; exit 1; }
log() { echo "cluster: $*" >&2; }
[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"

# inns NS CMD...: runs CMD in host namespace NS.
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# spawn NS NAME USER [--env FILE] CMD...: starts CMD in namespace NS as USER (by setpriv, which
# execs, so the recorded pid is CMD's own), detached, with a clean environment (plus the
# variables of FILE, as a unit's EnvironmentFile gives them), its output in
# $state/logs/NAME.log (0600) and in $state/pids/NAME its pid, its start time (field 22 of
# /proc/PID/stat, which exec keeps) and the program it runs, so that stop_pid signals that
# process only and never one that took its pid later.
spawn() {
  local ns=$1 name=$2 user=$3 envfile=""; shift 3
  if [ "$1" = --env ]; then envfile=$2; shift 2; fi
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  [ -f "$state/logs/$name.log" ] || install -m 600 /dev/null "$state/logs/$name.log"
  (
    for v in $(compgen -e); do unset "$v" 2>/dev/null || true; done
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user" LANG=C.UTF-8
    if [ -n "$envfile" ]; then set -a; . "$envfile"; set +a; fi
    as=()
    [ "$user" = root ] || as=(/usr/bin/setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
    exec /usr/sbin/ip netns exec "$ns" /usr/bin/setsid "${as[@]}" "$@"
  ) >>"$state/logs/$name.log" 2>&1 </dev/null &
  local pid=$!
  printf '%s\n%s\n%s\n' "$pid" "$(start_time "$pid")" "$1" >"$state/pids/$name"
}

start_time() { local stat; stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0; set -- ${stat##*) }; echo "${20}"; }

# recorded NAME: the pid recorded under NAME when that process still runs the program it was
# started for (same start time, the program among its arguments); nothing otherwise.
recorded() {
  local file="$state/pids/$1" pid started program
  [ -f "$file" ] || return 0
  { read -r pid; read -r started; read -r program; } <"$file"
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  [ "$(start_time "$pid")" = "$started" ] || return 0
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$program" || return 0
  echo "$pid"
}

# alive PID: the process exists and is no zombie (the machine's init may reap late).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$(cut -c1 <<<"${stat##*) }")" != Z ]
}

# stop_pid NAME... [-SIGNAL]: signals the processes recorded under the NAMEs (SIGTERM unless
# given) and waits up to 20 s for them all, then kills what is left.
stop_pid() {
  local sig=TERM names=() name pid pids=()
  for name in "$@"; do
    case "$name" in -*) sig=${name#-} ;; *) names+=("$name") ;; esac
  done
  for name in "${names[@]}"; do
    pid=$(recorded "$name")
    rm -f "$state/pids/$name"
    [ -n "$pid" ] || continue
    kill "-$sig" "$pid" 2>/dev/null && pids+=("$pid")
  done
  for _ in $(seq 200); do
    local alive=0
    for pid in "${pids[@]}"; do alive "$pid" && alive=1; done
    [ $alive -eq 1 ] || return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

# wait_for WHAT SECONDS CMD...: retries CMD every 0.2 s until it succeeds.
wait_for() {
  local what=$1 seconds=$2; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || die "timed out waiting for $what"
    sleep 0.2
  done
}

secret() { od -An -tx1 -N18 /dev/urandom | tr -d ' \n'; }

# render TEMPLATE OUT VAR=VALUE...: copies TEMPLATE with every @VAR@ replaced.
render() {
  local template=$1 out=$2; shift 2
  /usr/bin/python3 - "$template" "$out" "$@" <<'EOF'
import sys
text = open(sys.argv[1]).read()
for pair in sys.argv[3:]:
    name, value = pair.split("=", 1)
    text = text.replace("@" + name + "@", value)
if "@" in "".join(line for line in text.splitlines() if not line.lstrip().startswith("#")):
    left = [w for w in text.split() if w.startswith("@") and w.endswith("@")]
    if left:
        sys.exit("unfilled fields: " + " ".join(left))
open(sys.argv[2], "w").write(text)
EOF
}

# ---- network ----

# add_host NS ADDR: a namespace with loopback up and one link to the bridge.
add_host() {
  local ns=$1 addr=$2
  ip netns add "$ns"
  inns "$ns" ip link set lo up
  ip -n twc-sw link add "$ns" type veth peer name twc-e0 netns "$ns"
  ip -n twc-sw link set "$ns" master twc-br up
  inns "$ns" ip addr add "$addr/16" dev twc-e0
  inns "$ns" ip link set twc-e0 up
}

net_up() {
  ip netns add twc-sw
  inns twc-sw ip link set lo up
  ip -n twc-sw link add twc-br type bridge
  ip -n twc-sw link set twc-br up
  for n in "${db_nodes[@]}"; do add_host "twc-db$n" "$(db_addr "$n")"; done
  add_host twc-pgx "$haproxy_addr"
  for n in "${app_nodes[@]}"; do add_host "twc-app$n" "$(app_addr "$n")"; done
  add_host twc-front "$front_addr"
  add_host twc-client "$client_addr"
}

# ---- private directories ----

# private_dir DIR MODE: makes DIR with MODE by mkdir alone, so that it is new and root's; a
# DIR left by an earlier run is removed first, once it is shown to be a directory (not a
# link) that root owns and nobody else may write.
private_dir() {
  local dir=$1 mode=$2
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    [ -d "$dir" ] && [ ! -L "$dir" ] || die "$dir exists and is no directory"
    [ "$(stat -c %u "$dir")" = 0 ] || die "$dir is not root's: left alone"
    case "$(stat -c %a "$dir")" in 700|711) ;; *) die "$dir has mode $(stat -c %a "$dir"): left alone" ;; esac
    rm -rf --one-file-system -- "$dir"
  fi
  mkdir -m "$mode" -- "$dir" || die "cannot make $dir"
}

# trusted_state: the state directory is root's and private, as cmd_up made it.
trusted_state() {
  [ -d "$state" ] && [ ! -L "$state" ] && [ "$(stat -c %u:%a "$state")" = 0:700 ] ||
    die "$state is missing or not root's with mode 0700"
}

# service_dir NAME USER: a directory of USER's alone under $hosts.
service_dir() {
  install -d -m 700 -o "$2" -g "$(id -g "$2")" "$hosts/$1"
  echo "$hosts/$1"
}

# ---- certificates ----

# The CA and the keys it signs are made here; keys are 0600, each owned by the one user that
# reads it.
make_ca() {
  local ca=$state/ca
  mkdir -m 700 "$ca"
  ( umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj "/CN=tallywise cluster CA" -keyout "$ca/ca.key" -out "$ca/ca.crt" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" ) 2>/dev/null
  chmod 644 "$ca/ca.crt"
}

# issue NAME SAN OWNER DIR [SUBJECT]: DIR/NAME.key (0600, OWNER's) and DIR/NAME.crt signed
# by the CA, for servers and clients alike, and the CA's certificate as DIR/ca.crt; SAN is
# "IP:…" items, or empty for a client alone. The subject is /CN=NAME unless given: the
# certificates that Patroni shows etcd carry no common name, since etcd refuses a request to
# its HTTP gateway from a certificate with one once its authentication is on (it would take
# the name for the user).
issue() {
  local cn=$1 san=$2 owner=$3 dir=$4 subject=${5:-/CN=$1} ext
  ext=$(mktemp "$state/ca/ext.XXXXXX")
  { echo "basicConstraints=CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyEncipherment"
    echo "extendedKeyUsage=serverAuth,clientAuth"
    [ -z "$san" ] || echo "subjectAltName=$san"; } >"$ext"
  ( umask 077
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$subject" \
      -keyout "$dir/$cn.key" -out "$dir/$cn.csr"
    openssl x509 -req -in "$dir/$cn.csr" -CA "$state/ca/ca.crt" -CAkey "$state/ca/ca.key" \
      -set_serial "0x$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" -days 30 -extfile "$ext" \
      -out "$dir/$cn.crt" ) 2>/dev/null
  rm -f "$ext" "$dir/$cn.csr"
  chown "$owner:" "$dir/$cn.key" "$dir/$cn.crt"
  chmod 600 "$dir/$cn.key"
  chmod 644 "$dir/$cn.crt"
  [ "$dir" = "$state/ca" ] || install -m 644 -o "$owner" "$state/ca/ca.crt" "$dir/ca.crt"
}

# ---- host filters ----

# Each filter drops by default, for IPv4 and IPv6 alike (inet family): loopback and the
# replies to what the host itself opened pass; new connections only as listed.
set_of() { local IFS=,; echo "{ $* }"; }
db_set() { local n a=(); for n in "${db_nodes[@]}"; do a+=("$(db_addr "$n")"); done; set_of "${a[@]}"; }
app_set() { local n a=(); for n in "${app_nodes[@]}"; do a+=("$(app_addr "$n")"); done; set_of "${a[@]}"; }

# filter NS INPUT_RULES OUTPUT_RULES: the host's filter; with OUTPUT_RULES empty the host may
# open any connection, otherwise only those.
filter() {
  local ns=$1 input=$2 output=$3 out_policy=accept
  [ -z "$output" ] || out_policy=drop
  inns "$ns" nft -f - <<RULES
table inet tallywise {
  chain input {
    type filter hook input priority 0; policy drop;
    iif lo accept
    ct state established,related accept
    $input
  }
  chain output {
    type filter hook output priority 0; policy $out_policy;
    oif lo accept
    ct state established,related accept
    $output
  }
}
RULES
}

# A database host: etcd's ports from the database hosts, Patroni's and PostgreSQL's from them
# and from HAProxy.
firewall_db() {
  local dbs
  dbs=$(db_set)
  filter "twc-db$1" "tcp dport { 2379, 2380 } ip saddr $dbs accept
    tcp dport { 8008, 5432 } ip saddr $dbs accept
    tcp dport { 8008, 5432 } ip saddr $haproxy_addr accept" ""
}
# HAProxy's host: its port 5432 from the application hosts (its stats page on loopback).
firewall_pgx() { filter twc-pgx "tcp dport 5432 ip saddr $(app_set) accept" ""; }
# An application host: port 1323 from the front only (what the unit's IPAddressAllow does on a
# real host); it opens connections to HAProxy's port only.
firewall_app() {
  filter "twc-app$1" "tcp dport 1323 ip saddr $front_addr accept" \
    "tcp dport 5432 ip daddr $haproxy_addr ct state new accept"
}

# ---- database nodes ----

etcd_hosts() {
  local n hosts=()
  for n in "${db_nodes[@]}"; do hosts+=("$(db_addr "$n"):2379"); done
  (IFS=,; echo "${hosts[*]}")
}

# etcdctl_as N ARGS...: etcdctl on database host N with that host's client certificate.
etcdctl_as() {
  local n=$1 dir="$hosts/etcd$1"; shift
  inns "twc-db$n" etcdctl --endpoints "https://$(db_addr "$n"):2379" --dial-timeout 2s \
    --command-timeout 4s --cacert "$dir/ca.crt" --cert "$dir/etcd$n.crt" --key "$dir/etcd$n.key" "$@"
}

start_etcd() {
  local n=$1 addr peers=() m dir
  addr=$(db_addr "$n")
  for m in "${db_nodes[@]}"; do peers+=("db$m=https://$(db_addr "$m"):2380"); done
  dir=$(service_dir "etcd$n" etcd)
  install -d -m 700 -o etcd -g etcd "$dir/data"
  issue "etcd$n" "IP:$addr" etcd "$dir"
  # Its settings as the unit's environment file, the flags left empty ($DAEMON_ARGS).
  render "$here/etcd.env.in" "$state/etcd$n.env" NAME="db$n" ADDR="$addr" DATA_DIR="$dir/data" \
    INITIAL_CLUSTER="$(IFS=,; echo "${peers[*]}")" \
    CERT="$dir/etcd$n.crt" KEY="$dir/etcd$n.key" CA_FILE="$dir/ca.crt"
  spawn "twc-db$n" "etcd$n" etcd --env "$state/etcd$n.env" /usr/bin/etcd
}

# etcd's own authentication: a root user, and user patroni with read and write on Patroni's
# keys alone; then authentication on.
etcd_auth() {
  local root_pw patroni_pw
  root_pw=$(cat "$state/secrets/etcd-root")
  patroni_pw=$(cat "$state/secrets/etcd-patroni")
  etcdctl_as 1 user add root --new-user-password "$root_pw" >/dev/null
  etcdctl_as 1 user grant-role root root >/dev/null
  etcdctl_as 1 role add patroni >/dev/null
  etcdctl_as 1 role grant-permission patroni --prefix=true readwrite /service/ >/dev/null
  etcdctl_as 1 user add patroni --new-user-password "$patroni_pw" >/dev/null
  etcdctl_as 1 user grant-role patroni patroni >/dev/null
  etcdctl_as 1 auth enable >/dev/null
}

write_patroni_config() {
  local n=$1 dir ignore="" m peers=()
  dir=$(service_dir "db$n" postgres)
  mkdir -p "$dir/socket"
  issue "db$n" "IP:$(db_addr "$n"),IP:$haproxy_addr" postgres "$dir" "/O=tallywise/OU=db$n"
  for m in "${db_nodes[@]}"; do
    ignore+="      - {name: db$m, type: physical}"$'\n'
    [ "$m" = "$n" ] || peers+=("db$m")
  done
  render "$here/patroni.yml.in" "$dir/patroni.yml" \
    NAME="db$n" ADDR="$(db_addr "$n")" DIR="$dir" ETCD_HOSTS="$(etcd_hosts)" \
    DB_NET="$db_net" HAPROXY_ADDR="$haproxy_addr" DB_ADDRS="$(db_set | tr -d '{} ')" \
    CERT="$dir/db$n.crt" KEY="$dir/db$n.key" CA_FILE="$dir/ca.crt" \
    IGNORE_SLOTS="${ignore%$'\n'}" PEER_SLOTS="$here/peer-slots.sh $dir/socket ${peers[*]}" \
    RESTAPI_PASSWORD="$(cat "$state/secrets/restapi")" \
    ETCD_PASSWORD="$(cat "$state/secrets/etcd-patroni")" \
    SUPERUSER_PASSWORD="$(cat "$state/secrets/superuser")" \
    REPLICATION_PASSWORD="$(cat "$state/secrets/replication")"
  chown -R postgres: "$dir"
  chmod 700 "$dir" "$dir/socket"
  chmod 600 "$dir/patroni.yml"
}

start_patroni() { spawn "twc-db$1" "patroni$1" postgres /usr/bin/patroni "$hosts/db$1/patroni.yml"; }

# patroni_get N PATH: GET PATH of node N's REST interface, asked from HAProxy's host.
patroni_get() {
  inns twc-pgx curl -sf --max-time 2 --cacert "$state/ca/ca.crt" "https://$(db_addr "$1"):8008/$2"
}
# patroni_call N METHOD PATH [JSON]: a changing call, from database host N, with the operator's
# client certificate and the REST interface's password.
patroni_call() {
  local n=$1 method=$2 path=$3 body=${4:-} data=()
  [ -z "$body" ] || data=(-H "Content-Type: application/json" -d "$body")
  inns "twc-db$n" curl -sS --fail-with-body --max-time 30 --cacert "$state/ca/ca.crt" \
    --cert "$state/ca/operator.crt" --key "$state/ca/operator.key" \
    -u "patroni:$(cat "$state/secrets/restapi")" -X "$method" "${data[@]}" \
    "https://$(db_addr "$n"):8008/$path"
}
leader_ready() { patroni_get "$1" primary; }
replica_streaming() { patroni_get "$1" "replica?lag=1MB"; }
sync_standby_present() {
  local n
  for n in "${db_nodes[@]}"; do
    patroni_get "$n" sync >/dev/null 2>&1 && return 0
  done
  return 1
}
leader_node() {
  local n
  for n in "${db_nodes[@]}"; do
    patroni_get "$n" primary >/dev/null 2>&1 && { echo "$n"; return 0; }
  done
  return 1
}
is_leader_elsewhere() { local l; l=$(leader_node) && [ "$l" != "$1" ]; }

# psql_local N ARGS...: psql as postgres on node N's own socket.
psql_local() {
  local n=$1; shift
  inns "twc-db$n" runuser -u postgres -- "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 \
    -h "$hosts/db$n/socket" -d "${PGDB:-postgres}" "$@"
}

# ---- HAProxy, schema, instances, front ----

start_haproxy() {
  local dir="$state/pgx" servers="" n
  mkdir -p "$dir"
  for n in "${db_nodes[@]}"; do
    servers+="    server db$n $(db_addr "$n"):5432 maxconn 200 check"$'\n'
  done
  render "$here/haproxy.cfg.in" "$dir/haproxy.cfg" HAPROXY_ADDR="$haproxy_addr" \
    CA_FILE="$state/ca/ca.crt" SERVERS="${servers%$'\n'}"
  spawn twc-pgx haproxy root /usr/sbin/haproxy -W -db -f "$dir/haproxy.cfg"
}

# haproxy_servers: "NAME STATUS CHECK" of each database node in HAProxy's table, where STATUS
# is UP or DOWN (or a transition such as "UP 1/2") and CHECK the last check's result (INI
# while the first check is still to come).
haproxy_servers() {
  inns twc-pgx curl -sf --max-time 2 "http://127.0.0.1:7000/;csv" | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "postgres_primary" && $2 ~ /^db/ {
      print $2, $col["status"], $col["check_status"] }'
}
# HAProxy has checked every node and counts exactly one as up, and that one is the leader.
haproxy_leads_to_primary() {
  local table leader
  table=$(haproxy_servers) || return 1
  ! grep -q "INI" <<<"$table" || return 1
  [ "$(grep -c " UP " <<<"$table")" -eq 1 ] || return 1
  leader=$(leader_node) || return 1
  grep -q "^db$leader UP" <<<"$table"
}

# The role and the database are made as the superuser on the leader's own socket (the
# superuser has no way in through HAProxy); the application role applies the schema through
# HAProxy, from an application host.
apply_schema() {
  local app_password leader
  app_password=$(cat "$state/secrets/app")
  leader=$(leader_node)
  # APPLICATION ROLE PASSWORD. Stored as MD5: the program's client has no SCRAM yet (see the
  # application role's line in patroni.yml.in).
  psql_local "$leader" <<SQL
SET password_encryption = 'md5';
CREATE ROLE tallywise LOGIN PASSWORD '$app_password';
CREATE DATABASE tallywise OWNER tallywise;
SQL
  PGPASSWORD=$app_password inns twc-app1 "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 \
    "host=$haproxy_addr port=5432 user=tallywise dbname=tallywise connect_timeout=3" \
    -f "$root/deploy/schema.sql"
}

write_app_env() {
  ( umask 077
    cat >"$state/app.env" <<ENV
TALLYWISE_MODE=release
TALLYWISE_DB_HOST=$haproxy_addr:5432
TALLYWISE_DB_USER=tallywise
TALLYWISE_DB_PASS=$(cat "$state/secrets/app")
TALLYWISE_DB_NAME=tallywise
TALLYWISE_TOKEN_KEY=$(secret)$(secret)
ASAN_OPTIONS=detect_leaks=0
ENV
  )
}

# The program's own system user, as the package's unit would have it.
ensure_app_user() {
  getent passwd "$app_user" >/dev/null ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$app_user"
}

start_app() {
  spawn "twc-app$1" "app$1" "$app_user" --env "$state/app.env" "$bin"
}
app_ready() { inns twc-front curl -s -o /dev/null --max-time 2 "http://$(app_addr "$1"):1323/login"; }

start_front() {
  local dir="$state/front" instances="" n tmp
  mkdir -p "$dir/extra"
  tmp=$(service_dir front www-data)
  for n in "${app_nodes[@]}"; do
    instances+="    server $(app_addr "$n"):1323 max_fails=2 fail_timeout=3s;"$'\n'
  done
  render "$here/upstream.conf.in" "$dir/upstream.conf" INSTANCES="${instances%$'\n'}"
  render "$here/front.conf.in" "$dir/front.conf" FRONT_ADDR="$front_addr"
  render "$here/nginx.conf.in" "$dir/nginx.conf" DIR="$dir" TMP="$tmp"
  inns twc-front /usr/sbin/nginx -t -q -c "$dir/nginx.conf"
  spawn twc-front nginx root /usr/sbin/nginx -c "$dir/nginx.conf" -g "daemon off;"
}
front_ready() { inns twc-client curl -sf -o /dev/null --max-time 2 "http://$front_addr/login"; }

# planned_stop N: node N's Patroni is stopped; when N leads, the leadership goes to the
# synchronous standby first (a switchover through the REST interface, which checkpoints, stops
# PostgreSQL and releases the leader key once the standby has the shutdown checkpoint), so
# that PostgreSQL stops as a standby.
planned_stop() {
  local n=$1
  if [ "$(leader_node || true)" = "$n" ]; then
    patroni_call "$n" POST switchover "{\"leader\": \"db$n\"}" >/dev/null
    wait_for "another node to lead" 30 is_leader_elsewhere "$n"
  fi
  stop_pid "patroni$n"
}

# ---- commands ----

cmd_up() {
  ip netns list | grep -q '^twc-' && die "namespaces twc-* exist already: run cluster.sh down"
  [ -x "$bin" ] || die "no program binary at $bin (scripts/build.sh release)"
  private_dir "$state" 700
  private_dir "$hosts" 711
  umask 077
  mkdir "$state/logs" "$state/pids" "$state/secrets"
  for s in superuser replication app restapi etcd-root etcd-patroni; do secret >"$state/secrets/$s"; done
  umask 022
  ensure_app_user
  trap 'rc=$?; if [ $rc -ne 0 ]; then log "start-up failed; logs in $state/logs"; cmd_down; fi' EXIT
  make_ca
  issue operator "" root "$state/ca"

  net_up
  for n in "${db_nodes[@]}"; do firewall_db "$n"; done
  firewall_pgx
  for n in "${app_nodes[@]}"; do firewall_app "$n"; done
  for n in "${db_nodes[@]}"; do start_etcd "$n"; done
  for n in "${db_nodes[@]}"; do wait_for "etcd on db$n" 30 etcdctl_as "$n" endpoint health; done
  etcd_auth
  log "etcd: three members, TLS and authentication on"

  # One node bootstraps the cluster; the others join it by base backup.
  write_patroni_config 1
  start_patroni 1
  wait_for "the first node to lead" 60 leader_ready 1
  for n in "${db_nodes[@]:1}"; do write_patroni_config "$n"; start_patroni "$n"; done
  for n in "${db_nodes[@]:1}"; do wait_for "db$n streaming" 90 replica_streaming "$n"; done
  wait_for "a synchronous standby" 30 sync_standby_present
  log "patroni: db1 leads, db2 and db3 stream, one of them synchronously"

  start_haproxy
  # At its start HAProxy counts every node as up until its first check fails.
  wait_for "HAProxy leading to the primary" 20 haproxy_leads_to_primary
  apply_schema
  log "schema applied through HAProxy"

  write_app_env
  for n in "${app_nodes[@]}"; do start_app "$n"; done
  for n in "${app_nodes[@]}"; do wait_for "instance $n" 20 app_ready "$n"; done
  start_front
  wait_for "the front" 20 front_ready
  trap - EXIT
  echo "front: http://$front_addr/ (namespace twc-client: ip netns exec twc-client curl http://$front_addr/login)"
}

cmd_down() {
  local name pid ns
  # The front first, then the instances, HAProxy, Patroni (which stops PostgreSQL), etcd;
  # by the pids recorded only while the state directory is the private one made by cmd_up.
  if (trusted_state) 2>/dev/null; then
    stop_pid nginx app1 app2 app3
    stop_pid haproxy
    stop_pid patroni1 patroni2 patroni3
    stop_pid etcd1 etcd2 etcd3
  fi
  # Whatever still runs inside the namespaces was started by this script (PostgreSQL left
  # behind by a killed Patroni, nginx workers): ended by pid.
  for ns in $(ip netns list | awk '/^twc-/ {print $1}'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ns in $(ip netns list | awk '/^twc-/ {print $1}'); do
    for _ in $(seq 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns del "$ns"
  done
  if (trusted_state) 2>/dev/null; then rm -f "$state/pids/"*; fi
  return 0
}

cmd_status() {
  trusted_state
  inns twc-db1 runuser -u postgres -- patronictl -c "$hosts/db1/patroni.yml" list || true
  local f pid
  for f in "$state"/pids/*; do
    [ -f "$f" ] || continue
    pid=$(recorded "$(basename "$f")")
    printf '%-10s %s %s\n' "$(basename "$f")" "$(head -1 "$f")" "$([ -n "$pid" ] && echo running || echo gone)"
  done
}

cmd_env() {
  cat <<EOF
TWC_STATE=$state
TWC_HOSTS=$hosts
TWC_FRONT=http://$front_addr
TWC_HAPROXY=$haproxy_addr:5432
TWC_DB_ADDRS="$(for n in "${db_nodes[@]}"; do printf '%s ' "$(db_addr "$n")"; done)"
TWC_APP_ADDRS="$(for n in "${app_nodes[@]}"; do printf '%s ' "$(app_addr "$n")"; done)"
EOF
  sed 's/^/export /' "$state/app.env" | grep -v TOKEN_KEY || true
  echo "TWC_TOKEN_KEY=$(sed -n 's/^TALLYWISE_TOKEN_KEY=//p' "$state/app.env")"
}

node_arg() { [[ ${1:-} =~ ^[123]$ ]] || die "node number 1, 2 or 3 expected"; }
[ "${1:-}" = up ] || [ "${1:-}" = down ] || trusted_state

case "${1:-}" in
  up) cmd_up ;;
  down) cmd_down ;;
  status) cmd_status ;;
  env) cmd_env ;;
  app-stop) node_arg "${2:-}"; stop_pid "app$2" -KILL ;;
  app-start)
    node_arg "${2:-}"
    start_app "$2"
    wait_for "instance $2" 20 app_ready "$2"
    ;;
  db-crash)
    node_arg "${2:-}"
    pm=$(head -1 "$hosts/db$2/data/postmaster.pid" 2>/dev/null || true)
    etcd_pid=$(recorded "etcd$2")
    stop_pid "patroni$2" -KILL
    [ -n "$pm" ] && kill -KILL "$pm" 2>/dev/null || true
    # The postmaster's children leave once it is gone; what lingers is ended by pid.
    sleep 0.5
    for pid in $(ip netns pids "twc-db$2"); do
      [ "$pid" = "$etcd_pid" ] || kill -KILL "$pid" 2>/dev/null || true
    done
    ;;
  db-stop) node_arg "${2:-}"; planned_stop "$2" ;;
  db-start) node_arg "${2:-}"; start_patroni "$2" ;;
  *) die "usage: cluster.sh up|down|status|env|app-stop N|app-start N|db-crash N|db-stop N|db-start N" ;;
esac
