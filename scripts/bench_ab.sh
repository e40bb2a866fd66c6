#!/usr/bin/env bash
# Old against new in one run: builds REV (a commit, tag or branch) beside this
# tree, then measures both builds with their runs interleaved (bench/ab.py).
#   scripts/bench_ab.sh REV [bench/ab.py options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:?usage: scripts/bench_ab.sh REV [options]}
shift
old=$(mktemp -d /tmp/wavepath-old-XXXXXX)
cleanup() { git -C "$root" worktree remove --force "$old/src" 2>/dev/null || true; rm -rf "$old"; }
trap cleanup EXIT
git -C "$root" worktree add --detach -q "$old/src" "$rev"
targets="server wavepump boardsim waveview blast grow"
cmake -S "$old/src" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_BENCH=ON \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$old/build" -j2 --target $targets >/dev/null
cmake --build "$root/build" -j2 --target $targets insn_count >/dev/null
# both board builds' wavepump, counted under qemu-arm, when the cross compiler is here
armhf=()
if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null; then
    for tree in "$old/src" "$root"; do
        (cd "$tree" && { [ -f build-armhf/build.ninja ] || cmake --preset armhf >/dev/null; } &&
            cmake --build build-armhf -j2 --target wavepump >/dev/null)
    done
    armhf=(--old-armhf "$old/src/build-armhf/bin" --new-armhf "$root/build-armhf/bin")
fi
python3 "$root/bench/ab.py" "$old/build/bin" "$root/build/bin" "${armhf[@]}" "$@"
