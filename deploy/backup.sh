#!/usr/bin/env bash
# backup.sh: dumps of the Tallywise database, kept for a number of days, and their restore.
#
#   backup.sh dump            Writes DIR/tallywise-YYYYmmddTHHMMSSZ.dump (pg_dump's custom
#                             format, mode 600; .dump.age when encrypted), then deletes the dumps
#                             in DIR older than KEEP days. Prints the new file's path.
#   backup.sh restore FILE    Restores FILE (.dump, or .dump.age with an identity) into the
#                             database, replacing the three tables and their rows, in one
#                             transaction (all or nothing). The database must exist (empty, or
#                             the one the dump came from). Refused while tallywise runs.
#
# It logs in as the database's owner role, not as the program's runtime role: only the owner
# may read every table (schema_migrations included), drop and create them again, and give the
# runtime role its rights back (a restore keeps the dump's grants).
#
# Settings, from the environment:
#   TALLYWISE_DB_HOST, _NAME, _SSLMODE, _SSLROOTCERT   the database, as the program reads them
#   TALLYWISE_DB_USER         the owner role
#                             Those not set are read from the owner's settings file
#                             TALLYWISE_OWNER_ENV_FILE (default /etc/tallywise/owner.env, which
#                             names the owner: TALLYWISE_DB_USER=tallywise), then from the
#                             program's TALLYWISE_ENV_FILE (default /etc/tallywise/tallywise.env)
#                             for the rest, when they are readable. Their lines are taken as
#                             NAME=value, never run as shell code.
#   TALLYWISE_DB_PASS         the owner's password; when not set, the file owner-db-pass of
#                             $CREDENTIALS_DIRECTORY (systemd's LoadCredential=), else the file
#                             TALLYWISE_DB_PASS_FILE (default /etc/tallywise/owner-db-pass).
#   TALLYWISE_BACKUP_DIR      where dumps go (default /var/lib/tallywise-backup, the backup
#                             unit's state directory). It must belong to the user running this
#                             script, or to root, and be closed to group and others.
#   TALLYWISE_BACKUP_KEEP_DAYS  how long they are kept (default 14)
#   TALLYWISE_BACKUP_AGE_RECIPIENTS  when set, dumps are encrypted with age to these recipients
#                             (age1... or ssh public keys, separated by commas); only the
#                             holder of a matching identity can read them.
#   TALLYWISE_BACKUP_AGE_IDENTITY  restore: the identity file (age-keygen's output) that
#                             decrypts a .dump.age.
#
# The password reaches pg_dump and pg_restore through a password file that only this user can
# read and that is removed at the end; it is never on a command line.
set -euo pipefail

die() { echo "backup: $*" >&2; exit 1; }
usage() { die "usage: backup.sh dump | restore FILE"; }

pgbin=/usr/lib/postgresql/15/bin
[ -x "$pgbin/pg_dump" ] || pgbin=$(dirname "$(command -v pg_dump)")

# settings_from FILE: the NAME=value lines of FILE for the settings above that are not set yet.
# The program's file may still hold TALLYWISE_DB_PASS (an earlier release's layout): that is the
# runtime role's password, never the owner's, so it is not taken.
settings_from() {
  local file=$1 line name value
  [ -r "$file" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      TALLYWISE_DB_HOST=*|TALLYWISE_DB_USER=*|TALLYWISE_DB_NAME=*) ;;
      TALLYWISE_DB_SSLMODE=*|TALLYWISE_DB_SSLROOTCERT=*) ;;
      TALLYWISE_BACKUP_AGE_RECIPIENTS=*) ;;
      *) continue ;;
    esac
    name=${line%%=*}
    value=${line#*=}
    [ -n "${!name+set}" ] || printf -v "$name" '%s' "$value"
  done <"$file"
}

load_env_files() {
  settings_from "${TALLYWISE_OWNER_ENV_FILE:-/etc/tallywise/owner.env}"
  settings_from "${TALLYWISE_ENV_FILE:-/etc/tallywise/tallywise.env}"
}

# The owner's password: the variable, else the credential, else root's file. One trailing
# newline is dropped, as the program does with its own.
db_password() {
  if [ -n "${TALLYWISE_DB_PASS+set}" ]; then
    printf '%s' "$TALLYWISE_DB_PASS"
    return
  fi
  local file=${TALLYWISE_DB_PASS_FILE:-/etc/tallywise/owner-db-pass}
  [ -z "${CREDENTIALS_DIRECTORY:-}" ] || file=$CREDENTIALS_DIRECTORY/owner-db-pass
  [ -r "$file" ] || die "no password of the owner role: TALLYWISE_DB_PASS is not set and $file is not readable"
  local value
  value=$(cat "$file"; echo x)  # the x keeps trailing newlines from $(...)
  value=${value%x}
  printf '%s' "${value%$'\n'}"
}

# Sets host, port, user, dbname, PGPASSFILE and libpq's TLS settings from the settings; the
# program's rules: an empty address means port 5432 on this machine, an empty name means
# "tallywise", no TLS unless asked for.
connection() {
  load_env_files
  local address=${TALLYWISE_DB_HOST:-localhost:5432}
  host=${address%:*}
  port=${address##*:}
  [ "$host" != "$address" ] && [ -n "$port" ] || die "TALLYWISE_DB_HOST must be host:port, not $address"
  host=${host#[}
  host=${host%]}
  user=${TALLYWISE_DB_USER:-}
  dbname=${TALLYWISE_DB_NAME:-tallywise}
  [ -n "$user" ] || die "TALLYWISE_DB_USER is not set"
  local password
  password=$(db_password)

  private=$(mktemp -d)
  trap 'rm -rf "$private"' EXIT
  # In a password file ":" and "\" are escaped with a backslash.
  escape() { local v=${1//\\/\\\\}; printf '%s' "${v//:/\\:}"; }
  (umask 077 && printf '%s:%s:%s:%s:%s\n' "$(escape "$host")" "$port" "$(escape "$dbname")" \
     "$(escape "$user")" "$(escape "$password")" >"$private/pgpass")
  export PGPASSFILE="$private/pgpass"
  unset PGPASSWORD PGSERVICE PGSERVICEFILE PGOPTIONS PGSSLROOTCERT PGSSLCERT PGSSLKEY
  # TLS as the program does it: verify-full checks the certificate's chain against the CA file
  # and its name against the host.
  local sslmode=${TALLYWISE_DB_SSLMODE:-disable}
  case "$sslmode" in
    disable|require) ;;
    verify-full)
      [ -n "${TALLYWISE_DB_SSLROOTCERT:-}" ] || die "TALLYWISE_DB_SSLMODE=verify-full needs TALLYWISE_DB_SSLROOTCERT"
      export PGSSLROOTCERT=$TALLYWISE_DB_SSLROOTCERT ;;
    *) die "TALLYWISE_DB_SSLMODE must be disable, require or verify-full, not $sslmode" ;;
  esac
  export PGSSLMODE=$sslmode
}

psql_value() {
  "$pgbin/psql" -X -q -A -t -v ON_ERROR_STOP=1 --no-password -h "$host" -p "$port" -U "$user" \
    -d "$dbname" -c "$1"
}

# The directory exists, belongs to this user (or root) and is closed to everyone else: dumps
# hold every user's password hash, and a directory someone else controls could hand them over.
# A symbolic link is followed and the directory it leads to checked (the unit's state directory
# is a link into /var/lib/private). Prints the directory's real path.
checked_directory() {
  local dir=$1 owner mode
  (umask 077 && mkdir -p "$dir")
  dir=$(realpath -e "$dir") && [ -d "$dir" ] || die "$1 is not a directory"
  owner=$(stat -c %u "$dir")
  mode=$(stat -c %a "$dir")
  [ "$owner" = "$(id -u)" ] || [ "$owner" = 0 ] ||
    die "$dir belongs to user $owner, not to $(id -un) or root"
  (( (8#$mode & 8#077) == 0 )) || die "$dir has mode $mode: group and others must have no access (chmod 700)"
  printf '%s\n' "$dir"
}

cmd_dump() {
  [ $# -eq 0 ] || usage
  connection
  refuse_unless_owner
  local dir=${TALLYWISE_BACKUP_DIR:-/var/lib/tallywise-backup} keep=${TALLYWISE_BACKUP_KEEP_DAYS:-14}
  case "$keep" in ''|*[!0-9]*) die "TALLYWISE_BACKUP_KEEP_DAYS must be a number of days" ;; esac
  dir=$(checked_directory "$dir")
  # One dump at a time in a directory; the lock also makes every partial file found below a
  # leftover of a dump that was killed or lost its machine.
  exec 9>>"$dir/.lock"
  flock -n 9 || die "another dump is running in $dir"
  find "$dir" -maxdepth 1 -type f -name '.tallywise-*.partial' -delete

  local -a recipients=()
  local recipient
  if [ -n "${TALLYWISE_BACKUP_AGE_RECIPIENTS:-}" ]; then
    command -v age >/dev/null || die "TALLYWISE_BACKUP_AGE_RECIPIENTS is set but age is not installed"
    IFS=, read -r -a list <<<"$TALLYWISE_BACKUP_AGE_RECIPIENTS"
    for recipient in "${list[@]}"; do
      [ -z "$recipient" ] || recipients+=(-r "$recipient")
    done
  fi
  local name file partial
  name=tallywise-$(date -u +%Y%m%dT%H%M%SZ).dump
  ((${#recipients[@]} == 0)) || name=$name.age
  file=$dir/$name
  partial=$dir/.$name.partial
  [ ! -e "$file" ] || die "$file exists already"
  # Written beside its final name and renamed when complete and on disk, so a dump that is
  # there is whole, also after a crash.
  if ((${#recipients[@]} == 0)); then
    (umask 077 && "$pgbin/pg_dump" --format=custom --no-password -h "$host" -p "$port" \
       -U "$user" -d "$dbname" -f "$partial") || { rm -f "$partial"; die "pg_dump failed"; }
  else
    (umask 077 && set -o pipefail && "$pgbin/pg_dump" --format=custom --no-password -h "$host" \
       -p "$port" -U "$user" -d "$dbname" | age "${recipients[@]}" -o "$partial") ||
      { rm -f "$partial"; die "pg_dump or age failed"; }
  fi
  sync "$partial"
  mv "$partial" "$file"
  # The rename itself is on disk only once the directory is.
  sync "$dir"
  # Only after a good dump: a failing database never costs the old ones.
  find "$dir" -maxdepth 1 -type f \( -name 'tallywise-*.dump' -o -name 'tallywise-*.dump.age' \) \
    -mmin +$((keep * 24 * 60)) -delete
  echo "$file"
}

# A restore under a running program would mix its writes with the dump's rows, and its pooled
# connections would wait on the restore's locks: refused while the unit is active, or while
# anyone else holds a session on the database.
refuse_while_in_use() {
  if [ -d /run/systemd/system ] && systemctl is-active --quiet tallywise.service; then
    die "tallywise.service is running: systemctl stop tallywise first"
  fi
  local others
  # Clients only: an autovacuum worker in the database is no reason to refuse. The owner is no
  # superuser, so it sees the kind of another role's session as NULL; a session that has a
  # user is a client all the same (autovacuum workers have none).
  others=$(psql_value "SELECT count(*) FROM pg_stat_activity
                       WHERE datname = current_database() AND pid <> pg_backend_pid()
                         AND (backend_type = 'client backend'
                              OR (backend_type IS NULL AND usesysid IS NOT NULL))") ||
    die "cannot reach the database $dbname on $host:$port"
  [ "$others" = 0 ] ||
    die "$others other sessions are connected to $dbname (is tallywise running?): stop them first"
}

# Only the database's owner can read every table for a dump, and drop and make the tables again
# and grant the runtime role its rights for a restore; another role fails halfway, obscurely.
refuse_unless_owner() {
  local owner
  owner=$(psql_value "SELECT pg_get_userbyid(datdba) FROM pg_database
                      WHERE datname = current_database()") ||
    die "cannot reach the database $dbname on $host:$port"
  [ "$owner" = "$user" ] ||
    die "$user is not the owner of $dbname ($owner is): dumps and restores log in as the owner (owner.env, owner-db-pass)"
}

cmd_restore() {
  [ $# -eq 1 ] || usage
  local file=$1
  [ -r "$file" ] || die "cannot read $file"
  connection
  refuse_unless_owner
  refuse_while_in_use
  # --clean --if-exists: the tables of the dump are dropped first where they exist, so the same
  # command restores into a fresh empty database and over the damaged one. --no-owner: the
  # objects belong to the role that restores, the database's owner. The dump's grants are
  # restored, so the runtime role keeps its row rights (and nothing more).
  local -a restore=("$pgbin/pg_restore" --clean --if-exists --no-owner
                    --single-transaction --exit-on-error --no-password -h "$host" -p "$port"
                    -U "$user" -d "$dbname")
  case "$file" in
    *.age)
      local identity=${TALLYWISE_BACKUP_AGE_IDENTITY:-}
      [ -n "$identity" ] && [ -r "$identity" ] ||
        die "$file is encrypted: set TALLYWISE_BACKUP_AGE_IDENTITY to the identity file that decrypts it"
      # Decrypted whole into a private file first: age authenticates the data as it goes, and a
      # damaged or foreign file then fails before anything reaches the database.
      (umask 077 && age -d -i "$identity" -o "$private/dump" "$file") ||
        die "age could not decrypt $file"
      "${restore[@]}" "$private/dump"
      ;;
    *) "${restore[@]}" "$file" ;;
  esac
  # A dump holds the tables' grants, not the database's own: a database made again has given
  # TEMPORARY back to everyone, which the schema takes away (only the owner creates objects).
  psql_value "DO \$\$ BEGIN
                EXECUTE format('REVOKE TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
              END \$\$" >/dev/null || die "the restore is done, but TEMPORARY on $dbname could not be revoked from PUBLIC"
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
