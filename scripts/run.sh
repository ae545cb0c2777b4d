#!/usr/bin/env bash
# run.sh: sets everything up and runs the server on port 1323 in the foreground.
# Local data lives in .local/: the PostgreSQL cluster (pg/) and the session-token key.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
mkdir -p .local
[ -f .local/pg/port ] || bash deploy/pgcluster.sh create .local/pg 5433
bash deploy/pgcluster.sh start .local/pg
# A cluster made before the program had a runtime role of its own gets one.
[ -f .local/pg/runtime.password ] || bash deploy/pgcluster.sh roles .local/pg
(eval "$(bash deploy/pgcluster.sh env .local/pg --owner)" && bash deploy/migrate.sh)
if [ ! -s .local/token-key ]; then
  (umask 077 && openssl rand -base64 40 | tr -d '\n' > .local/token-key)
fi
eval "$(bash deploy/pgcluster.sh env .local/pg)"
TALLYWISE_TOKEN_KEY=$(cat .local/token-key)
export TALLYWISE_TOKEN_KEY
exec build/release/cmd/tallywise/tallywise
