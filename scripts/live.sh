#!/usr/bin/env bash
# The simulated board streaming a sine through wavepump into server, in
# ./live, with waveview showing it, until Ctrl-C; then everything it started
# stops. The recordings stay in ./live.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${WAVEPATH_BIN:-$root/build/bin}
live=${LIVE_DIR:-$root/live}
dec=${LIVE_DEC:-1024} # 122 kS/s: 0.5 MB/s into the folder

mkdir -p "$live"
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
mem=$shm/boardmem-live-$$
logs=$(mktemp -d "${TMPDIR:-/tmp}/live-logs-XXXXXX")

pids=()
cleanup() {
    # the streamer first, so that its stream ends in order; the receiver last
    type stop_all >/dev/null 2>&1 && stop_all
    rm -f "$mem"
    rm -rf "$logs"
}
trap cleanup EXIT
trap 'echo; echo "live: stopped"; exit 0' INT TERM

who=live
. "$root/scripts/run_lib.sh"

# The receiver, on the first free port from 6000 on.
start_receiver "$live" "$logs/server.log"

start_viewer "$live" "$logs/waveview.log"
[ -n "$viewer" ] || exit 1

export BOARD_MEM=$mem
# version 2 of the framed stream: the rate, every loss, and the board's clock
# at each acquisition's start, so a stall's time is measured
export STREAM_FORMAT=framed2
"$bin/boardsim" --mem "$mem" --dec "$dec" --pattern sine >"$logs/boardsim.log" 2>&1 &
pids+=($!)
wait_for_line "$logs/boardsim.log" "boardsim: ready" 10
"$bin/wavepump" 127.0.0.1 "$port" 4096 2>"$logs/wavepump.log" &
pids+=($!)

echo "live: streaming a sine (decimation $dec) into $live"
echo "viewer: $viewer"
echo "live: Ctrl-C stops"
while :; do
    for p in "${pids[@]}"; do
        if ! kill -0 "$p" 2>/dev/null; then
            sleep 1 # a Ctrl-C that ended it too is handled here, by the trap
            echo "live: a program ended by itself; its logs:" >&2
            tail -n 5 "$logs"/*.log >&2
            exit 1
        fi
    done
    sleep 0.5
done
