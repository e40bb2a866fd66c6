#!/usr/bin/env bash
# configure.sh PRESET [cmake options]: configures a tree with Debian's build
# flags for its target (hardening included), so that the tests' trees, make
# install's and the packages' compile every file with the same flags and the
# compiler cache serves one tree from another. The flags count when a tree is
# new; the sanitizer and fuzz trees set their own.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
shift
case $preset in
asan | fuzz) exec cmake --preset "$preset" "$@" ;;
armhf | package-armhf) arch=armhf ;;
*) arch=$(dpkg --print-architecture 2>/dev/null || echo "") ;;
esac
if command -v dpkg-buildflags >/dev/null && [ -n "$arch" ]; then
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    flags() { DEB_HOST_ARCH=$arch dpkg-buildflags --get "$1"; }
    CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" LDFLAGS="$(flags LDFLAGS)" exec cmake --preset "$preset" "$@"
fi
exec cmake --preset "$preset" "$@"
