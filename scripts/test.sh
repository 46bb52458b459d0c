#!/usr/bin/env bash
# Builds everything and runs every test; fails when any test fails.
#   1. the test suite on the normal build, with the tests that boot a Debian
#      guest under QEMU (label vm; ctest -L vm runs them alone);
#   2. the same suite on a build with AddressSanitizer, UndefinedBehaviorSanitizer
#      and LeakSanitizer, where any report fails the run;
#   3. the fuzz targets (the time parser, the calendar reader), each for a
#      bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

if [ "$(id -u)" -ne 0 ]; then
  echo "== not root: tests that need root are skipped, each with its reason; ctest lists them"
fi

# What the power-cut test tried, from its output.
power_cuts() {
  grep -h "^power cuts:" "$1/Testing/Temporary/LastTest.log" || true
}

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"
power_cuts build

echo "== tests under AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer"
cmake -S . -B build-sanitize -DMORROW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-sanitize -j"$jobs"
# The build sets the sanitizers' options for its tests.
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
power_cuts build-sanitize

echo "== fuzzing the time parser and the calendar reader"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DMORROW_FUZZ=ON -DMORROW_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target time_parser_fuzzer calendar_fuzzer -j"$jobs"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
mkdir "$corpus/time" "$corpus/calendar"
cp tests/fuzz/corpus/* "$corpus/time"/
cp tests/fuzz/calendar_corpus/* "$corpus/calendar"/
(cd build-fuzz && ./tests/fuzz/time_parser_fuzzer -max_total_time="${MORROW_FUZZ_SECONDS:-60}" \
  -max_len=128 -print_final_stats=1 "$corpus/time")
echo "fuzzing the time parser: no crash, no undefined behaviour, no difference from the second reading"
(cd build-fuzz && ./tests/fuzz/calendar_fuzzer -max_total_time="${MORROW_FUZZ_SECONDS:-60}" \
  -max_len=128 -print_final_stats=1 "$corpus/calendar")
echo "fuzzing the calendar reader: no crash, no undefined behaviour, every normalized form reads back"
