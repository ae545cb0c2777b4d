#!/usr/bin/env bash
# install.sh: the server's own install step (scripts/setup.sh is the developers', with the
# tests' browsers, compilers and cluster software).
#
#   install.sh packages       Installs the Debian packages that building and running need, and
#                             nothing else; only those missing. Stops, disables and removes
#                             nothing: Debian's PostgreSQL and nginx start as their packages
#                             make them.
#   install.sh build          Fetches the pinned browser files (npm ci) and builds the release
#                             binary, build/release/cmd/tallywise/tallywise.
#   install.sh files          Installs the binary, the units, backup.sh and the operator page:
#                             /usr/local/bin/tallywise, /etc/systemd/system/tallywise*.service
#                             and .timer, /usr/local/lib/tallywise/backup.sh,
#                             /usr/local/share/doc/tallywise/README.md. Run it again after each
#                             build: it replaces what changed, then "systemctl daemon-reload".
#   install.sh site NAME      Installs the nginx site as /etc/nginx/sites-available/tallywise
#                             for the public host name NAME (enabling it is the page's step).
#
# Settings from the environment: DESTDIR (a directory standing in for /, default none) and
# TALLYWISE_BIN (the binary to install, default the release build's).
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "install: $*" >&2; exit 1; }

# What the build needs (the compiler, CMake, the libraries' headers; GoogleTest because the
# build has its unit tests) and what the server runs: PostgreSQL, nginx, openssl for the key and
# certificates, curl for the checks, age for encrypted backups.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcrypt-dev libfmt-dev
  googletest libgtest-dev libgmock-dev
  postgresql-15 postgresql-client-15
  nginx-light openssl curl age
)

cmd_packages() {
  # Node.js with npm only fetches the browser files; a machine may bring its own.
  command -v npm >/dev/null || packages+=(nodejs npm)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  ((${#missing[@]})) || { echo "install: every package is installed"; return; }
  [ "$(id -u)" -eq 0 ] || die "run as root to install ${missing[*]}"
  echo "install: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

cmd_build() {
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
  bash scripts/build.sh release
}

cmd_files() {
  local root=${DESTDIR:-} bin=${TALLYWISE_BIN:-build/release/cmd/tallywise/tallywise}
  [ -x "$bin" ] || die "no binary at $bin: run install.sh build first"
  # install(1) writes a new file and renames it over the old one: a running program keeps its
  # binary until it is restarted.
  install -D -m 0755 "$bin" "$root/usr/local/bin/tallywise"
  install -D -m 0755 deploy/backup.sh "$root/usr/local/lib/tallywise/backup.sh"
  install -d -m 0755 "$root/etc/systemd/system"
  install -m 0644 deploy/tallywise.service deploy/tallywise-backup.service \
    deploy/tallywise-backup.timer deploy/tallywise-backup-alert@.service "$root/etc/systemd/system/"
  install -D -m 0644 deploy/README.md "$root/usr/local/share/doc/tallywise/README.md"
  echo "install: files installed; now systemctl daemon-reload"
}

cmd_site() {
  [ $# -eq 1 ] && [[ $1 =~ ^[A-Za-z0-9.-]+$ ]] || die "usage: install.sh site HOST-NAME"
  local root=${DESTDIR:-}
  install -d -m 0755 "$root/etc/nginx/sites-available"
  sed "s/tallywise\.example\.org/$1/g" deploy/nginx/tallywise.conf >"$root/etc/nginx/sites-available/.tallywise.new"
  chmod 0644 "$root/etc/nginx/sites-available/.tallywise.new"
  mv "$root/etc/nginx/sites-available/.tallywise.new" "$root/etc/nginx/sites-available/tallywise"
  echo "install: site installed for $1; now nginx -t && systemctl reload nginx"
}

[ $# -ge 1 ] || die "usage: install.sh packages | build | files | site HOST-NAME"
command=$1
shift
case "$command" in
  packages) cmd_packages "$@" ;;
  build) cmd_build "$@" ;;
  files) cmd_files "$@" ;;
  site) cmd_site "$@" ;;
  *) die "usage: install.sh packages | build | files | site HOST-NAME" ;;
esac
