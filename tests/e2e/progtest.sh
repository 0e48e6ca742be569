# shellcheck shell=bash
# Helpers for the end-to-end tests of the programs. Source this from a test
# script that runs under tests/e2e/netns-run:
#
#   bin                      the directory of the programs
#   fail MSG / ok MSG        end the test with a failure / report a step
#   start_bg OUT ERR CMD...  starts CMD in the background, its output and
#                            error stream to the files OUT and ERR; sets
#                            BG_PID. Whatever is left at exit is stopped.
#   wait_line FILE REGEX PID waits until FILE has a line matching REGEX
#                            (extended regular expression); fails when PID
#                            ends first or 20 s pass
#   finish PID               waits for PID (60 s at most, then fails) and
#                            sets FINISH_STATUS to its exit status
#   bounded CMD...           runs CMD, killed after 60 s instead of hanging
#   expect_file LABEL EXPECTED ACTUAL   fails unless the two files are equal
#   expect_status LABEL WANT GOT
#   check_refusal LABEL NAME LINE [ARG]...  runs NAME with ARGs: nothing on
#                            the output, LINE alone on the error stream,
#                            status 1
#   check_usage NAME SYNOPSIS [ARG]...  the same with "USAGE: " PATH SYNOPSIS
#                            (SYNOPSIS as printf reads it, its line end
#                            included)
#   hold_port tcp|udp PORT   binds PORT on any address with a socket of
#                            another process until release_ports
#
# The time limits only turn a hang into a failure; nothing here measures time.

bin=${SEQIO_PROGRAM_DIR:?SEQIO_PROGRAM_DIR is not set}
work=${SEQIO_RUN_DIR:?run this test under tests/e2e/netns-run}/$(basename "$0" .sh)
mkdir -p "$work"
PROGTEST_PIDS=()
HOLD_PIDS=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

_progtest_cleanup() {
    local pid
    for pid in "${PROGTEST_PIDS[@]}" "${HOLD_PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
trap _progtest_cleanup EXIT

start_bg() {
    local out=$1 err=$2
    shift 2
    # Emptied here, before the start: the background child opens them only
    # when it runs, and a reader must never see what an earlier run left.
    : >"$out"
    : >"$err"
    "$@" >"$out" 2>"$err" </dev/null &
    BG_PID=$!
    PROGTEST_PIDS+=("$BG_PID")
}

wait_line() {
    local file=$1 regex=$2 pid=$3 i
    for ((i = 0; i < 200; i++)); do
        grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
            fail "process $pid ended before '$regex' appeared in $file: $(cat "$file")"
        fi
        sleep 0.1
    done
    fail "no '$regex' in $file after 20 s"
}

# shellcheck disable=SC2034 # FINISH_STATUS is read by the scripts that source this
finish() {
    local pid=$1 i
    # Generous: the sanitizer builds run beside other heavy tests.
    for ((i = 0; i < 600; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        ps -o pid,stat,etime,args -p "$pid" >&2 || true
        kill -KILL "$pid" 2>/dev/null || true
        fail "process $pid still running after 60 s"
    fi
    FINISH_STATUS=0
    wait "$pid" || FINISH_STATUS=$?
}

# Only a guard against a hang: the sanitizer builds run beside other heavy
# tests, and the FTP server delays its answer to a failed login.
bounded() {
    timeout --kill-after=2 60 "$@"
}

expect_file() {
    local label=$1 expected=$2 actual=$3
    if ! cmp -s "$expected" "$actual"; then
        echo "--- expected, +++ actual ($label):" >&2
        diff -u "$expected" "$actual" >&2 || true
        fail "$label"
    fi
}

expect_status() {
    [[ "$3" == "$2" ]] || fail "$1: status $3, expected $2"
}

check_refusal() {
    local label=$1 name=$2 line=$3 status=0
    shift 3
    bounded "$bin/$name" "$@" >"$work/refusal.out" 2>"$work/refusal.err" || status=$?
    expect_status "$label" 1 "$status"
    [[ ! -s "$work/refusal.out" ]] || fail "$label: output $(cat "$work/refusal.out")"
    printf '%s\n' "$line" >"$work/refusal.want"
    expect_file "$label" "$work/refusal.want" "$work/refusal.err"
}

check_usage() {
    local name=$1 synopsis=$2 text
    shift 2
    # shellcheck disable=SC2059
    text=$(printf -- "$synopsis")
    check_refusal "$name usage ($# arguments)" "$name" "USAGE: $bin/$name$text" "$@"
}

hold_port() {
    local proto=$1 port=$2 ready="$work/hold.$1.$2"
    rm -f "$ready"
    /usr/bin/python3 - "$proto" "$port" "$ready" <<'PY' &
import socket, sys, time
proto, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("0.0.0.0", port))
if kind == socket.SOCK_STREAM:
    s.listen(1)
open(ready, "w").close()
time.sleep(120)
PY
    HOLD_PIDS+=("$!")
    local i
    for ((i = 0; i < 200; i++)); do
        [[ -e "$ready" ]] && return 0
        kill -0 "$!" 2>/dev/null || fail "could not hold $proto port $port"
        sleep 0.1
    done
    fail "holding $proto port $port: not ready after 20 s"
}

release_ports() {
    local pid
    for pid in "${HOLD_PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    HOLD_PIDS=()
}
