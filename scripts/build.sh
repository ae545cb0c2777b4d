#!/usr/bin/env bash
# build.sh [release|asan]: configures and builds into build/<kind>.
#   release  -O2, what runs and what the benchmarks measure
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, what the tests run
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYWISE_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind"
