#!/usr/bin/env bash
# test.sh: sets everything up, builds both kinds and runs every test: the unit tests (CTest,
# sanitizer build) against a private PostgreSQL cluster, then the black-box, browser and
# deployment tests (pytest) against the sanitizer binary, then the multi-host layout
# (tests/cluster) and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
bash scripts/build.sh asan

# A private cluster for the unit tests that need a real server, removed at the end.
pgdir=$(mktemp -d /tmp/tallywise-pg.XXXXXX)
chmod 755 "$pgdir"
cleanup() { bash deploy/pgcluster.sh stop "$pgdir/data" >/dev/null 2>&1 || true; rm -rf "$pgdir"; }
trap cleanup EXIT
bash deploy/pgcluster.sh create "$pgdir/data" "" --test-roles
bash deploy/pgcluster.sh start "$pgdir/data"
export TALLYWISE_TEST_PGDIR="$pgdir/data"

status=0
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" || status=1
export TALLYWISE_BUILD_DIR="$PWD/build/asan"
export TALLYWISE_BIN="$TALLYWISE_BUILD_DIR/cmd/tallywise/tallywise"
/usr/bin/python3 -m pytest -q tests || status=1
bash tests/cluster/run.sh || status=1  # the multi-host layout in network namespaces
bash scripts/fuzz.sh 60 || status=1  # every fuzz target for a minute on its corpus, all at once
exit $status
