#!/usr/bin/env bash
# http_load.sh: load figures of the running release binary, measured with wrk on loopback.
#   static files, keep-alive, 64 connections: Tallywise and nginx (access log on) serving the same
#     bytes from disk, interleaved A B A B;
#   GET /dashboard for a user with 10 budgets, GET /login with a valid cookie (the session check
#     alone), POST /api/v1/user/login (bcrypt-bound).
# Prints a table; never fails on a figure. Needs a release build (scripts/build.sh release).
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-8s}
bin=build/release/cmd/tallywise/tallywise
[ -x "$bin" ] || { echo "build first: bash scripts/build.sh release" >&2; exit 1; }

work=$(mktemp -d /tmp/tallywise-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  bash deploy/pgcluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash deploy/pgcluster.sh create "$work/pg" "" >/dev/null
bash deploy/pgcluster.sh start "$work/pg" >/dev/null
eval "$(bash deploy/pgcluster.sh env "$work/pg")"
export TALLYWISE_MODE=release TALLYWISE_TOKEN_KEY=bench-key-bench-key-bench-key-bench-key-bench-key-12
"$bin" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:1323/ && break; sleep 0.1; done

base=http://127.0.0.1:1323
curl -s -o /dev/null -d 'email=bench@example.org&password=pw&name=Bench' $base/api/v1/user/register
token=$(curl -s -d 'username=bench@example.org&password=pw' $base/api/v1/user/login |
        sed 's/.*"token":"\([^"]*\)".*/\1/')
for i in $(seq 10); do
  curl -s -o /dev/null -b "authentication=$token" -d "name=budget$i" $base/api/v1/budget/new
done

# nginx serving the same bytes from disk, access log on.
mkdir -p "$work/root/static/css" "$work/logs"
curl -s -o "$work/root/static/robots.txt" $base/static/robots.txt
curl -s -o "$work/root/static/css/bootstrap.min.css" $base/static/css/bootstrap.min.css
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $work/logs/access.log;
  include /etc/nginx/mime.types;
  server { listen 127.0.0.1:8089; root $work/root; }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5

cat > "$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "username=bench@example.org&password=pw"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

run() {  # run NAME URL [wrk args...]: one line of the table
  local name=$1 url=$2; shift 2
  local out
  out=$(wrk -t4 -c64 -d"$duration" --latency "$@" "$url" 2>&1)
  printf '%-34s %12s %10s %10s %10s\n' "$name" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" "$(awk '$1=="90%" {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")"
}

printf '%-34s %12s %10s %10s %10s\n' scenario req/s p50 p90 p99
for round in 1 2; do
  run "tallywise robots.txt #$round" $base/static/robots.txt
  run "nginx     robots.txt #$round" http://127.0.0.1:8089/static/robots.txt
  run "tallywise bootstrap.min.css #$round" $base/static/css/bootstrap.min.css
  run "nginx     bootstrap.min.css #$round" http://127.0.0.1:8089/static/css/bootstrap.min.css
done
run "GET /dashboard (10 budgets)" $base/dashboard -H "Cookie: authentication=$token"
run "GET /login (valid cookie)" $base/login -H "Cookie: authentication=$token"
run "POST /api/v1/user/login" $base/api/v1/user/login -s "$work/login.lua"
echo "server peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$server_pid/status)"
echo "cores: $(nproc); bcrypt cost 10 bounds login to roughly cores / (one hash time)"
