# Helpers for end-to-end tests that run a program against the scripted line
# server (tests/fixtures/linescript.py) and check what it printed and sent.
# Source this from a test script that runs under tests/e2e/netns-run:
#
#   script_start ADDR PORT WIRE STEP...
#                 starts a scripted server for one connection, recording
#                 what the client sends in WIRE; returns once it listens
#   script_wait   waits for it to end; its status (0: every step was done)
#   expect_bytes NAME WHAT FILE TEXT
#                 FILE must hold exactly TEXT (printf %b escapes: \r \n \t)
#   expect_run NAME STATUS WANT_STATUS OUT ERR WANT_OUT WANT_ERR
#                 the status and both streams of one run; WANT_OUT "*" is
#                 left for the caller to check; WANT_ERR is the
#                 whole error stream when it starts with "USAGE: ", else a
#                 piece of it ("" for none expected)
#   script_case PROGRAM NAME ADDR PORT ARGS STEPS WANT_OUT WANT_WIRE [INPUT
#               [WANT_STATUS WANT_ERR]]
#                 one table row: runs PROGRAM (from $SEQIO_PROGRAM_DIR) with
#                 ARGS (split on blanks) and standard input INPUT (%b; none:
#                 empty) against a server on ADDR:PORT doing STEPS (separated
#                 by ';'); expects status WANT_STATUS (none: 0), WANT_OUT
#                 printed, WANT_WIRE sent and WANT_ERR on the error stream as
#                 in expect_run (none: a silent error stream). Scratch files
#                 go to $SEQIO_RUN_DIR.
#   script_case_named PROGRAM NAME ADDR PORT ARGS STEPS WANT_OUT WANT_WIRE
#               WANT_STATUS WANT_ERR
#                 script_case with no input, WANT_ERR (%b) being the whole
#                 error stream but for a last line that says how the
#                 connection ended (a socket error, or the program's own line
#                 that the server closed it), if there is one
#   plain_case PROGRAM NAME ARGS WANT_STATUS WANT_ERR
#                 a run with no server to talk to (usage errors, refused
#                 connections): nothing on standard output, WANT_ERR as in
#                 expect_run
#   failed        true once any check has failed
#
# Each check prints "ok: ..." or "FAIL: ..." with what differed.

SEQIO_E2E_DIR=${SEQIO_E2E_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
SEQIO_FIXTURE_DIR=$(cd "$SEQIO_E2E_DIR/../fixtures" && pwd)
script_pid=
script_failures=0

script_start() {
    local addr=$1 port=$2 wire=$3 i
    shift 3
    rm -f "$wire"
    /usr/bin/python3 "$SEQIO_FIXTURE_DIR/linescript.py" "$addr" "$port" "$wire" "$@" </dev/null &
    script_pid=$!
    # The server creates WIRE once it listens; a probe connection would
    # use up its one connection.
    for ((i = 0; i < 100; i++)); do
        [[ -e "$wire" ]] && return 0
        kill -0 "$script_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "linescript server on $addr:$port did not start" >&2
    return 1
}

# The server gives up by itself after a minute without progress.
script_wait() {
    local status=0
    wait "$script_pid" || status=$?
    script_pid=
    return "$status"
}

_check_fail() {
    echo "FAIL: $*" >&2
    script_failures=$((script_failures + 1))
}

expect_bytes() {
    local name=$1 what=$2 file=$3 text=$4
    if cmp -s "$file" <(printf '%b' "$text"); then
        return 0
    fi
    _check_fail "$name: $what differs (- expected, + got):"
    # sed reads the whole diff: a reader that quits early would end the
    # writer with SIGPIPE, which pipefail makes a failure of its own.
    diff <(printf '%b' "$text" | cat -A) <(cat -A "$file") | sed -n '1,20s/^/    /p' >&2
    return 1
}

expect_run() {
    local name=$1 status=$2 want_status=$3 out=$4 err=$5 want_out=$6 want_err=$7 bad=0
    if [[ "$status" != "$want_status" ]]; then
        _check_fail "$name: status $status, expected $want_status; error stream:"
        sed 's/^/    /' "$err" >&2
        bad=1
    fi
    if [[ "$want_out" != "*" ]]; then
        expect_bytes "$name" "standard output" "$out" "$want_out" || bad=1
    fi
    if [[ "$want_err" == "USAGE: "* ]]; then
        expect_bytes "$name" "error stream" "$err" "$want_err\n" || bad=1
    elif [[ -z "$want_err" ]]; then
        if [[ -s "$err" ]]; then
            _check_fail "$name: unexpected error output:"
            sed 's/^/    /' "$err" >&2
            bad=1
        fi
    elif ! grep -qF -- "$want_err" "$err"; then
        _check_fail "$name: error stream lacks '$want_err':"
        sed 's/^/    /' "$err" >&2
        bad=1
    fi
    ((bad == 0)) && echo "ok: $name"
    return "$bad"
}

script_case() {
    local program=$1 name=$2 addr=$3 port=$4 args=$5 steps=$6 want_out=$7 want_wire=$8
    local input=${9:-} want_status=${10:-0} want_err=${11:-}
    local dir=$SEQIO_RUN_DIR/$1-$2 status=0 arg_list step_list
    mkdir -p "$dir"
    read -ra arg_list <<<"$args"
    IFS=';' read -ra step_list <<<"$steps"
    script_start "$addr" "$port" "$dir/wire" "${step_list[@]}" || {
        _check_fail "$name: no server"
        return 1
    }
    printf '%b' "$input" >"$dir/in"
    # The bound only keeps a broken run from hanging the test.
    timeout 120 "$SEQIO_PROGRAM_DIR/$program" "${arg_list[@]}" <"$dir/in" >"$dir/out" 2>"$dir/err" ||
        status=$?
    script_wait || _check_fail "$name: the server's script was not played to its end"
    expect_bytes "$name" "what the server received" "$dir/wire" "$want_wire"
    expect_run "$name" "$status" "$want_status" "$dir/out" "$dir/err" "$want_out" "$want_err"
}

script_case_named() {
    local dir=$SEQIO_RUN_DIR/$1-$2 want_err=${10} first
    # Not through head: printf writes line by line, and head quitting after
    # the first would end it with SIGPIPE, a failure under pipefail.
    first=$(printf '%b' "$want_err")
    first=${first%%$'\n'*}
    script_case "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "" "$9" "$first"
    sed '${/^sockerr: \|: the server closed the connection before its reply$/d}' "$dir/err" \
        >"$dir/err.named"
    expect_bytes "$2" "error stream" "$dir/err.named" "$want_err"
}

plain_case() {
    local program=$1 name=$2 args=$3 want_status=$4 want_err=$5
    local dir=$SEQIO_RUN_DIR/$1-$2 status=0 arg_list
    mkdir -p "$dir"
    read -ra arg_list <<<"$args"
    timeout 120 "$SEQIO_PROGRAM_DIR/$program" "${arg_list[@]}" </dev/null >"$dir/out" 2>"$dir/err" ||
        status=$?
    expect_run "$name" "$status" "$want_status" "$dir/out" "$dir/err" "" "$want_err"
}

failed() { ((script_failures > 0)); }
