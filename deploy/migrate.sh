#!/usr/bin/env bash
# migrate.sh: brings the Tallywise database to the schema of this tree.
#
#   bash deploy/migrate.sh
#
# An empty database gets deploy/schema.sql, the whole schema at its version. A database made
# before versions were kept (its tables, no schema_migrations table) counts as version 1. Then
# every file deploy/migrations/NNNN_name.sql whose version NNNN is not yet in schema_migrations
# is applied in the order of the versions, each in one transaction together with its row in
# schema_migrations: a migration that fails leaves nothing of itself. Running it again applies
# nothing. Two runs at once wait for each other (an advisory lock).
#
# Settings, from the environment, as the program reads them, but with the owner role's name
# and password (the runtime role may not create or alter tables):
#   TALLYWISE_DB_HOST       host:port ([v6-address]:port); empty means localhost:5432
#   TALLYWISE_DB_USER       the owner role; it must own the database
#   TALLYWISE_DB_PASS       its password; when unset and CREDENTIALS_DIRECTORY is set, the file
#                           $CREDENTIALS_DIRECTORY/db-pass
#   TALLYWISE_DB_NAME       the database; empty means "tallywise"
#   TALLYWISE_DB_SSLMODE    disable (default) | require | verify-full, the latter checked against
#                           the CA file TALLYWISE_DB_SSLROOTCERT and the host's name
#   TALLYWISE_DB_RUNTIME_USER  the role the program logs in as, which gets the row rights
#                           (default tallywise_app); it must exist (deploy/roles.sql)
#
# psql from Debian does the work. The password reaches it through a password file that only
# this user can read, removed at the end; it is never on a command line. No other PG* variable
# of the caller's environment and no ~/.psqlrc is used.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
schema=$here/schema.sql
migrations=$here/migrations
psql=/usr/lib/postgresql/15/bin/psql
[ -x "$psql" ] || psql=$(command -v psql) || { echo "migrate: psql not found" >&2; exit 1; }

die() { echo "migrate: $*" >&2; exit 1; }

# A value of a connection string: quoted, with ' and \ escaped.
cq() { printf "'%s'" "$(printf '%s' "$1" | sed "s/[\\\\']/\\\\&/g")"; }

# The settings: the program's rules for the address and the name.
address=${TALLYWISE_DB_HOST:-}
[ -n "$address" ] || address=localhost:5432
port=${address##*:}
host=${address%:*}
[ "$host" != "$address" ] && [ -n "$host" ] || die "TALLYWISE_DB_HOST must be host:port, not $address"
case "$port" in ''|*[!0-9]*) die "TALLYWISE_DB_HOST must be host:port, not $address" ;; esac
case "$host" in \[*\]) host=${host#[}; host=${host%]} ;; esac
user=${TALLYWISE_DB_USER:-}
[ -n "$user" ] || die "TALLYWISE_DB_USER (the owner role) is not set"
dbname=${TALLYWISE_DB_NAME:-}
[ -n "$dbname" ] || dbname=tallywise
runtime=${TALLYWISE_DB_RUNTIME_USER:-tallywise_app}
if [ -n "${TALLYWISE_DB_PASS+set}" ]; then
  password=$TALLYWISE_DB_PASS
elif [ -n "${CREDENTIALS_DIRECTORY:-}" ] && [ -r "$CREDENTIALS_DIRECTORY/db-pass" ]; then
  password=$(cat "$CREDENTIALS_DIRECTORY/db-pass"; printf x)
  password=${password%x}; password=${password%$'\n'}  # one trailing newline dropped
else
  password=
fi
sslmode=${TALLYWISE_DB_SSLMODE:-disable}
case "$sslmode" in
  disable|require) sslextra="" ;;
  verify-full)
    [ -n "${TALLYWISE_DB_SSLROOTCERT:-}" ] || die "TALLYWISE_DB_SSLMODE=verify-full needs TALLYWISE_DB_SSLROOTCERT"
    sslextra=" sslrootcert=$(cq "$TALLYWISE_DB_SSLROOTCERT")" ;;
  *) die "TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not $sslmode" ;;
esac

# Nothing of the caller's libpq settings: only what is given here counts.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^PG' || true)

private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
# In a password file ":" and "\" are escaped with a backslash.
escape() { local v=${1//\\/\\\\}; printf '%s' "${v//:/\\:}"; }
(umask 077 && printf '*:*:*:%s:%s\n' "$(escape "$user")" "$(escape "$password")" >"$private/pgpass")
export PGPASSFILE=$private/pgpass
unset password

conninfo="host=$(cq "$host") port=$port user=$(cq "$user") dbname=$(cq "$dbname") sslmode=$sslmode$sslextra connect_timeout=10"

run_psql() { "$psql" -X -q -v ON_ERROR_STOP=1 --no-password -d "$conninfo" "$@"; }

# The migration files, by version; a version given twice or a malformed name stops everything.
declare -A seen=()
files=()
for f in "$migrations"/*; do
  [ -e "$f" ] || continue
  base=$(basename "$f")
  [[ $base =~ ^([0-9]{4})_([a-z0-9_]+)\.sql$ ]] || die "$base: migration files are named NNNN_name.sql"
  version=$((10#${BASH_REMATCH[1]}))
  [ -z "${seen[$version]:-}" ] || die "version $version twice: ${seen[$version]} and $base"
  [ "$version" -ge 2 ] || die "$base: version 1 is the schema before versions were kept"
  seen[$version]=$base
  files+=("$f")
done
newest=1
for f in "${files[@]}"; do
  v=$(basename "$f"); v=$((10#${v%%_*}))
  [ "$v" -gt "$newest" ] && newest=$v
done

# One session: the lock is held from the first check to the last commit.
script=$private/migrate.psql
{
  cat <<'EOF'
SET client_min_messages = warning;
\set QUIET on
SELECT pg_get_userbyid(datdba) = current_user AS is_owner, pg_get_userbyid(datdba) AS db_owner
  FROM pg_database WHERE datname = current_database() \gset
\if :is_owner
\else
\echo 'migrate: connect as the owner of the database,' :'db_owner' 'not as' :'USER'
\q
\endif
SELECT pg_advisory_lock(7205127115) \g /dev/null
EOF
  printf 'SET tallywise.runtime_role = %s;\n' "$(printf '%s' "$runtime" | sed "s/'/''/g; s/.*/'&'/")"
  cat <<EOF
BEGIN;
SELECT to_regclass('public.schema_migrations') IS NULL AS no_versions,
       to_regclass('public.users') IS NULL AS no_tables \\gset
\\if :no_versions
\\if :no_tables
\\echo 'migrate: empty database: applying schema.sql'
\\i '$schema'
\\else
\\echo 'migrate: tables without schema_migrations: version 1'
CREATE TABLE schema_migrations (
    version    integer PRIMARY KEY,
    name       text NOT NULL,
    applied_at timestamp with time zone NOT NULL DEFAULT now()
);
INSERT INTO schema_migrations (version, name) VALUES (1, 'tables');
\\endif
\\endif
COMMIT;
EOF
  for f in "${files[@]}"; do
    base=$(basename "$f" .sql)
    v=$((10#${base%%_*})); name=${base#*_}
    cat <<EOF
BEGIN;
SELECT NOT EXISTS (SELECT FROM schema_migrations WHERE version = $v) AS todo \\gset
\\if :todo
\\echo 'migrate: applying $base.sql'
\\i '$f'
INSERT INTO schema_migrations (version, name) VALUES ($v, '$name');
\\endif
COMMIT;
EOF
  done
  cat <<'EOF'
SELECT max(version) AS at_version FROM schema_migrations \gset
\echo 'migrate: database at version' :at_version
EOF
} >"$script"

out=$private/out
# psql ends with status 3 at the first failing statement; the transaction it was in is rolled
# back when the session ends.
run_psql -f "$script" | tee "$out"
grep -q '^migrate: database at version ' "$out" || die "stopped before the end"
at=$(sed -n 's/^migrate: database at version //p' "$out")
[ "$at" -le "$newest" ] ||
  die "the database is at version $at, newer than these files ($newest): use a newer tree"
