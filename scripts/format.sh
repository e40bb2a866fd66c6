#!/usr/bin/env bash
# The C++ sources in the style of .clang-format.
#   format.sh          rewrites every file that is not in that style
#   format.sh --check  only names them, and fails when there is any
# One clang-format release for everybody: another one may lay out the same
# code differently.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cf=clang-format-19
command -v "$cf" >/dev/null || { echo "format: $cf is missing (make deps installs it)" >&2; exit 1; }
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = --check ]; then
    bad=()
    for f in "${files[@]}"; do
        "$cf" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done
    if [ ${#bad[@]} -ne 0 ]; then
        echo "format: not in the style of .clang-format (make format rewrites them):" >&2
        printf '  %s\n' "${bad[@]}" >&2
        exit 1
    fi
    echo "format: ${#files[@]} files in style"
else
    "$cf" -i "${files[@]}"
fi
