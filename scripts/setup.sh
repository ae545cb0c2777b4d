#!/usr/bin/env bash
# Installs every Debian package the build, the server, the tests and the benchmarks need, then the
# npm packages of the static tree. Idempotent: when everything is present it only checks and exits.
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
  apache2-utils wrk nginx-light openssl curl linux-perf time procps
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

# Browser libraries of the static tree, pinned by web/package-lock.json.
if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
