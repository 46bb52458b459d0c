#!/bin/sh
# Builds morrow_<version>_amd64.deb into OUTDIR from the tree this script
# is in: a fresh configuration with /usr as the prefix and Debian's build
# flags (the hardening that lintian checks for), without the tests.
#   usage: build-deb.sh OUTDIR
set -eu
if [ $# -ne 1 ]; then
	echo "usage: build-deb.sh OUTDIR" >&2
	exit 2
fi
# Debian's full hardening, bindnow and PIE included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
rm -f "$out"/morrow_*.deb
cmake -S "$source" -B "$out/build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
	-DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
	-DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$out/build" -j"${MORROW_JOBS:-2}"
(cd "$out/build" && cpack -G DEB -B "$out" >/dev/null)
ls "$out"/morrow_*.deb
