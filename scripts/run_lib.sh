# Sourced by demo.sh and live.sh, which set $bin (the programs), $who (the
# name their messages start with) and the array pids (what cleanup stops).

# Stops what the script started, the last started first: SIGTERM, then after
# up to 5 s SIGKILL for whatever still runs. A SIGTERM that comes while bash
# is still between fork and exec is taken by bash's own trap and lost, and a
# script that waited on such a process would wait for ever.
stop_all() {
    local i p
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for _ in $(seq 100); do
        local alive=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive -eq 0 ] && break
        sleep 0.05
    done
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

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
        # stopped with the rest even when the script is stopped while it starts
        pids+=("$pid")
        local i
        # 60 s at most: on a busy machine a viewer built with sanitizers
        # takes seconds to start, and one that ends (its port taken) is seen
        # at once
        for i in $(seq 1200); do
            # the log may not be there yet: the background shell makes it
            viewer=$(sed -n 's/^waveview: serving .* at //p' "$2" 2>/dev/null || true)
            [ -n "$viewer" ] && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        [ -n "$viewer" ] && return 0
        # not ready: SIGKILL, since a SIGTERM that comes while bash is still
        # starting it can be taken by bash's own trap and lost with the exec
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        unset 'pids[${#pids[@]}-1]'
    done
    echo "viewer: not started, see $2" >&2
}
