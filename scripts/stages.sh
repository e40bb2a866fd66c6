#!/usr/bin/env bash
# make test's driver: runs each make target named in order, prints how long
# each took as it ends, and a table of all of them at the end (also when one
# fails, which ends the run with that stage's status).
set -uo pipefail
names=() secs=()
summary() {
    echo
    echo "== make test stages =="
    local i total=0
    for i in "${!names[@]}"; do
        printf '%-14s %5d s\n' "${names[i]}" "${secs[i]}"
        total=$((total + secs[i]))
    done
    printf '%-14s %5d s\n' total "$total"
}
for stage in "$@"; do
    start=$(date +%s)
    make --no-print-directory "$stage"
    status=$?
    names+=("$stage") secs+=($(($(date +%s) - start)))
    echo "== stage $stage: ${secs[-1]} s (status $status)"
    if [ $status -ne 0 ]; then
        summary
        exit $status
    fi
done
summary
