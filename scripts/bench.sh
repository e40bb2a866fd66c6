#!/usr/bin/env bash
# Benchmarks: each figure beside a baseline measured in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/bin
work=$(mktemp -d /dev/shm/wavepath-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

echo "== instructions counted, not time: wavepump per sample sent (3,000,000 samples from boardsim at decimation 256), server's child per stored byte (64 MiB) =="
# The board build too, counted under qemu-arm, when the cross compiler is here.
armhf=()
if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null; then
    (cd "$root" && { [ -f build-armhf/build.ninja ] || cmake --preset armhf >/dev/null; } &&
        cmake --build build-armhf --target wavepump >/dev/null) && armhf=(--armhf "$root/build-armhf/bin")
fi
python3 "$root/bench/counts.py" "$bin" "${armhf[@]}"

echo
echo "== micro-benchmarks (sign extension and the min/max summary against memcpy of the same 1 MiB; check in memory) =="
"$bin/bench_micro" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/micro.json" --benchmark_out_format=json | grep -E '_(median)|^BM' || true
python3 - "$work/micro.json" <<'PY'
import json, sys
b = {x["name"]: x for x in json.load(open(sys.argv[1]))["benchmarks"] if x.get("aggregate_name") == "median"}
mc = b["BM_memcpy_median"]["bytes_per_second"]
for k in ("BM_sign_extend/0_median", "BM_sign_extend/1_median", "BM_minmax_median"):
    print(f"{k}: {b[k]['bytes_per_second']/1e9:.2f} GB/s = {b[k]['bytes_per_second']/mc:.2f} x memcpy ({mc/1e9:.2f} GB/s)")
print(f"BM_check_median: {b['BM_check_median']['bytes_per_second']/1e9:.2f} GB/s")
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# a receiver writing into $work/DIR on a free port, left in the named variable
receiver() { # DIR VAR
    mkdir -p "$work/$1"
    local p
    p=$(free_port)
    (cd "$work/$1" && SERVER_PORT=$p exec "$bin/server" >/dev/null) & pids+=($!)
    printf -v "$2" '%s' "$p"
}

echo
echo "== ingest over loopback: 1 GiB, server against a receive-and-write baseline, and server without its min/max file (3 runs each) =="
receiver srv port_s
SERVER_MINMAX=0 receiver srv0 port_0
mkdir -p "$work/base"
port_b=$(free_port)
(cd "$work/base" && exec "$bin/baseline_rx" "$port_b") & pids+=($!)
sleep 0.3
GiB=$((1 << 30))
for i in 1 2 3; do
    "$bin/blast" "$port_s" $GiB | awk '{print $1}' >>"$work/t_server"
    rm -f "$work"/srv/*
    "$bin/blast" "$port_0" $GiB | awk '{print $1}' >>"$work/t_server0"
    rm -f "$work"/srv0/*
    "$bin/blast" "$port_b" $GiB | awk '{print $1}' >>"$work/t_base"
    rm -f "$work"/base/*.bin
done
ts=$(median <"$work/t_server"); t0=$(median <"$work/t_server0"); tb=$(median <"$work/t_base")
python3 -c "s=$ts; z=$t0; b=$tb; print(f'server {1024/s:.0f} MiB/s, without its min/max file {1024/z:.0f} MiB/s, baseline {1024/b:.0f} MiB/s: server at {100*b/s:.0f}% of the baseline ({100*b/z:.0f}% without the min/max file)')"

echo
echo "== the receiver's ingest with its durability rules on against off: a framed stream of 1 GiB with a loss every 64 KiB, into a folder on the disk of this tree (5 runs each, alternating) =="
mkdir -p "$root/build/bench-durable"
"$bin/durable" "$root/build/bench-durable" $((1 << 30)) 5 | grep -v '^\[+\] File Written'
# 1 GiB fits in the page cache's dirty share: without the rules nothing waits
# for the disk. A receiver that runs for a month writes more than that: 8 GiB
# a run, where both wait for the disk.
echo "-- and 8 GiB a run, past the page cache (3 runs each; some 50 GiB written)"
"$bin/durable" "$root/build/bench-durable" $((8 << 30)) 3 | grep -v '^\[+\] File Written'
rmdir "$root/build/bench-durable" 2>/dev/null || true

echo
echo "== concurrent ingest over loopback: 512 MiB in 1, 16 and 64 streams at once, every file verified (5 runs each) =="
receiver multi port_m
sleep 0.3
total=$((512 << 20))
for n in 1 16 64; do
    each=$((total / n))
    for i in 1 2 3 4 5; do
        "$bin/fanout" "$port_m" $n $each >>"$work/t_multi_$n"
        "$bin/fanout" --verify "$work/multi" $n $each
        rm -f "$work"/multi/*
    done
done
t1=$(median <"$work/t_multi_1")
for n in 1 16 64; do
    tn=$(median <"$work/t_multi_$n")
    python3 -c "n=$n; t=$tn; t1=$t1; print(f'{n:2d} stream{\"s\" if n > 1 else \" \"}: {512/t:.0f} MiB/s in all, {512/t/n:.0f} MiB/s each, {t1/t:.2f} x the one-stream figure')"
done

echo
echo "== from the peer's close to the file written and the connection closed (20 runs) =="
for i in $(seq 20); do "$bin/blast" "$port_s" 65536 | awk '{print $2}'; done | median |
    python3 -c "import sys; print(f'median {float(sys.stdin.read())*1000:.2f} ms')"

echo
echo "== wavetool on a 1 GB counter-pattern stream file in the page cache =="
"$bin/mkstream" 268435456 "$work/big.bin"
for cmd in check info; do
    t=$( { /usr/bin/time -f %e "$bin/wavetool" $cmd "$work/big.bin" >/dev/null; } 2>&1 )
    python3 -c "t=$t; print(f'wavetool $cmd: {t:.2f} s, {1.073741824/max(t,0.01):.2f} GB/s (whole process)')"
done
echo
echo "== wavetool plot of 100 million samples =="
"$bin/mkstream" 100000000 "$work/plot.bin"
t=$( { /usr/bin/time -f %e "$bin/wavetool" plot --out "$work/p.svg" "$work/plot.bin"; } 2>&1 )
echo "wavetool plot: $t s (whole process)"

echo
echo "== wavepump CPU per sample streaming boardsim at decimation 32 (3.9 MS/s), raw against framed (5 runs of 3 s each) =="
receiver pump port_p
sleep 0.3
for i in 1 2 3 4 5; do
    for fmt in raw framed; do
        "$bin/boardsim" --mem "$work/mem" --dec 32 --stop-after 3 --times-from arm >/dev/null & sim=$!
        sleep 0.3
        # user+system CPU seconds of the streamer, and the samples it sent
        BOARD_MEM="$work/mem" STREAM_FORMAT=$fmt /usr/bin/time -o "$work/pump.cpu" -f "%U %S" \
            "$bin/wavepump" 127.0.0.1 "$port_p" 4096 2>"$work/pump.err"
        cpu=$(tail -n 1 "$work/pump.cpu")
        tail -n 2 "$work/pump.err" | grep -q "^\[+ Finished sending\]" || { cat "$work/pump.err"; exit 1; }
        samples=$(sed -n 's/^\[+ Finished sending\] samples=\([0-9]*\).*/\1/p' "$work/pump.err")
        kill $sim 2>/dev/null; wait $sim 2>/dev/null || true
        python3 -c "u,s='$cpu'.split()[-2:]; print(f'{(float(u)+float(s))*1e9/$samples:.2f}')" >>"$work/cpu_$fmt"
        rm -f "$work"/pump/*
    done
done
cr=$(median <"$work/cpu_raw"); cf=$(median <"$work/cpu_framed")
python3 -c "r=$cr; f=$cf; print(f'raw {r:.2f} ns/sample, framed {f:.2f} ns/sample of CPU (median): framed at {f/r:.2f} x raw')"
echo "(per run, raw: $(tr '\n' ' ' <"$work/cpu_raw")  framed: $(tr '\n' ' ' <"$work/cpu_framed"))"

echo
echo "== waveview: a folder of 300 recordings with 8192 losses each (first page, memory), a folder of 10000 recordings, 500 open event streams, reading a written recording, serving the page, and following 16 recordings that grow at once (asked: 64 MiB/s each; the writer reaches what it can) =="
python3 "$root/bench/waveview.py" "$bin" --recordings 16 --rate 67108864 --seconds 10

echo
echo "== waveview exploring: zooms, measurements and spectra of windows of 1, 8 and 64 GiB recordings (sparse, with their min/max files), and following 16 recordings at 64 MB/s each while a client zooms and takes spectra =="
python3 "$root/bench/explore.py" "$bin" --sizes 1,8,64 --recordings 16 --rate 64e6 --seconds 10

echo
echo "== wavetool find and /api/find over 1, 8 and 64 GiB recordings (sparse, with their min/max files) with one planted crossing; export of 1 GiB from the page cache (wavetool cut, /api/export) beside cp and a sendfile(2) download =="
python3 "$root/bench/find.py" "$bin" --sizes 1,8,64 --work "$work"

echo
echo "== waveview shared: 8 clients asking spectra without pause, beside another client's envelopes and a 1 GiB stream into server (runs alternating with the same alone) =="
python3 "$root/bench/share.py" "$bin" --clients 8 --seconds 10 --runs 5

echo
echo "== server under a service manager: a connection that arrives while it restarts, to its first stored byte, against one to a running server =="
python3 "$root/bench/restart.py" "$bin" --runs 20

echo
echo "== wavetool prune over a folder of a million files (a third of a million recordings): time and peak memory, beside find -delete of the same files =="
python3 "$root/bench/prune.py" "$bin" --files 1000000 --work "$work"
