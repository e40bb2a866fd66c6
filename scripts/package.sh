#!/usr/bin/env bash
# The Debian packages, into build-package/: wavepath (the PC's programs, this
# machine's architecture) and wavepath-board (the board's programs, armhf),
# each from a tree of its own (presets package and package-armhf), compiled
# and linked with the flags Debian builds its own packages with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# build PRESET: configure with Debian's flags (scripts/configure.sh), build,
# and let cpack write the package.
build() {
    local preset=$1 dir=build-package-${1#package-}
    [ "$1" = package ] && dir=build-package-native
    scripts/configure.sh "$preset" >/dev/null
    cmake --build --preset "$preset"
    (cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
}

build package
build package-armhf
version=$(sed -n 's/^project(wavepath VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for deb in build-package/wavepath_"$version"_*.deb build-package/wavepath-board_"$version"_armhf.deb; do
    echo "package: $deb ($(stat -c %s "$deb") bytes)"
done
