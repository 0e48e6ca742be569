# Real peers for the end-to-end tests, on 127.0.0.1 at their well-known ports.
# Source this from a test script that runs under tests/e2e/netns-run:
#
#   start_ftp DIR USER PASS   pyftpdlib on port 21, serving DIR (writable) to
#                             USER with password PASS; active mode works
#   start_smtp MAILDIR        aiosmtpd on port 25; each message accepted is
#                             stored as MAILDIR/NNNN.eml (data as received,
#                             dot-unstuffed) and MAILDIR/NNNN.env (envelope,
#                             JSON) -- see maildrop.py
#   start_echo                inetd's internal echo service on port 7
#   stop_servers              stops every server started here (also safe to
#                             call twice, or with none started)
#   server_log NAME           path of the log of NAME (ftp, smtp or echo)
#
# Each start_* returns once its port accepts connections (at most 10 s) and
# fails with the server's log on the error stream otherwise. Call them in the
# test's own shell, not in $(...) or a pipeline, so that stop_servers knows
# what to stop; a trap on EXIT that calls stop_servers is the usual shape.
# Debian's /usr/bin/python3 runs the Python servers, whatever PATH says.

SEQIO_E2E_DIR=${SEQIO_E2E_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
SEQIO_PYTHON=/usr/bin/python3
SEQIO_SERVER_PIDS=()

_seqio_server_dir() {
    if [[ "${SEQIO_NETNS:-}" != 1 || -z "${SEQIO_RUN_DIR:-}" ]]; then
        # Outside the private namespace these servers would take the
        # machine's own ports and be reachable from its network.
        echo "servers.sh: run this test under tests/e2e/netns-run" >&2
        return 1
    fi
    mkdir -p "$SEQIO_RUN_DIR/servers"
    echo "$SEQIO_RUN_DIR/servers"
}

server_log() {
    echo "${SEQIO_RUN_DIR:-/nonexistent}/servers/$1.log"
}

# _seqio_port_free NAME PORT: a server already there would answer for the
# new one, which would then fail unseen.
_seqio_port_free() {
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then
        echo "servers.sh: cannot start $1: port $2 is already in use" >&2
        return 1
    fi
}

# _seqio_started NAME PID PORT: records the server, then waits until PORT
# on 127.0.0.1 accepts a connection, or the server dies, or 10 s pass.
_seqio_started() {
    local name=$1 pid=$2 port=$3 i
    SEQIO_SERVER_PIDS+=("$pid")
    for ((i = 0; i < 100; i++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "servers.sh: $name server exited while starting; its log:" >&2
            cat "$(server_log "$name")" >&2
            return 1
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "servers.sh: $name server not answering on port $port after 10 s; its log:" >&2
    cat "$(server_log "$name")" >&2
    return 1
}

start_ftp() {
    if (($# != 3)); then
        echo "usage: start_ftp DIR USER PASS" >&2
        return 2
    fi
    local dir=$1 user=$2 pass=$3 sdir
    sdir=$(_seqio_server_dir) || return 1
    _seqio_port_free ftp 21 || return 1
    if [[ ! -d "$dir" ]]; then
        echo "start_ftp: no directory $dir" >&2
        return 1
    fi
    "$SEQIO_PYTHON" -m pyftpdlib -i 127.0.0.1 -p 21 -w -d "$dir" -u "$user" -P "$pass" \
        </dev/null >"$sdir/ftp.log" 2>&1 &
    _seqio_started ftp $! 21
}

start_smtp() {
    if (($# != 1)); then
        echo "usage: start_smtp MAILDIR" >&2
        return 2
    fi
    local maildir sdir
    sdir=$(_seqio_server_dir) || return 1
    _seqio_port_free smtp 25 || return 1
    mkdir -p "$1"
    maildir=$(realpath "$1")
    PYTHONPATH="$SEQIO_E2E_DIR" "$SEQIO_PYTHON" -m aiosmtpd -n -l 127.0.0.1:25 \
        -c maildrop.MailDrop "$maildir" </dev/null >"$sdir/smtp.log" 2>&1 &
    _seqio_started smtp $! 25
}

start_echo() {
    local sdir
    sdir=$(_seqio_server_dir) || return 1
    _seqio_port_free echo 7 || return 1
    # Only the echo service. inetd writes /run/inetd.pid; netns-run gave
    # this namespace its own /run, so that is not the machine's file.
    printf '127.0.0.1:echo\tstream\ttcp\tnowait\troot\tinternal\n' >"$sdir/inetd.conf"
    # -i: stay in the foreground, so the pid is ours to stop. The default
    # limit of 256 connections a minute would shut the service off in the
    # middle of a test with many clients; -R raises it.
    /usr/sbin/inetd -i -R 100000 -q 128 "$sdir/inetd.conf" </dev/null >"$sdir/echo.log" 2>&1 &
    _seqio_started echo $! 7
}

stop_servers() {
    local i pid tries
    for ((i = ${#SEQIO_SERVER_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${SEQIO_SERVER_PIDS[i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for ((tries = 0; tries < 50; tries++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    SEQIO_SERVER_PIDS=()
    }
