#!/usr/bin/env bash
# http_load.sh [BASELINE_BIN]: throughput of the release binary beside its limits, in one run.
#
# Starts its own PostgreSQL cluster (deploy/pgcluster.sh), the server and nginx, all inside a
# private network namespace of their own (the script re-runs itself under `unshare --net`), and
# measures, interleaved A B A B for ROUNDS rounds (default 3), with wrk (WRK_THREADS threads,
# default 7) for DURATION each (default 5s):
#   GET /dashboard for a user with 10 budgets at 64 and at 256 connections, each beside pgbench
#     running the page's two SELECT texts (simple protocol, 20 clients) on the same server, and
#     pgbench held to the rate the dashboard reached at 64 (its database CPU per transaction
#     is then the database's share of a page at that rate);
#   css/bootstrap.min.css (121 KB) and robots.txt beside nginx with Debian's defaults (sendfile
#     on, tcp_nopush on, access log on) serving the same bytes from disk, 64 connections;
#   GET /login with a valid cookie (the session check alone) and POST /api/v1/user/login beside
#     the bcrypt rate of all cores (one bcrypt verify loop per core);
#   with BASELINE_BIN (another build of the server), the dashboard, both static files, the session
#     check and login of that binary too, each right after the same scenario of this one.
# Each line shows requests per second, p99 latency, the CPU per request of the server (from
# /proc/PID/stat), of the database (all its processes, ended ones included) and of the load
# generator (wrk or pgbench), the machine's CPU steal and its busy cores (from /proc/stat) during
# that run; the summary prints medians, the ratios, and what the dashboard's cost per page leaves
# room for on this machine's cores. PROFILE_DIR=DIR also records, in the last round,
# perf profiles and syscall counts of the server under the dashboard at 64 connections
# (PROFILE_CONNECTIONS=N: at N).
# ONLY=dashboard runs the dashboard rounds alone. Never fails on a figure. Needs a release build
# (bash scripts/build.sh release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${TALLYWISE_BENCH_NETNS:-}" ]; then
  exec env TALLYWISE_BENCH_NETNS=1 unshare --net -- \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
threads=${WRK_THREADS:-7}
bin=$PWD/build/release/cmd/tallywise/tallywise
baseline=${1:-}
[ -x "$bin" ] || { echo "build first: bash scripts/build.sh release" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "no baseline binary $baseline" >&2; exit 1; }
identity_bench=$PWD/build/release/bench/identity_bench

work=$(mktemp -d /tmp/tallywise-bench.XXXXXX)
chmod 755 "$work"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  bash deploy/pgcluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash deploy/pgcluster.sh create "$work/pg" "" >/dev/null
bash deploy/pgcluster.sh start "$work/pg" >/dev/null
eval "$(bash deploy/pgcluster.sh env "$work/pg")"
export TALLYWISE_MODE=release TALLYWISE_TOKEN_KEY=bench-key-bench-key-bench-key-bench-key-bench-key-12
export PGPASSWORD=$TALLYWISE_DB_PASS
pgport=${TALLYWISE_DB_HOST#*:}
base=http://127.0.0.1:1323

running_bin=
start_server() {  # start_server BIN: (re)starts the server from BIN unless it already runs
  [ "$running_bin" = "$1" ] && return 0
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$1" >/dev/null 2>&1 &
  server_pid=$!
  running_bin=$1
  for _ in $(seq 100); do curl -s -o /dev/null $base/ && return 0; sleep 0.05; done
  echo "server $1 did not start" >&2
  exit 1
}
start_server "$bin"

curl -s -o /dev/null -d 'email=bench@example.org&password=pw&name=Bench' $base/api/v1/user/register
token=$(curl -s -d 'username=bench@example.org&password=pw' $base/api/v1/user/login |
        sed 's/.*"token":"\([^"]*\)".*/\1/')
for i in $(seq 10); do
  curl -s -o /dev/null -b "authentication=$token" -d "name=budget$i" $base/api/v1/budget/new
done
user_id=$(/usr/lib/postgresql/15/bin/psql -X -qtA -h 127.0.0.1 -p "$pgport" -U "$TALLYWISE_DB_USER" \
          -d tallywise -c "SELECT id FROM users WHERE email = 'bench@example.org'")
[ "$(curl -s -b "authentication=$token" $base/dashboard | grep -c 'budget10')" -ge 1 ] ||
  { echo "the dashboard does not list the budgets" >&2; exit 1; }

# The dashboard's two statements, exactly as the server sends them.
cat > "$work/listing.sql" <<SQL
SELECT "user".* FROM "users" AS "user" WHERE "user"."id" = '$user_id';
SELECT user_budgets.*, "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" JOIN user_budgets ON (user_budgets."user_id") IN (('$user_id')) WHERE ("budget"."id" = user_budgets."budget_id");
SQL

# nginx with Debian's defaults serving the same bytes from disk.
mkdir -p "$work/root/static/css" "$work/logs"
curl -s -o "$work/root/static/robots.txt" $base/static/robots.txt
curl -s -o "$work/root/static/css/bootstrap.min.css" $base/static/css/bootstrap.min.css
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $work/logs/access.log;
  gzip on;
  server { listen 127.0.0.1:8089; root $work/root; }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5
nginx_url=http://127.0.0.1:8089

cat > "$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "username=bench@example.org&password=pw"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

seconds=${duration%s}
results=$work/results   # lines: scenario round rate p99_ms cpu_us_per_request steal_% busy_cores

machine() {  # busy, steal and all ticks of the machine so far, and the time in seconds
  awk -v now="$(date +%s.%N)" '$1 == "cpu" {print $2+$3+$4+$7+$8, $9, $2+$3+$4+$5+$6+$7+$8+$9, now}' /proc/stat
}
ticks() {  # CPU ticks used so far by the server, 0 when none runs
  [ -n "$server_pid" ] || { echo 0; return; }
  sed 's/.*) //' "/proc/$server_pid/stat" | awk '{print $12 + $13}'
}
postmaster=$(head -1 "$work/pg/postmaster.pid")
db_ticks() {  # CPU ticks used so far by the database: its live processes and the ended ones
  local pid
  {
    sed 's/.*) //' "/proc/$postmaster/stat" | awk '{print $14 + $15}'  # ended children
    for pid in $(pgrep -P "$postmaster"); do
      sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}'
    done
  } | awk '{t += $1} END {print t + 0}'
}
timed() {  # timed FILE CMD...: runs CMD, writing the CPU seconds it used to FILE
  /usr/bin/time -f '%U %S' -o "$1" "${@:2}"
}
client_ticks() {  # the CPU ticks that FILE of timed reports
  awk -v hz="$(getconf CLK_TCK)" 'END {print ($1 + $2) * hz}' "$1"
}
record() {  # record NAME RATE P99 REQUESTS M0 M1 T0 T1 D0 D1 CLIENT_TICKS
  local name=$1 rate=$2 p99=$3 requests=$4
  read -r b0 s0 a0 w0 <<<"$5"; read -r b1 s1 a1 w1 <<<"$6"
  /usr/bin/python3 - "$name" "$round" "$rate" "$p99" "$requests" "$b0" "$s0" "$a0" "$b1" "$s1" \
    "$a1" "$7" "$8" "$w0" "$w1" "$(getconf CLK_TCK)" "$9" "${10}" "${11}" >>"$results" <<'PY'
import sys
(name, rnd, rate, p99, req, b0, s0, a0, b1, s1, a1, t0, t1, w0, w1, hz, d0, d1,
 client) = sys.argv[1:]
secs = float(w1) - float(w0)
req = float(req or 0); hz = float(hz)
total = float(a1) - float(a0)
steal = 100 * (float(s1) - float(s0)) / total if total else 0
busy = (float(b1) - float(b0)) / hz / secs
def per_request(ticks):
    return ticks / hz * 1e6 / req if req and ticks > 0 else 0
cpu = per_request(float(t1) - float(t0))
db = per_request(float(d1) - float(d0))
load = per_request(float(client))
print(f"{name} {rnd} {float(rate or 0):.0f} {float(p99 or 0):.2f} {cpu:.0f} {steal:.1f} {busy:.1f}"
      f" {db:.0f} {load:.0f}")
PY
  tail -n 1 "$results" | awk '{printf "%-26s #%s %8s/s  p99 %7s ms  server %4s  db %4s  load %4s us/req  steal %4s%%  busy %4s\n", $1, $2, $3, $4, $5, $8, $9, $6, $7}'
}

to_ms() {  # wrk's latency text (812.00us, 1.20ms, 2.00s) in milliseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000; print v }'
}

wrk_run() {  # wrk_run NAME CONNECTIONS URL [wrk args...]
  local name=$1 conns=$2 url=$3; shift 3
  local m0 m1 t0 t1 d0 d1 out
  m0=$(machine); t0=$(ticks); d0=$(db_ticks)
  out=$(timed "$work/client.time" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" \
          "$url" 2>&1)
  m1=$(machine); t1=$(ticks); d1=$(db_ticks)
  local errors
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [ -z "$errors" ] || echo "  $name: $errors"
  record "$name" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
    "$(awk '/requests in/ {print $1}' <<<"$out")" "$m0" "$m1" "$t0" "$t1" "$d0" "$d1" \
    "$(client_ticks "$work/client.time")"
}

pgbench_run() {  # pgbench_run NAME [RATE]: the listing's two statements, 20 clients
  local name=$1 rate=${2:-} m0 m1 d0 d1 out
  rm -f "$work"/pgb.*
  m0=$(machine); d0=$(db_ticks)
  out=$(cd "$work" && timed "$work/client.time" /usr/lib/postgresql/15/bin/pgbench -n -M simple \
          -c 20 -j 20 -T "$seconds" ${rate:+-R "$rate"} -l --log-prefix=pgb \
          -f "$work/listing.sql" -h 127.0.0.1 \
          -p "$pgport" -U "$TALLYWISE_DB_USER" tallywise 2>/dev/null)
  m1=$(machine); d1=$(db_ticks)
  local p99 count
  p99=$(cat "$work"/pgb.* | awk '{print $3}' | sort -n |
        awk '{v[NR] = $1} END {print v[int(NR * 0.99)] / 1000}')
  count=$(cat "$work"/pgb.* | wc -l)
  record "$name" "$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -1)" "$p99" "$count" \
    "$m0" "$m1" 0 0 "$d0" "$d1" "$(client_ticks "$work/client.time")"
}

bcrypt_run() {  # bcrypt_run NAME: one bcrypt verify loop per core, their rates summed
  local name=$1 m0 m1 cores i pids=()
  cores=$(nproc)
  m0=$(machine)
  for i in $(seq "$cores"); do
    "$identity_bench" --benchmark_filter='Password/Verify$' --benchmark_min_time="$seconds" \
      --benchmark_format=json >"$work/bcrypt.$i" 2>/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
  m1=$(machine)
  local rate
  rate=$(/usr/bin/python3 -c '
import json, sys
print(sum(1000 / json.load(open(f))["benchmarks"][0]["real_time"] for f in sys.argv[1:]))' \
    "$work"/bcrypt.*)
  record "$name" "$rate" 0 0 "$m0" "$m1" 0 0 0 0 0
}

profile_dashboard() {  # the server under the dashboard, profiled
  local dir=$PROFILE_DIR
  mkdir -p "$dir"
  wrk -t"$threads" -c"${PROFILE_CONNECTIONS:-64}" -d"$((seconds * 3))s" \
    -H "Cookie: authentication=$token" \
    $base/dashboard >/dev/null 2>&1 &
  local load=$!
  sleep 1
  perf record -F 999 -g -o "$dir/oncpu.data" -p "$server_pid" -- sleep "$seconds" >/dev/null 2>&1
  perf stat -e 'syscalls:sys_enter_futex,syscalls:sys_enter_sendto,syscalls:sys_enter_recvfrom,syscalls:sys_enter_writev,syscalls:sys_enter_sendmsg,syscalls:sys_enter_poll,context-switches' \
    -p "$server_pid" -o "$dir/syscalls.txt" -- sleep 2 >/dev/null 2>&1 || true
  wait "$load" || true
  perf report -i "$dir/oncpu.data" --no-children --sort dso,sym --stdio 2>/dev/null |
    grep -v '^$' | head -60 >"$dir/oncpu.txt" || true
  echo "  profile in $dir (oncpu.txt, syscalls.txt)"
}

cookie=("-H" "Cookie: authentication=$token")
printf '%-26s %3s %10s  %10s  %s  %10s  %s\n' scenario '' 'rate' p99 'CPU per request' steal busy
for round in $(seq "$rounds"); do
  start_server "$bin"
  wrk_run dashboard@64 64 $base/dashboard "${cookie[@]}"
  # The same statements held to the page rate just measured: what they cost the database when
  # it is not saturated either.
  pgbench_run pgbench@page-rate "$(tail -n 1 "$results" | awk '{print $3}')"
  pgbench_run pgbench@20
  wrk_run dashboard@256 256 $base/dashboard "${cookie[@]}"
  pgbench_run pgbench@20
  if [ -n "$baseline" ]; then
    start_server "$baseline"
    wrk_run baseline-dashboard@64 64 $base/dashboard "${cookie[@]}"
    wrk_run baseline-dashboard@256 256 $base/dashboard "${cookie[@]}"
    start_server "$bin"
  fi
  [ "${ONLY:-}" = dashboard ] && continue
  wrk_run bootstrap.min.css 64 $base/static/css/bootstrap.min.css
  wrk_run nginx-bootstrap.min.css 64 $nginx_url/static/css/bootstrap.min.css
  wrk_run robots.txt 64 $base/static/robots.txt
  wrk_run nginx-robots.txt 64 $nginx_url/static/robots.txt
  wrk_run session-check 64 $base/login "${cookie[@]}"
  wrk_run login 64 $base/api/v1/user/login -s "$work/login.lua" --timeout 20s
  bcrypt_run bcrypt-all-cores
  if [ -n "$baseline" ]; then
    start_server "$baseline"
    wrk_run baseline-bootstrap.min.css 64 $base/static/css/bootstrap.min.css
    wrk_run baseline-robots.txt 64 $base/static/robots.txt
    wrk_run baseline-session-check 64 $base/login "${cookie[@]}"
    wrk_run baseline-login 64 $base/api/v1/user/login -s "$work/login.lua" --timeout 20s
  fi
done
start_server "$bin"
[ -z "${PROFILE_DIR:-}" ] || profile_dashboard
echo "server peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$server_pid/status)"

/usr/bin/python3 - "$results" <<'PY'
import os, statistics, sys
rows = {}
by_round = {}  # (scenario, round): its rates in that round
for line in open(sys.argv[1]) if os.path.exists(sys.argv[1]) else []:
    name, rnd, *figures = line.split()
    rows.setdefault(name, []).append(tuple(float(f) for f in figures))
    by_round.setdefault((name, rnd), []).append(float(figures[0]))
med = {n: [statistics.median(col) for col in zip(*v)] for n, v in rows.items()}
steals = [r[3] for v in rows.values() for r in v]
print()
print(f"{'median of rounds':<26} {'rate':>10} {'p99 ms':>8} {'us/req: server':>15} {'db':>5}"
      f" {'load':>5} {'steal %':>8} {'busy':>6}")
for n, (rate, p99, cpu, steal, busy, db, load) in med.items():
    print(f"{n:<26} {rate:>10.0f} {p99:>8.2f} {cpu:>15.0f} {db:>5.0f} {load:>5.0f} {steal:>8.1f}"
          f" {busy:>6.1f}")
if steals: print(f"CPU steal over all runs: {min(steals):.1f}% to {max(steals):.1f}%, median {statistics.median(steals):.1f}%")
print()
def ratio(label, a, b, goal):
    # The ratio of the medians, and the median of the ratios within each round.
    if a in med and b in med and med[b][0] > 0:
        r = med[a][0] / med[b][0]
        rounds = sorted({r for (n, r) in by_round if n == a} & {r for (n, r) in by_round if n == b})
        pairs = [statistics.median(by_round[(a, r)]) / statistics.median(by_round[(b, r)])
                 for r in rounds if statistics.median(by_round[(b, r)]) > 0] or [r]
        print(f"{label:<44} {r:6.2f}x   per round {statistics.median(pairs):5.2f}x"
              f" ({min(pairs):.2f}-{max(pairs):.2f})   (goal {goal})")
ratio("dashboard@64 / pgbench", "dashboard@64", "pgbench@20", ">= 0.6")
ratio("dashboard@256 / pgbench", "dashboard@256", "pgbench@20", ">= 0.6")
ratio("bootstrap.min.css / nginx", "bootstrap.min.css", "nginx-bootstrap.min.css", ">= 1.0")
ratio("robots.txt / nginx", "robots.txt", "nginx-robots.txt", "no loss")
ratio("login / bcrypt rate of all cores", "login", "bcrypt-all-cores", ">= 0.95")
for n in ("dashboard@64", "dashboard@256", "bootstrap.min.css", "robots.txt", "session-check", "login"):
    ratio(f"{n} / baseline", n, "baseline-" + n, "no loss")
for n in ("dashboard@64", "dashboard@256"):
    if n in med:
        print(f"server CPU per page, {n:<23} {med[n][2]:6.0f} us  (goal <= 100)")
# What the cores allow: at the measured CPU per page of the server, the database and wrk
# together, all of the machine's cores serve at most this many pages per second; and the same
# with the database at its cost per transaction when saturated, its cheapest.
cores = os.cpu_count()
if "pgbench@page-rate" in med and "pgbench@20" in med:
    print(f"database CPU per transaction: {med['pgbench@20'][5]:.0f} us saturated,"
          f" {med['pgbench@page-rate'][5]:.0f} us at the page rate")
for n in ("dashboard@64", "dashboard@256"):
    if n in med and "pgbench@20" in med and med["pgbench@20"][0] > 0:
        per_page = med[n][2] + med[n][5] + med[n][6]
        if per_page > 0:
            ceiling = cores / per_page * 1e6
            print(f"{n}: server + db + wrk = {per_page:.0f} us per page; {cores} cores serve at"
                  f" most {ceiling:.0f} pages/s = {ceiling / med['pgbench@20'][0]:.2f}x pgbench")
            cheapest = med[n][2] + med["pgbench@20"][5] + med[n][6]
            best = cores / cheapest * 1e6
            print(f"{'':<14} with the database at its saturated cost: {cheapest:.0f} us, at most"
                  f" {best:.0f} pages/s = {best / med['pgbench@20'][0]:.2f}x pgbench")
PY
