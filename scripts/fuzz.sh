#!/usr/bin/env bash
# fuzz.sh [SECONDS [TARGET...]]: builds the libFuzzer targets of fuzz/ into build/fuzz (clang,
# ASan + UBSan, coverage on every object of the project) and runs each target for SECONDS
# (default 30) on its seed corpus, all targets at once, each on one core at the lowest
# priority. A crash, a sanitizer report, an input slower than the target's -timeout or one
# that takes more memory than its -rss_limit_mb fails the run; the input is kept in
# build/fuzz/findings/TARGET/. New coverage goes to build/fuzz/corpus/TARGET (a copy of the seeds),
# never into the committed seeds. SECONDS=0 only builds.
#
# The gcc builds (build/release, build/asan) are untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
clang_version=19
cxx=clang++-$clang_version
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx missing (bash scripts/setup.sh)" >&2; exit 2; }

build=build/fuzz
mkdir -p build
# Reports name files and lines.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-$clang_version/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_ASM_COMPILER="clang-$clang_version" \
  -DTALLYWISE_SANITIZE=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -Wno-unknown-warning-option -Wno-deprecated-declarations" \
  -DTALLYWISE_DIRS="base;web;htmltemplate;server;bcrypt;jwt;pgwire;storage;http;fuzz" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" --target fuzz_all
((seconds > 0)) || exit 0

targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(awk '!/^#/ && NF {print $1}' fuzz/targets.txt)

pids=()
for t in "${targets[@]}"; do
  options=$(awk -v t="$t" '$1 == t {$1 = ""; print}' fuzz/targets.txt)
  [ -n "$options" ] || { echo "fuzz: no target $t in fuzz/targets.txt" >&2; exit 2; }
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  cp -n fuzz/corpus/"$t"/* "$build/corpus/$t/" 2>/dev/null || true
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # shellcheck disable=SC2086
  nice -n 19 "$build/fuzz/fuzz_$t" $options "${dict[@]}" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz: $t: $(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$build/$t.log" | tail -1)"
  else
    status=1
    echo "fuzz: $t FAILED; findings in $build/findings/$t/, log $build/$t.log:" >&2
    grep -E 'ERROR|SUMMARY|Test unit written|timeout|rss' "$build/$t.log" | head -20 >&2
  fi
done
exit $status
