# Sourced by demo.sh and live.sh: starts waveview on a folder, on port
# WAVEVIEW_PORT (default 8080) or, when that is taken, on any free port.
# Leaves its address in $viewer (empty when it did not start: the caller
# goes on without it) and its pid in pids.
start_viewer() { # folder log
    viewer=""
    local port
    for port in "${WAVEVIEW_PORT:-8080}" 0; do
        "$bin/waveview" --port "$port" "$1" >"$2" 2>&1 &
        local pid=$!
        local i
        for i in $(seq 100); do # 5 s at most
            viewer=$(sed -n 's/^waveview: serving .* at //p' "$2")
            [ -n "$viewer" ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        if [ -n "$viewer" ]; then
            pids+=("$pid")
            return 0
        fi
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    echo "viewer: not started, see $2" >&2
}
