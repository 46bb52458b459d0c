#!/usr/bin/env bash
# Installs the Debian packages that building and testing need (when run as
# root), then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

# Building: the compiler and libraries, scdoc for the manual pages,
# debhelper's snippets for the package's maintainer scripts. Testing: the
# rest (libfaketime, setpriv, time zones, the fuzzer's clang, bash
# completion, the iCalendar parser, lintian and dpkg for the package, man
# for the pages, strace to slow a commit down; QEMU and debootstrap for
# the tests on a Debian guest). Benchmarks: hyperfine, Google Benchmark,
# at, sqlite3, time.
packages=(cmake make g++ pkg-config libsqlite3-dev nlohmann-json3-dev libcctz-dev libsystemd-dev python3-dbusmock
          scdoc debhelper dpkg-dev
          libgtest-dev faketime libfaketime tzdata util-linux clang libclang-rt-14-dev
          bash-completion python3-icalendar lintian man-db jq systemd strace
          qemu-system-x86 qemu-utils debootstrap e2fsprogs
          hyperfine libbenchmark-dev at sqlite3 time)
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
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
