#!/usr/bin/env bash
# Installs the Debian packages that are missing (when run as root), then
# configures and builds into build/.
#   usage: setup.sh [programs]
# With no operand: everything building, testing and benchmarking needs, and
# the whole build with its tests. With `programs`: only what building
# needs, and only the programs (a tree configured here for the first time
# is configured without its tests; one configured with them keeps them).
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}
case $scope in
  all | programs) ;;
  *)
    echo "usage: setup.sh [programs]" >&2
    exit 2
    ;;
esac

# Building: the compiler and libraries, scdoc for the manual pages,
# debhelper's snippets for the package's maintainer scripts.
build_packages=(cmake make g++ pkg-config libsqlite3-dev nlohmann-json3-dev libcctz-dev libsystemd-dev
                scdoc debhelper)
# Testing: GoogleTest, libfaketime, setpriv, time zones, the fuzzer's
# clang, bash completion, the iCalendar parser, a mock logind, lintian and
# dpkg for the package, man for the pages, strace to slow a commit down,
# sqlite3 to read a store as it is; QEMU and debootstrap for the tests on
# a Debian guest. Benchmarks: hyperfine, Google Benchmark, at, time.
test_packages=(libgtest-dev faketime libfaketime tzdata util-linux clang libclang-rt-14-dev
               bash-completion python3-icalendar python3-dbusmock dpkg-dev lintian man-db jq systemd strace
               sqlite3 qemu-system-x86 qemu-utils debootstrap e2fsprogs
               hyperfine libbenchmark-dev at time)
packages=("${build_packages[@]}")
# What building needs is what it depends on; the tests keep every tool's
# recommended companions, as they have always been run with them.
apt_options=(--no-install-recommends)
if [ "$scope" = all ]; then
  packages+=("${test_packages[@]}")
  apt_options=()
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: run this as root, or first: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${apt_options[@]}" "${missing[@]}" >/dev/null
fi

if [ "$scope" = programs ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build build -j"$(nproc)" --target morrowset morrowclear morrowlist morrowrepeat morrowd
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
  cmake --build build -j"$(nproc)"
fi
