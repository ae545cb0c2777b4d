#!/usr/bin/env bash
# persistence_bench.sh BUILD_DIR: the budget listing through our pool (20 threads) against
# pgbench (simple protocol, 20 clients, the same two statements), on one fresh private cluster,
# interleaved A B A B. Prints transactions per second and the ratio. Never fails on a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bin="$build/bench/persistence_bench"
[ -x "$bin" ] || { echo "build $bin first (Release)"; exit 1; }
rounds=${ROUNDS:-3}

tmp=$(mktemp -d /tmp/tallywise-bench.XXXXXX)
chmod 755 "$tmp"
trap 'bash "$root/deploy/pgcluster.sh" stop "$tmp/data" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
bash "$root/deploy/pgcluster.sh" create "$tmp/data" "" >/dev/null
bash "$root/deploy/pgcluster.sh" start "$tmp/data" >/dev/null
eval "$(bash "$root/deploy/pgcluster.sh" env "$tmp/data" --owner)"  # the benchmark logs in as the owner
export PGPASSWORD=$TALLYWISE_DB_PASS
port=${TALLYWISE_DB_HOST#*:}
user_id=01BENCHUSER000000000000000
psql() { /usr/lib/postgresql/15/bin/psql -X -q -h 127.0.0.1 -p "$port" -U tallywise -d tallywise "$@"; }
psql <<SQL
INSERT INTO users VALUES ('$user_id', 'bench@example.org', 'x', 'Bench');
INSERT INTO budgets SELECT 'B' || i, 'Budget ' || i, NULL FROM generate_series(1, 5) i;
INSERT INTO user_budgets SELECT '$user_id', 'B' || i FROM generate_series(1, 5) i;
SQL

cat > "$tmp/listing.sql" <<SQL
SELECT "user".* FROM "users" AS "user" WHERE "user"."id" = '$user_id';
SELECT user_budgets.*, "budget"."id", "budget"."name", "budget"."last_modification" FROM "budgets" AS "budget" JOIN user_budgets ON (user_budgets."user_id") IN (('$user_id')) WHERE ("budget"."id" = user_budgets."budget_id");
SQL

ours() {
  TALLYWISE_DB_HOST=$TALLYWISE_DB_HOST BENCH_USER_ID=$user_id "$bin" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print("%.0f" % json.load(sys.stdin)["benchmarks"][0]["items_per_second"])'
}
theirs() {
  /usr/lib/postgresql/15/bin/pgbench -n -M simple -c 20 -j 20 -T 8 -f "$tmp/listing.sql" \
    -h 127.0.0.1 -p "$port" -U tallywise tallywise 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1 | cut -d. -f1
}

printf '%-6s %12s %12s %8s\n' round ours pgbench ratio
for r in $(seq 1 "$rounds"); do
  a=$(ours); b=$(theirs)
  printf '%-6s %12s %12s %7.0f%%\n' "$r" "$a" "$b" "$(/usr/bin/python3 -c "print(100 * $a / $b)")"
done
