#!/usr/bin/env bash
# bounceclient against inetd's internal echo service on 127.0.0.1:7: the
# service line, then a "sending:" and a "got back:" line for every argument,
# the program's own name first; the port by number, or by the "echo"
# service for 0 or a word; long arguments coming back whole, each in step
# with what was sent, also those that fill the client's read pieces exactly;
# a scripted server that closes before a line came back whole; the usage
# error; port numbers out of range; strings holding a line break.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap 'stop_servers; _progtest_cleanup' EXIT

prog=$bin/bounceclient

check_usage bounceclient ' remote-host portno string...\n' testhost.seqio.test
check_usage bounceclient ' remote-host portno string...\n'
ok "usage errors"

start_echo

# One row per run: the port argument, then the strings.
for port in 0 7 echo; do
    status=0
    bounded "$prog" testhost.seqio.test "$port" hello 'two words' >"$work/got.out" \
        2>"$work/got.err" || status=$?
    expect_status "bounceclient port $port" 0 "$status"
    {
        echo "echo rfc862"
        for arg in "$prog" testhost.seqio.test "$port" hello 'two words'; do
            echo "sending: $arg"
            echo "got back: $arg"
        done
    } >"$work/want.out"
    expect_file "bounceclient port $port" "$work/want.out" "$work/got.out"
done
ok "bounceclient: by port, by service for 0 and for a word"

# Lines longer than any buffer of the client's come back whole, and each
# "got back:" shows what its own "sending:" sent.
long=$(printf '%05000d' 0 | tr 0 L)
long2=$(printf '%0300d' 0 | tr 0 M)
status=0
bounded "$prog" testhost.seqio.test 7 "$long" after "$long2" >"$work/long.out" \
    2>"$work/long.err" || status=$?
expect_status "bounceclient long arguments" 0 "$status"
{
    echo "echo rfc862"
    for arg in "$prog" testhost.seqio.test 7 "$long" after "$long2"; do
        echo "sending: $arg"
        echo "got back: $arg"
    done
} >"$work/want.out"
expect_file "bounceclient long arguments" "$work/want.out" "$work/long.out"
ok "bounceclient: long arguments come back whole, in step"

# Lines around the length that fills the client's read pieces (255
# characters) exactly, and twice that: each is taken as ended when its line
# end comes, not waited on as if it went on. A letter of its own for each.
fills=()
for n in 253:a 254:b 255:c 508:d 509:e 510:f; do
    fills+=("$(printf "${n#*:}%.0s" $(seq "${n%:*}"))")
done
status=0
bounded "$prog" testhost.seqio.test 7 "${fills[@]}" >"$work/fill.out" 2>"$work/fill.err" ||
    status=$?
expect_status "bounceclient lines that fill the pieces" 0 "$status"
{
    echo "echo rfc862"
    for arg in "$prog" testhost.seqio.test 7 "${fills[@]}"; do
        echo "sending: $arg"
        echo "got back: $arg"
    done
} >"$work/want.out"
expect_file "bounceclient lines that fill the pieces" "$work/want.out" "$work/fill.out"
ok "bounceclient: lines of 253 to 255 and 508 to 510 characters, each in step"

# A server that closes before the fourth line came back whole (part of it,
# or none): what came is shown, and the run ends there, status 1.
sent="recv;send:$prog\n;recv;send:127.0.0.1\n;recv;send:7007\n;recv"
shown="echo rfc862\n"
for arg in "$prog" 127.0.0.1 7007; do shown+="sending: $arg\ngot back: $arg\n"; done
shown+="sending: hello\ngot back: "
for part in hel ""; do
    script_case bounceclient "closes-early-${part:-nothing}" 127.0.0.1 7007 "127.0.0.1 7007 hello" \
        "$sent${part:+;send:$part}" "$shown$part\n" "$prog\n127.0.0.1\n7007\nhello\n" "" 1 \
        "$prog: the echo ended early: the server closed the connection before the line came back whole"
done
failed && fail "bounceclient against a server that closes early"
ok "bounceclient: an echo that ends early"

status=0
bounded "$prog" no-such-host.invalid 7 x >"$work/bad.out" 2>"$work/bad.err" || status=$?
expect_status "bounceclient unknown host" 1 "$status"
grep -q '10049' "$work/bad.err" || fail "unknown host: $(cat "$work/bad.err")"
ok "bounceclient: an unknown host ends it with the error"

# A port number outside 0 to 65535 is refused before anything is sent,
# rather than wrapped into range (99999 would be 34463).
for port in 99999 -1 4294967303; do
    check_refusal "bounceclient port $port" bounceclient \
        "$prog: port number out of range (0 to 65535): $port" testhost.seqio.test "$port" x
done
ok "bounceclient: port numbers out of range"

# A string holding a line break would come back as two lines and put every
# later exchange out of step: refused before connecting, named by its
# place. Each row: the place, then the strings.
breaks=(
    "3|first"$'\n'"second|after|last"
    "4|plain|carriage"$'\r'"return"
    "5|plain|two|"$'\n'
)
for row in "${breaks[@]}"; do
    place=${row%%|*}
    mapfile -d '|' -t strings < <(printf '%s' "${row#*|}")
    check_refusal "bounceclient line break in argument $place" bounceclient \
        "$prog: argument $place holds a line break (CR or LF)" testhost.seqio.test 7 "${strings[@]}"
done
ok "bounceclient: a string with a line break is refused before connecting"
