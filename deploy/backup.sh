#!/usr/bin/env bash
# backup.sh: dumps of the Tallywise database, kept for a number of days, and their restore.
#
#   backup.sh dump            Writes DIR/tallywise-YYYYmmddTHHMMSSZ.dump (pg_dump's custom
#                             format, mode 600), then deletes the dumps in DIR older than KEEP
#                             days. Prints the new file's path.
#   backup.sh restore FILE    Restores FILE into the database, replacing the three tables and
#                             their rows, in one transaction (all or nothing). The database must
#                             exist (empty, or the one the dump came from); stop tallywise first.
#
# Settings, from the environment:
#   TALLYWISE_DB_HOST, _USER, _PASS, _NAME   the database, as the program reads them; those not
#                             set are read from the environment file TALLYWISE_ENV_FILE (default
#                             /etc/tallywise/tallywise.env) when it is readable. Its lines are
#                             taken as NAME=value, never run as shell code.
#   TALLYWISE_BACKUP_DIR      where dumps go (default /var/backups/tallywise)
#   TALLYWISE_BACKUP_KEEP_DAYS  how long they are kept (default 14)
#
# The password reaches pg_dump and pg_restore through a password file that only this user can
# read and that is removed at the end; it is never on a command line.
set -euo pipefail

die() { echo "backup: $*" >&2; exit 1; }
usage() { die "usage: backup.sh dump | restore FILE"; }

pgbin=/usr/lib/postgresql/15/bin
[ -x "$pgbin/pg_dump" ] || pgbin=$(dirname "$(command -v pg_dump)")

load_env_file() {
  local file=${TALLYWISE_ENV_FILE:-/etc/tallywise/tallywise.env} line name value
  [ -r "$file" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      TALLYWISE_DB_HOST=*|TALLYWISE_DB_USER=*|TALLYWISE_DB_PASS=*|TALLYWISE_DB_NAME=*) ;;
      *) continue ;;
    esac
    name=${line%%=*}
    value=${line#*=}
    [ -n "${!name+set}" ] || printf -v "$name" '%s' "$value"
  done <"$file"
}

# Sets host, port, user, dbname and PGPASSFILE from the settings; the program's rules: an empty
# address means port 5432 on this machine, an empty name means "tallywise".
connection() {
  load_env_file
  local address=${TALLYWISE_DB_HOST:-localhost:5432}
  host=${address%:*}
  port=${address##*:}
  [ "$host" != "$address" ] && [ -n "$port" ] || die "TALLYWISE_DB_HOST must be host:port, not $address"
  host=${host#[}
  host=${host%]}
  user=${TALLYWISE_DB_USER:-}
  dbname=${TALLYWISE_DB_NAME:-tallywise}
  [ -n "$user" ] || die "TALLYWISE_DB_USER is not set"

  private=$(mktemp -d)
  trap 'rm -rf "$private"' EXIT
  # In a password file ":" and "\" are escaped with a backslash.
  escape() { local v=${1//\\/\\\\}; printf '%s' "${v//:/\\:}"; }
  (umask 077 && printf '%s:%s:%s:%s:%s\n' "$(escape "$host")" "$port" "$(escape "$dbname")" \
     "$(escape "$user")" "$(escape "${TALLYWISE_DB_PASS:-}")" >"$private/pgpass")
  export PGPASSFILE="$private/pgpass"
  unset PGPASSWORD PGSERVICE PGSERVICEFILE PGOPTIONS
}

cmd_dump() {
  [ $# -eq 0 ] || usage
  connection
  local dir=${TALLYWISE_BACKUP_DIR:-/var/backups/tallywise} keep=${TALLYWISE_BACKUP_KEEP_DAYS:-14}
  case "$keep" in ''|*[!0-9]*) die "TALLYWISE_BACKUP_KEEP_DAYS must be a number of days" ;; esac
  (umask 077 && mkdir -p "$dir")
  local name file
  name=tallywise-$(date -u +%Y%m%dT%H%M%SZ).dump
  file=$dir/$name
  [ ! -e "$file" ] || die "$file exists already"
  # Written beside its final name and renamed when complete, so a dump that is there is whole.
  (umask 077 && "$pgbin/pg_dump" --format=custom --no-password -h "$host" -p "$port" -U "$user" \
     -d "$dbname" -f "$dir/.$name.partial") || { rm -f "$dir/.$name.partial"; die "pg_dump failed"; }
  mv "$dir/.$name.partial" "$file"
  # Only after a good dump: a failing database never costs the old ones.
  find "$dir" -maxdepth 1 -type f -name 'tallywise-*.dump' -mmin +$((keep * 24 * 60)) -delete
  echo "$file"
}

cmd_restore() {
  [ $# -eq 1 ] || usage
  local file=$1
  [ -r "$file" ] || die "cannot read $file"
  connection
  # --clean --if-exists: the tables of the dump are dropped first where they exist, so the same
  # command restores into a fresh empty database and over the damaged one. --no-owner: the
  # objects belong to the role that restores, the one the program connects as.
  "$pgbin/pg_restore" --clean --if-exists --no-owner --no-privileges --single-transaction \
    --exit-on-error --no-password -h "$host" -p "$port" -U "$user" -d "$dbname" "$file"
  echo "backup: restored $file into $dbname on $host:$port"
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  dump) cmd_dump "$@" ;;
  restore) cmd_restore "$@" ;;
  *) usage ;;
esac
