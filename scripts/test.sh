#!/usr/bin/env bash
# Builds everything and runs every test; fails when any test fails, and its
# last line then names the phase and the tests that failed.
#   1. the test suite on the normal build, with the tests that boot a Debian
#      guest under QEMU (label vm; ctest -L vm runs them alone);
#   2. the same suite on a build with AddressSanitizer, UndefinedBehaviorSanitizer
#      and LeakSanitizer, where any report fails the run;
#   3. the fuzz targets (the time parser, the calendar reader), each for a
#      bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
phase="setup (packages, configure, build)"
failed=""
corpus=""
finish() {
  local status=$?
  [ -z "$corpus" ] || rm -rf "$corpus"
  if ((status)); then
    echo "test.sh: FAILED in $phase${failed:+: $failed}" >&2
  else
    echo "test.sh: passed: tests, sanitizers, fuzzing"
  fi
}
trap finish EXIT

# The tests ctest ran in build tree $1 and saw fail, on one line.
failed_tests() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && cut -d: -f2- "$log" | paste -sd, - | sed 's/,/, /g'
}

run_tests() {
  rm -f "$1/Testing/Temporary/LastTestsFailed.log"
  ctest --test-dir "$1" --output-on-failure -j"$jobs" || {
    failed=$(failed_tests "$1" || true)
    failed=${failed:-ctest itself}
    return 1
  }
}

bash scripts/setup.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "== not root: tests that need root are skipped, each with its reason; ctest lists them"
fi

# What the power-cut test tried, from its output.
power_cuts() {
  grep -h "^power cuts:" "$1/Testing/Temporary/LastTest.log" || true
}

phase=tests
echo "== tests"
run_tests build
power_cuts build

phase=sanitizers
echo "== tests under AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer"
failed="the build"
cmake -S . -B build-sanitize -DMORROW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j"$jobs"
failed=""
# The build sets the sanitizers' options for its tests.
run_tests build-sanitize
power_cuts build-sanitize

phase=fuzzing
echo "== fuzzing the time parser and the calendar reader"
failed="the build"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORROW_FUZZ=ON -DMORROW_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target time_parser_fuzzer calendar_fuzzer -j"$jobs"
corpus=$(mktemp -d)
mkdir "$corpus/time" "$corpus/calendar"
cp tests/fuzz/corpus/* "$corpus/time"/
cp tests/fuzz/calendar_corpus/* "$corpus/calendar"/
failed=time_parser_fuzzer
(cd build-fuzz && ./tests/fuzz/time_parser_fuzzer -max_total_time="${MORROW_FUZZ_SECONDS:-60}" \
  -max_len=128 -print_final_stats=1 "$corpus/time")
echo "fuzzing the time parser: no crash, no undefined behaviour, no difference from the second reading"
failed=calendar_fuzzer
(cd build-fuzz && ./tests/fuzz/calendar_fuzzer -max_total_time="${MORROW_FUZZ_SECONDS:-60}" \
  -max_len=128 -print_final_stats=1 "$corpus/calendar")
echo "fuzzing the calendar reader: no crash, no undefined behaviour, every normalized form reads back"
failed=""
