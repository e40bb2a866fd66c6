#!/usr/bin/env bash
# The Debian packages, into build-package/: wavepath (the PC's programs, this
# machine's architecture) and wavepath-board (the board's programs, armhf),
# each from a tree of its own (presets package and package-armhf), compiled
# and linked with the flags Debian builds its own packages with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# every hardening feature, bindnow included
export DEB_BUILD_MAINT_OPTIONS=hardening=+all

# build PRESET DEB_ARCH: configure (the flags count when the tree is new),
# build, and let cpack write the package.
build() {
    local preset=$1 arch=$2
    local dir=build-package/${preset#package-}
    [ "$preset" = package ] && dir=build-package/native
    flags() { DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1"; }
    CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS="$(flags LDFLAGS)" cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    (cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
}

build package "$(dpkg --print-architecture)"
build package-armhf armhf
version=$(sed -n 's/^project(wavepath VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for deb in build-package/wavepath_"$version"_*.deb build-package/wavepath-board_"$version"_armhf.deb; do
    echo "package: $deb ($(stat -c %s "$deb") bytes)"
done
