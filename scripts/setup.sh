#!/usr/bin/env bash
# Installs every Debian package the build, the server, the tests and the benchmarks need, then the
# npm packages of the static tree. Idempotent: when everything is present it only checks and exits.
# This is the developers' machine: a server installs with deploy/install.sh instead. The
# cluster software here (etcd, HAProxy, Patroni) is only for the tests, which start their own
# processes: it is kept from starting when installed and its services are disabled.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcrypt-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15
  python3 python3-pytest python3-requests python3-psycopg python3-bcrypt python3-jwt
  python3-selenium chromium chromium-driver
  apache2-utils wrk nginx-light openssl curl linux-perf time procps strace age
  systemd libnss3-tools
  imagemagick
  patroni etcd-server etcd-client haproxy python3-psycopg2 python3-etcd nftables
  clang-19 libclang-rt-19-dev llvm-19
)
# The machine may bring its own Node.js with npm; Debian's nodejs and npm only where it does not.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # invoke-rc.d asks policy-rc.d before a package starts its service: 101 refuses the test-only
  # ones (a policy the machine already has is left alone).
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    "${sudo_cmd[@]}" tee "$policy" >/dev/null <<'POLICY'
#!/bin/sh
# Written by Tallywise's scripts/setup.sh for the length of one install, then removed.
case "$1" in etcd|haproxy|patroni) exit 101 ;; esac
exit 0
POLICY
    "${sudo_cmd[@]}" chmod 0755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The Debian package starts a default cluster on 5432; the project runs its own clusters.
  if command -v pg_lsclusters >/dev/null; then
    "${sudo_cmd[@]}" pg_ctlcluster 15 main stop 2>/dev/null || true
  fi
  # Likewise etcd and HAProxy with their packaged settings: deploy/cluster starts its own.
  for service in etcd haproxy; do
    [ -x "/etc/init.d/$service" ] && "${sudo_cmd[@]}" "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  done
fi

# The test-only services stay off after a reboot too (etcd would listen on 127.0.0.1:2379
# without authentication): disabled for systemd (which works without systemd running) and for
# the init scripts. Checked on every run, so a machine set up before this is mended as well.
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
for service in etcd haproxy patroni; do
  if [ -e "/lib/systemd/system/$service.service" ] && command -v systemctl >/dev/null &&
     systemctl is-enabled --quiet "$service.service" 2>/dev/null; then
    "${sudo_cmd[@]}" systemctl disable --quiet "$service.service" 2>/dev/null || true
  fi
  if [ -x "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null &&
     ls /etc/rc[2-5].d/S??"$service" >/dev/null 2>&1; then
    "${sudo_cmd[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
done

# Browser libraries of the static tree, pinned by web/package-lock.json.
if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
