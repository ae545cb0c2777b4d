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
#   cluster.sh db-stop N                    stop Patroni on node N (it stops PostgreSQL first)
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
# the workers, nobody for the program). State and logs: $TWC_STATE (default /tmp/twc-cluster).
# The program's binary: $TALLYWISE_BIN (default build/release/cmd/tallywise/tallywise).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
state=${TWC_STATE:-/tmp/twc-cluster}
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

die() { echo "cluster: $*" >&2; exit 1; }
log() { echo "cluster: $*" >&2; }
[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"

# inns NS CMD...: runs CMD in host namespace NS.
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# spawn NS NAME USER [--env FILE] CMD...: starts CMD in namespace NS as USER (by setpriv, which
# execs, so the recorded pid is CMD's own), detached, with a clean environment (plus the
# variables of FILE, as a unit's EnvironmentFile gives them), its output in
# $state/logs/NAME.log and its pid in $state/pids/NAME.
spawn() {
  local ns=$1 name=$2 user=$3 envfile=""; shift 3
  if [ "$1" = --env ]; then envfile=$2; shift 2; fi
  local home
  home=$(getent passwd "$user" | cut -d: -f6)
  (
    for v in $(compgen -e); do unset "$v" 2>/dev/null || true; done
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user" LANG=C.UTF-8
    if [ -n "$envfile" ]; then set -a; . "$envfile"; set +a; fi
    as=()
    [ "$user" = root ] || as=(/usr/bin/setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --)
    exec /usr/sbin/ip netns exec "$ns" /usr/bin/setsid "${as[@]}" "$@"
  ) >>"$state/logs/$name.log" 2>&1 </dev/null &
  echo $! >"$state/pids/$name"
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
    [ -f "$state/pids/$name" ] || continue
    pid=$(cat "$state/pids/$name")
    rm -f "$state/pids/$name"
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

# firewall_app N: the instance accepts connections on 1323 from the front only (what the
# unit's IPAddressAllow does on a real host), and reaches only HAProxy's address.
firewall_app() {
  inns "twc-app$1" nft -f - <<EOF
table inet tallywise {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport 1323 ip saddr != $front_addr iifname "twc-e0" drop
  }
  chain output {
    type filter hook output priority 0; policy accept;
    oifname "twc-e0" ct state new ip daddr != $haproxy_addr drop
  }
}
EOF
}

# ---- database nodes ----

etcd_hosts() {
  local n hosts=()
  for n in "${db_nodes[@]}"; do hosts+=("$(db_addr "$n"):2379"); done
  (IFS=,; echo "${hosts[*]}")
}

start_etcd() {
  local n=$1 addr peers=() m
  addr=$(db_addr "$n")
  for m in "${db_nodes[@]}"; do peers+=("db$m=http://$(db_addr "$m"):2380"); done
  mkdir -p "$state/db$n/etcd"
  chown etcd: "$state/db$n/etcd"
  chmod 700 "$state/db$n/etcd"
  spawn "twc-db$n" "etcd$n" etcd /usr/bin/etcd \
    --name "db$n" --data-dir "$state/db$n/etcd" \
    --listen-client-urls "http://$addr:2379" --advertise-client-urls "http://$addr:2379" \
    --listen-peer-urls "http://$addr:2380" --initial-advertise-peer-urls "http://$addr:2380" \
    --initial-cluster "$(IFS=,; echo "${peers[*]}")" --initial-cluster-token tallywise \
    --initial-cluster-state new --heartbeat-interval 100 --election-timeout 1000
}

write_patroni_config() {
  local n=$1
  local dir="$state/db$n/pg"
  mkdir -p "$dir/socket"
  render "$here/patroni.yml.in" "$dir/patroni.yml" \
    NAME="db$n" ADDR="$(db_addr "$n")" DIR="$dir" ETCD_HOSTS="$(etcd_hosts)" \
    DB_NET="$db_net" HAPROXY_ADDR="$haproxy_addr" \
    SUPERUSER_PASSWORD="$(cat "$state/secrets/superuser")" \
    REPLICATION_PASSWORD="$(cat "$state/secrets/replication")"
  chown -R postgres: "$dir"
  chmod 700 "$dir" "$dir/socket"
  chmod 600 "$dir/patroni.yml"
}

start_patroni() { spawn "twc-db$1" "patroni$1" postgres /usr/bin/patroni "$state/db$1/pg/patroni.yml"; }

# patroni_role N: "master"/"primary", "replica" or nothing, from node N's REST interface.
patroni_get() { inns twc-client curl -sf --max-time 2 "http://$(db_addr "$1"):8008/$2"; }
leader_ready() { patroni_get "$1" primary; }
replica_streaming() { patroni_get "$1" "replica?lag=1MB"; }
sync_standby_present() {
  local n
  for n in "${db_nodes[@]}"; do
    patroni_get "$n" sync >/dev/null 2>&1 && return 0
  done
  return 1
}

# ---- HAProxy, schema, instances, front ----

start_haproxy() {
  local dir="$state/pgx" servers="" n
  mkdir -p "$dir"
  for n in "${db_nodes[@]}"; do
    servers+="    server db$n $(db_addr "$n"):5432 maxconn 200 check port 8008"$'\n'
  done
  render "$here/haproxy.cfg.in" "$dir/haproxy.cfg" HAPROXY_ADDR="$haproxy_addr" \
    SERVERS="${servers%$'\n'}"
  spawn twc-pgx haproxy root /usr/sbin/haproxy -W -db -f "$dir/haproxy.cfg"
}

# psql_admin SQL...: runs psql as the superuser through HAProxy (from the HAProxy host).
psql_admin() {
  PGPASSWORD=$(cat "$state/secrets/superuser") inns twc-pgx "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 \
    "host=$haproxy_addr port=5432 user=postgres dbname=${PGDB:-postgres} connect_timeout=3" "$@"
}

# haproxy_servers: "NAME STATUS CHECK" of each database node in HAProxy's table, where STATUS
# is UP or DOWN (or a transition such as "UP 1/2") and CHECK the last check's result (INI
# while the first check is still to come).
haproxy_servers() {
  inns twc-client curl -sf --max-time 2 "http://$haproxy_addr:7000/;csv" | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "postgres_primary" && $2 ~ /^db/ {
      print $2, $col["status"], $col["check_status"] }'
}
# HAProxy has checked every node and counts exactly one as up, and that one is the primary.
haproxy_leads_to_primary() {
  local table
  table=$(haproxy_servers) || return 1
  ! grep -q "INI" <<<"$table" || return 1
  [ "$(grep -c " UP " <<<"$table")" -eq 1 ] || return 1
  [ "$(psql_admin -tA -c "SELECT pg_is_in_recovery()" 2>/dev/null)" = f ]
}

apply_schema() {
  local app_password
  app_password=$(cat "$state/secrets/app")
  # The application role's password is stored as MD5: the program's client has no SCRAM.
  psql_admin <<EOF
SET password_encryption = 'md5';
CREATE ROLE tallywise LOGIN PASSWORD '$app_password';
CREATE DATABASE tallywise OWNER tallywise;
EOF
  PGPASSWORD=$app_password inns twc-pgx "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 \
    "host=$haproxy_addr port=5432 user=tallywise dbname=tallywise" -f "$root/deploy/schema.sql"
}

write_app_env() {
  umask 077
  cat >"$state/app.env" <<EOF
TALLYWISE_MODE=release
TALLYWISE_DB_HOST=$haproxy_addr:5432
TALLYWISE_DB_USER=tallywise
TALLYWISE_DB_PASS=$(cat "$state/secrets/app")
TALLYWISE_DB_NAME=tallywise
TALLYWISE_TOKEN_KEY=$(secret)$(secret)
ASAN_OPTIONS=detect_leaks=0
EOF
  umask 022
}

start_app() {
  spawn "twc-app$1" "app$1" nobody --env "$state/app.env" "$bin"
}
app_ready() { inns twc-front curl -s -o /dev/null --max-time 2 "http://$(app_addr "$1"):1323/login"; }

start_front() {
  local dir="$state/front" instances="" n
  mkdir -p "$dir/tmp" "$dir/extra"
  for n in "${app_nodes[@]}"; do
    instances+="    server $(app_addr "$n"):1323 max_fails=2 fail_timeout=3s;"$'\n'
  done
  render "$here/upstream.conf.in" "$dir/upstream.conf" INSTANCES="${instances%$'\n'}"
  render "$here/front.conf.in" "$dir/front.conf" FRONT_ADDR="$front_addr"
  render "$here/nginx.conf.in" "$dir/nginx.conf" DIR="$dir"
  inns twc-front /usr/sbin/nginx -t -q -c "$dir/nginx.conf"
  spawn twc-front nginx root /usr/sbin/nginx -c "$dir/nginx.conf" -g "daemon off;"
}
front_ready() { inns twc-client curl -sf -o /dev/null --max-time 2 "http://$front_addr/login"; }

# ---- commands ----

cmd_up() {
  ip netns list | grep -q '^twc-' && die "namespaces twc-* exist already: run cluster.sh down"
  [ -x "$bin" ] || die "no program binary at $bin (scripts/build.sh release)"
  rm -rf "$state"
  mkdir -p "$state/logs" "$state/pids" "$state/secrets"
  chmod 711 "$state"
  chmod 700 "$state/secrets"
  for s in superuser replication app; do secret >"$state/secrets/$s"; done
  trap 'rc=$?; if [ $rc -ne 0 ]; then log "start-up failed; logs in $state/logs"; cmd_down; fi' EXIT

  net_up
  for n in "${db_nodes[@]}"; do start_etcd "$n"; done
  for n in "${db_nodes[@]}"; do
    wait_for "etcd on db$n" 30 inns twc-client curl -sf --max-time 1 "http://$(db_addr "$n"):2379/health"
  done
  log "etcd: three members"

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
  for n in "${app_nodes[@]}"; do firewall_app "$n"; start_app "$n"; done
  for n in "${app_nodes[@]}"; do wait_for "instance $n" 20 app_ready "$n"; done
  start_front
  wait_for "the front" 20 front_ready
  trap - EXIT
  echo "front: http://$front_addr/ (namespace twc-client: ip netns exec twc-client curl http://$front_addr/login)"
}

cmd_down() {
  local name pid ns
  # The front first, then the instances, HAProxy, Patroni (which stops PostgreSQL), etcd.
  stop_pid nginx app1 app2 app3
  stop_pid haproxy
  stop_pid patroni1 patroni2 patroni3
  stop_pid etcd1 etcd2 etcd3
  # Whatever still runs inside the namespaces was started by this script (PostgreSQL left
  # behind by a killed Patroni, nginx workers): ended by pid.
  for ns in $(ip netns list | awk '/^twc-/ {print $1}'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ns in $(ip netns list | awk '/^twc-/ {print $1}'); do
    for _ in $(seq 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns del "$ns"
  done
  [ -d "$state/pids" ] && rm -f "$state/pids/"*
  return 0
}

cmd_status() {
  inns twc-db1 runuser -u postgres -- patronictl -c "$state/db1/pg/patroni.yml" list || true
  local f
  for f in "$state"/pids/*; do
    [ -f "$f" ] || continue
    printf '%-10s %s %s\n' "$(basename "$f")" "$(cat "$f")" \
      "$(kill -0 "$(cat "$f")" 2>/dev/null && echo running || echo gone)"
  done
}

cmd_env() {
  cat <<EOF
TWC_STATE=$state
TWC_FRONT=http://$front_addr
TWC_HAPROXY=$haproxy_addr:5432
TWC_DB_ADDRS="$(for n in "${db_nodes[@]}"; do printf '%s ' "$(db_addr "$n")"; done)"
TWC_APP_ADDRS="$(for n in "${app_nodes[@]}"; do printf '%s ' "$(app_addr "$n")"; done)"
EOF
  sed 's/^/export /' "$state/app.env" | grep -v TOKEN_KEY || true
  echo "TWC_TOKEN_KEY=$(sed -n 's/^TALLYWISE_TOKEN_KEY=//p' "$state/app.env")"
}

node_arg() { [[ ${1:-} =~ ^[123]$ ]] || die "node number 1, 2 or 3 expected"; }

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
    pm=$(head -1 "$state/db$2/pg/data/postmaster.pid" 2>/dev/null || true)
    stop_pid "patroni$2" -KILL
    [ -n "$pm" ] && kill -KILL "$pm" 2>/dev/null || true
    # The postmaster's children leave once it is gone; what lingers is ended by pid.
    sleep 0.5
    for pid in $(ip netns pids "twc-db$2"); do
      [ "$pid" = "$(cat "$state/pids/etcd$2")" ] || kill -KILL "$pid" 2>/dev/null || true
    done
    ;;
  db-stop) node_arg "${2:-}"; stop_pid "patroni$2" ;;
  db-start) node_arg "${2:-}"; start_patroni "$2" ;;
  *) die "usage: cluster.sh up|down|status|env|app-stop N|app-start N|db-crash N|db-stop N|db-start N" ;;
esac
