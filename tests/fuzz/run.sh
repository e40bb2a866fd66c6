#!/usr/bin/env bash
# make fuzz: runs every fuzz target of the fuzz tree for FUZZ_SECONDS seconds
# each (default 60), one after the other, starting from its seed corpus
# tests/fuzz/NAME/ and the inputs that once failed, tests/fuzz/regressions/NAME/.
# New inputs go to the scratch corpus build-fuzz/scratch/NAME/corpus/ (kept
# for the next run, never in the repository); a failing input is written to
# build-fuzz/scratch/NAME/ and its path reported. Exit status 1 when any
# target failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-60}
case $secs in '' | *[!0-9]*) echo "FUZZ_SECONDS must be a whole number of seconds, not '$secs'" >&2; exit 2 ;; esac
[ -f "$build/fuzz_targets.txt" ] || { echo "no fuzz tree in $build: run make build-fuzz" >&2; exit 2; }

failed=0
summary=()
while read -r t; do
    [ -n "$t" ] || continue
    dir=$build/scratch/$t
    mkdir -p "$dir/corpus"
    log=$dir/last.log
    seeds=("$root/tests/fuzz/$t")
    [ -d "$root/tests/fuzz/regressions/$t" ] && seeds+=("$root/tests/fuzz/regressions/$t")
    echo "== $t: ${secs} s (log $log)"
    # -timeout: an input that takes seconds is a hang, and reported as one
    "$build/bin/fuzz_$t" -max_total_time="$secs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$dir/" "$dir/corpus" "${seeds[@]}" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    if [ $status -eq 0 ]; then
        summary+=("$(printf '%-20s ok      %10s inputs  %8s exec/s' "$t" "${runs:-?}" "${rate:-?}")")
    else
        failed=1
        artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
        summary+=("$(printf '%-20s FAILED  %10s inputs  %8s exec/s  input: %s' "$t" "${runs:-?}" "${rate:-?}" "${artifact:-none written}")")
        grep -v -e '^#[0-9]' -e '^INFO:' "$log" | tail -40 >&2
        echo "$t failed: the input is ${artifact:-not written}; replay it with $build/bin/fuzz_$t FILE," >&2
        echo "then copy it to tests/fuzz/regressions/$t/ beside the fix" >&2
    fi
done <"$build/fuzz_targets.txt"

printf '%s\n' "${summary[@]}"
exit $failed
