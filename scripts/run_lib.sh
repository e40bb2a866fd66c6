# Sourced by demo.sh and live.sh, which set $bin (the programs), $who (the
# name their messages start with) and the array pids (what cleanup stops).

# Waits up to the given seconds for a text in a file; else names what is
# missing, shows the file, and fails.
wait_for_line() { # file text seconds
    for _ in $(seq $(($3 * 20))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "$who: no '$2' in $1" >&2
    cat "$1" >&2
    return 1
}

# Starts server in a folder, on the first free port from 6000 on. Leaves the
# port in $port and its pid in pids.
start_receiver() { # folder log
    port=6000
    local srv
    while :; do
        (cd "$1" && SERVER_PORT=$port exec "$bin/server" >"$2" 2>&1) &
        srv=$!
        sleep 0.2
        if kill -0 "$srv" 2>/dev/null; then break; fi
        port=$((port + 1))
        [ $port -lt 6100 ] || { echo "$who: no free port for the receiver" >&2; exit 1; }
    done
    pids+=("$srv")
}

# Starts waveview on a folder, on port WAVEVIEW_PORT (default 8080) or, when
# that is taken, on any free port. Leaves its address in $viewer (empty when
# it did not start: the caller goes on without it) and its pid in pids.
start_viewer() { # folder log
    viewer=""
    local port
    for port in "${WAVEVIEW_PORT:-8080}" 0; do
        "$bin/waveview" --port "$port" "$1" >"$2" 2>&1 &
        local pid=$!
        local i
        # 60 s at most: on a busy machine a viewer built with sanitizers
        # takes seconds to start, and one that ends (its port taken) is seen
        # at once
        for i in $(seq 1200); do
            viewer=$(sed -n 's/^waveview: serving .* at //p' "$2")
            [ -n "$viewer" ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        if [ -n "$viewer" ]; then
            pids+=("$pid")
            return 0
        fi
        # not ready: SIGKILL, since a SIGTERM that comes while bash is still
        # starting it can be taken by bash's own trap and lost with the exec
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    echo "viewer: not started, see $2" >&2
}
