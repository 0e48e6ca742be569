#!/usr/bin/env bash
# siteroster against a scripted host-name server (the "hostnames" service,
# port 101): how far each kind of reply is printed, long lines (their
# pieces belong to the line: only its beginning decides whether the reply
# goes on) and lines of exactly a piece's size, a server that closes or
# falls silent (status 1 and a message when not one line came, when a line
# was cut, or when a BEGIN reply ended before its END line), a run stopped
# while it waits (what came is printed already), and the usage and
# connection errors.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"

prog=$SEQIO_PROGRAM_DIR/siteroster
a=$(printf 'a%.0s' {1..1022})
b=$(printf 'b%.0s' {1..1022})
c=$(printf 'c%.0s' {1..456})
h="HOST : $(printf 'h%.0s' {1..2993})"
closed=": the server closed the connection"
silent=": the server was silent for 30 seconds"
mid="$prog: the reply ended in the middle of a line"
early="$prog: the reply ended before its END line"

# name | argument | server steps | printed | sent by siteroster
#   [| status | error stream: a piece of it]
cases=(
    "begin-end|host.one|recv;send:BEGIN\r\nhost.one 10.0.0.1\r\nEND\r\nAFTER\r\n;drain|BEGIN\r\nhost.one 10.0.0.1\r\nEND\r\n|HNAME host.one\r\n"
    "one-line|host.two|recv;send:HOST : 10.0.0.2 : host.two :\r\nNEXT\r\nMORE\r\n;drain|HOST : 10.0.0.2 : host.two :\r\nNEXT\r\n|HNAME host.two\r\n"
    "continued|nohost|recv;send:ERR : no such host\r\n  first\r\n\tsecond\r\n\r\nLAST\r\nNOT\r\n;drain|ERR : no such host\r\n  first\r\n\tsecond\r\n\r\nLAST\r\n|HNAME nohost\r\n"
    "bare-lf|host.three|recv;send:FIRST\r\n\nNOT\r\n;drain|FIRST\r\n\n|HNAME host.three\r\n"
    "long-line|host.long|recv;send:BEGIN\r\n$a$b$c\r\nEND\r\n;drain|BEGIN\r\n$a\n$b\n$c\r\nEND\r\n|HNAME host.long\r\n"
    # A line of 3000 characters: none of its pieces ends the reply.
    "long-one-line|host.long|recv;send:$h\r\nNEXT\r\nMORE\r\n;drain|${h:0:1022}\n${h:1022:1022}\n${h:2044}\r\nNEXT\r\n|HNAME host.long\r\n"
    "end-in-a-piece|host.long|recv;send:BEGIN\r\n${a}END piece\r\nreal\r\nEND\r\nAFTER\r\n;drain|BEGIN\r\n$a\nEND piece\r\nreal\r\nEND\r\n|HNAME host.long\r\n"
    # The last line fills a piece exactly: its CR LF, read after the piece,
    # ends it (no line of its own, and no line beginning with white space
    # that would let the reply go on).
    "piece-size-line|host.long|recv;send:FIRST\r\n$a\r\nMORE\r\n;drain|FIRST\r\n$a\r\n|HNAME host.long\r\n"
    # A reply cut short by the server's close: all that came is printed.
    "closes-after-whole-lines|host.four|recv;send:HOST : 10.0.0.4 : host.four :\r\n|HOST : 10.0.0.4 : host.four :\r\n|HNAME host.four\r\n"
    "closes-before-end|host.four|recv;send:BEGIN\r\nhalf\r\n|BEGIN\r\nhalf\r\n|HNAME host.four\r\n|1|$early$closed"
    "closes-in-a-line|host.four|recv;send:HOST : 10.0.0.4|HOST : 10.0.0.4\n|HNAME host.four\r\n|1|$mid$closed"
    "closes-in-end-line|host.four|recv;send:BEGIN\r\nhalf\r\nEND|BEGIN\r\nhalf\r\nEND\n|HNAME host.four\r\n|1|$mid$closed"
    "no-reply|host.five|recv||HNAME host.five\r\n|1|$prog: no reply$closed"
    # 30 seconds of silence end the reply; what came before is all printed.
    "silent|host.six|recv;send:BEGIN\r\nhalf\r\npart;drain|BEGIN\r\nhalf\r\npart\n|HNAME host.six\r\n|1|$mid, before its END line$silent"
    "silent-before-end|host.six|recv;send:BEGIN\r\nhalf\r\n;drain|BEGIN\r\nhalf\r\n|HNAME host.six\r\n|1|$early$silent"
    "silent-part-line|host.six|recv;send:part;drain|part\n|HNAME host.six\r\n|1|$mid$silent"
    # A last line that fills a piece exactly, then silence: printed with a
    # line end of its own.
    "silent-piece-size|host.six|recv;send:BEGIN\r\n$a;drain|BEGIN\r\n$a\n|HNAME host.six\r\n|1|$mid, before its END line$silent"
    "silent-no-reply|host.seven|recv;drain||HNAME host.seven\r\n|1|$prog: no reply within 30 seconds"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name args steps out wire status err <<<"$row"
    script_case siteroster "$name" 127.0.0.1 101 "$args" "$steps" "$out" "$wire" "" "$status" "$err"
done

# Stopped by a signal while it waits for the rest of the reply, it has
# printed every line that came: its output is not held back in a buffer.
# It is stopped once both lines show, or after 25 s: before its own limit
# of 30 s of silence could end it, which would write out any buffer.
dir=$SEQIO_RUN_DIR/siteroster-stopped
mkdir -p "$dir"
if script_start 127.0.0.1 101 "$dir/wire" recv 'send:BEGIN\r\nhalf\r\n' drain; then
    "$prog" host.eight >"$dir/out" 2>"$dir/err" &
    pid=$!
    deadline=$((SECONDS + 25))
    while ((SECONDS < deadline)) && [[ $(cat "$dir/out") != $'BEGIN\r\nhalf\r' ]]; do
        sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || _check_fail "stopped: it ended before it was stopped"
    wait "$pid"
    script_wait || _check_fail "stopped: the server's script was not played to its end"
    expect_bytes stopped "standard output" "$dir/out" 'BEGIN\r\nhalf\r\n' && echo "ok: stopped"
else
    _check_fail "stopped: no server"
fi

# name | arguments | status | error stream
plain=(
    "no-argument||1|USAGE: $prog hostname"
    "two-arguments|a b|1|USAGE: $prog hostname"
    "refused|host.one|1|(error 10061)"
    "line-break|host"$'\r'"name|1|host name holds a line break"
)
for row in "${plain[@]}"; do
    IFS='|' read -r name args status err <<<"$row"
    plain_case siteroster "$name" "$args" "$status" "$err"
done

! failed
