#!/usr/bin/env bash
# The whole data path on the simulated board, in ./demo: a receiver, the
# simulated board streaming a sine through wavepump, three captures with
# shotgrab, pictures of both, and a proof run with the counter pattern.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${WAVEPATH_BIN:-$root/build/bin}
demo=${DEMO_DIR:-$root/demo}
dec=256 # 488 kS/s

rm -rf "$demo"
mkdir -p "$demo/streams"
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
mem=$shm/boardmem-demo-$$

pids=()
cleanup() {
    type stop_all >/dev/null 2>&1 && stop_all
    rm -f "$mem"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

who=demo
. "$root/scripts/run_lib.sh"

# The receiver, on the first free port from 6000 on.
start_receiver "$demo/streams" "$demo/server.log"
export BOARD_MEM=$mem

# The live view of the streams while the demo runs.
start_viewer "$demo/streams" "$demo/waveview.log"

board() { # boardsim options...; leaves its pid in $sim
    "$bin/boardsim" --mem "$mem" "$@" >"$demo/boardsim.now" 2>&1 &
    sim=$!
    pids+=("$sim")
    wait_for_line "$demo/boardsim.now" "boardsim: ready" 10
}
stop_board() { # the reports of all three boards add up in boardsim.log
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    cat "$demo/boardsim.now" >>"$demo/boardsim.log"
    rm -f "$demo/boardsim.now"
}
newest_stream() { ls -t "$demo"/streams/*.bin | head -n 1; }
described() { # NAME.bin: the rate, start and losses its sidecar records
    python3 - "$1" <<'PY'
import json, sys
m = json.load(open(sys.argv[1][:-4] + ".sigmf-meta"))
g, a = m["global"], m["annotations"]
lost = sum(x["wavepath:lost"] for x in a)
bound = "" if all(x["wavepath:exact"] for x in a) else "at least "
print(f"  {g.get('core:sample_rate', 'unknown')} samples/s from {m['captures'][0]['core:datetime']}, "
      f"{len(a)} losses ({bound}{lost} samples), {len(m['captures'])} segments")
for x in a[:5]:
    print(f"  loss at sample {x['core:sample_start']}: {x.get('core:comment', '')}")
PY
}
# Framed streams carry the rate and every loss to the receiver's sidecar;
# version 2 also the board's clock at each acquisition's start, so that the
# time a stall took is measured, not only bounded.
export STREAM_FORMAT=framed2

[ -n "$viewer" ] && echo "viewer: $viewer (the streams as they are written, while the demo runs)"
echo "== streaming a sine for 3 s (decimation $dec), the writer stalled for 0.5 s at 1.5 s =="
board --dec $dec --pattern sine --stop-after 3 --fault stall@1.5:0.5
"$bin/wavepump" 127.0.0.1 $port 4096 2>"$demo/wavepump.log"
stop_board
sleep 0.3
stream=$(newest_stream)
cp "$stream" "$demo/stream.bin"
grep -E '^\[' "$demo/wavepump.log" | sed 's/^/  wavepump: /'

echo "== three captures with shotgrab =="
board --dec $dec --pattern sine --stream-cmd 0
SHOTGRAB_META="$demo/captures.sigmf-meta" "$bin/shotgrab" --NumDat=4000 --TrgDelay=4000 --Count=3 >"$demo/captures.bin"
stop_board
echo "  $(stat -c %s "$demo/captures.bin") bytes: 3 records of 4000 samples (4 x 4000 + 12 bytes each)"

echo "== proof run: counter pattern, 1 s =="
board --dec 128 --pattern counter --stop-after 1
"$bin/wavepump" 127.0.0.1 $port 4096 2>"$demo/wavepump-counter.log"
stop_board
sleep 0.3
proof=$(newest_stream)
cp "$proof" "$demo/counter.bin"

"$bin/wavetool" plot --dec $dec --from 0 --to 20000 --out "$demo/stream.svg" "$demo/stream.bin"
# the description beside the records says how they were taken: no --numdat
"$bin/wavetool" plot --records 3 --out "$demo/capture.svg" "$demo/captures.bin"

echo
echo "== summary =="
echo "stream file:  $demo/stream.bin ($(stat -c %s "$demo/stream.bin") bytes), recorded as $stream"
described "$stream"
"$bin/wavetool" info --dec $dec "$demo/stream.bin" | sed 's/^/  /'
echo "  $(tail -n 1 "$demo/wavepump.log")"
echo "captures:     $demo/captures.bin"
"$bin/wavetool" info "$demo/captures.bin" | grep -E '^(records|record [0-9]+:)' | sed 's/^/  /'
echo "proof run:    $demo/counter.bin, recorded as $proof"
described "$proof"
echo "  $(tail -n 1 "$demo/wavepump-counter.log")"
echo "  $(tail -n 1 "$demo/boardsim.log")"
"$bin/wavetool" check "$demo/counter.bin" | sed 's/^/  check: /'
echo
echo "pictures: $demo/stream.svg and $demo/capture.svg (open them in a browser)"
