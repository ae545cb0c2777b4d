#!/usr/bin/env bash
# cluster_bench.sh: what the multi-host layout costs, measured with wrk on one machine.
# Brings up deploy/cluster (or uses the running one with KEEP=1), then measures, interleaved
# round by round (A B C A B C ...):
#   direct   one instance without a front (wrk on the front host, straight to port 1323)
#   front-1  through the front, an upstream of that one instance
#   front-3  through the front, the upstream of the three instances
# for GET /dashboard (a user with 10 budgets) and POST /api/v1/user/login (bcrypt-bound), the
# same user for all. Prints req/s per run, the median per target, its ratio to direct, and the
# CPU steal seen during each run. All instances share this machine's cores, so the point is
# the overhead of the front and the cluster, not a speed-up. Never fails on a figure.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-32}
cluster=deploy/cluster/cluster.sh
if [ -z "${KEEP:-}" ]; then
  trap 'bash "$cluster" down >/dev/null 2>&1' EXIT
  bash "$cluster" up >/dev/null
fi
eval "$(bash "$cluster" env | grep '^TWC_')"
front_dir=$TWC_STATE/front
app1=$(awk '{print $1}' <<<"$TWC_APP_ADDRS")

# A second site on the front: the same proxy settings, an upstream of the first instance.
sed -e "s/upstream tallywise_app/upstream tallywise_one/; s/zone tallywise_app/zone tallywise_one/" \
    -e "/server 10\.212\.3\.[23]:/d" "$front_dir/upstream.conf" >"$front_dir/extra/bench-one.conf"
sed -e "s/listen \([0-9.]*\):80;/listen \1:81;/; s#http://tallywise_app#http://tallywise_one#" \
    "$front_dir/front.conf" >>"$front_dir/extra/bench-one.conf"
ip netns exec twc-front nginx -c "$front_dir/nginx.conf" -s reload
sleep 1

client() { ip netns exec twc-client "$@"; }
front=$TWC_FRONT
client curl -s -o /dev/null -d 'email=bench@example.org&password=pw&name=Bench' "$front/api/v1/user/register"
token=$(client curl -s -d 'username=bench@example.org&password=pw' "$front/api/v1/user/login" |
        sed 's/.*"token":"\([^"]*\)".*/\1/')
for i in $(seq 10); do
  client curl -s -o /dev/null -b "authentication=$token" -d "name=budget$i" "$front/api/v1/budget/new"
done
lua=$(mktemp /tmp/twc-bench-login.XXXXXX.lua)
trap 'rm -f "$lua"; [ -n "${KEEP:-}" ] || bash "$cluster" down >/dev/null 2>&1' EXIT
cat >"$lua" <<'LUA'
wrk.method = "POST"
wrk.body = "username=bench@example.org&password=pw"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

steal_ticks() { awk '/^cpu / {print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }

# measure NAMESPACE URL ARGS...: prints "req/s steal% load", load being the machine's
# one-minute load average after the run (other work on the machine shows there, not as steal).
measure() {
  local ns=$1 url=$2; shift 2
  local before after out
  before=$(steal_ticks)
  out=$(ip netns exec "$ns" wrk -t2 -c"$connections" -d"$duration" "$@" "$url" 2>&1)
  after=$(steal_ticks)
  awk -v b="$before" -v a="$after" -v rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" 'BEGIN {
    split(b, x, " "); split(a, y, " ");
    total = y[2] - x[2]; steal = (total > 0) ? 100 * (y[1] - x[1]) / total : 0; printf "%s %.1f", rps, steal }'
  echo " $(cut -d' ' -f1 /proc/loadavg)"
}

declare -A runs
targets=(direct front-1 front-3)
url_of() {
  case $1 in
    direct) echo "twc-front http://$app1:1323" ;;
    front-1) echo "twc-client ${front}:81" ;;
    front-3) echo "twc-client $front" ;;
  esac
}
printf '%-10s %-8s %6s %10s %7s %6s\n' endpoint target round req/s steal% load
for endpoint in dashboard login; do
  for round in $(seq "$rounds"); do
    for target in "${targets[@]}"; do
      read -r ns base <<<"$(url_of "$target")"
      if [ "$endpoint" = dashboard ]; then
        result=$(measure "$ns" "$base/dashboard" -H "Cookie: authentication=$token")
      else
        result=$(measure "$ns" "$base/api/v1/user/login" -s "$lua")
      fi
      read -r rps steal load <<<"$result"
      runs[$endpoint.$target]+="$rps "
      printf '%-10s %-8s %6s %10s %7s %6s\n' "$endpoint" "$target" "$round" "$rps" "$steal" "$load"
    done
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo
printf '%-10s %-8s %12s %14s\n' endpoint target "median req/s" "ratio to direct"
for endpoint in dashboard login; do
  direct=$(median "${runs[$endpoint.direct]}")
  for target in "${targets[@]}"; do
    m=$(median "${runs[$endpoint.$target]}")
    printf '%-10s %-8s %12s %14s\n' "$endpoint" "$target" "$m" "$(awk -v m="$m" -v d="$direct" 'BEGIN {printf "%.2f", m / d}')"
  done
done
echo "cores: $(nproc), shared by every instance, the front, HAProxy and PostgreSQL"
