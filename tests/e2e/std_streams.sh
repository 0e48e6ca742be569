#!/usr/bin/env bash
# Standard output that cannot be written (/dev/full) and standard input that
# cannot be read (a directory, which the runtime reads like an empty file)
# end a program with a line naming the stream and status 1, never as a
# success. Every program that writes to standard output is run to its own
# end with its output on /dev/full, in a run that succeeds otherwise: against
# the real servers, against scripted line servers, and in pairs with its
# peer (the port or path a listener prints is lost, so the test finds its
# socket itself). tochild and mailprobe read standard input; mailprobe,
# whose message body it is, leaves the message unfinished, so nothing is
# delivered.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap 'stop_servers; _progtest_cleanup' EXIT

cd "$work"
printf '#!/bin/sh\nexec cat "$1"\n' >gen.COM
printf '#!/bin/sh\ncat >"$1"\n' >keep.COM
chmod +x gen.COM keep.COM
head -c 100000 /dev/urandom >data
printf 'a short note\n' >note.txt

mkdir -p ftproot/sub
printf 'listed\r\n' >ftproot/known.txt
start_ftp "$work/ftproot" tester secret
start_smtp "$work/mail"
start_echo

# expect_lost NAME WHAT STATUS ERR: status 1 and the line that names the
# program (the first word of NAME, as invoked) and WHAT failed; nothing else
# may pass for a success.
expect_lost() {
    local name=$1 what=$2 status=$3 err=$4
    expect_status "$name" 1 "$status"
    grep -qxF "$bin/${name%% *}: $what" "$err" || fail "$name: error stream '$(cat "$err")'"
}

# await PID WHAT CMD...: waits until CMD succeeds; fails when PID ends first
# or 20 s pass.
await() {
    local pid=$1 what=$2 i
    shift 2
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || fail "process $pid ended before $what"
        sleep 0.1
    done
    fail "no $what after 20 s"
}

# tcp_port PID: the port PID listens on.
tcp_port() {
    ss -Hltnp | awk -v p="pid=$1," 'index($0, p) { n = split($4, a, ":"); print a[n]; f = 1; exit }
                                       END { exit !f }'
}
udp_bound() { [[ -n "$(ss -Hlun "sport = :$1")" ]]; }
unix_listening() { ss -Hlx | grep -qF " $1 "; }

# run_lost NAME CMD...: runs CMD with its output on /dev/full to its end.
run_lost() {
    local name=$1 status=0
    shift
    bounded "$@" >/dev/full 2>"$name.err" </dev/null || status=$?
    expect_lost "$name >/dev/full" "standard output could not be written" "$status" "$name.err"
}

# bg_lost NAME CMD...: starts CMD in the background, its output on /dev/full.
bg_lost() {
    local name=$1
    shift
    start_bg /dev/full "$name.err" "$@"
}

# finish_lost NAME PID: PID, started by bg_lost, ends as lost output does.
finish_lost() {
    finish "$2"
    expect_lost "$1 >/dev/full" "standard output could not be written" "$FINISH_STATUS" "$1.err"
}

# ---- against the real servers ----

# program | arguments, separated by ';'
full=(
    "fromchild|gen data"
    "filexfer|testhost.seqio.test;tester;unused"
    "docdispatch|<you@seqio.test>;note.txt"
    "mailsend|mail.seqio.test;you@seqio.test;note.txt"
    "mailprobe|mail.seqio.test;<you@seqio.test>"
    "bounceclient|testhost.seqio.test;7;hello"
)
for row in "${full[@]}"; do
    IFS='|' read -r name line <<<"$row"
    IFS=';' read -ra args <<<"$line"
    passwd=secret USER=tester HOSTNAME=client.seqio.test run_lost "$name" "$bin/$name" "${args[@]}"
done
ok "clients of real servers: output lost to /dev/full, status 1 and a message"

# ---- against scripted line servers ----

# program | server port | arguments | server steps
served=(
    "newsprobe|119||send:200 ready\r\n;recv;send:100 help\r\n.\r\n;recv;send:205 bye\r\n"
    "siteroster|101|host.one|recv;send:BEGIN\r\nhost.one 10.0.0.1\r\nEND\r\n"
    "userdirectory|43|-l someone|recv;send:local entry\r\n"
)
for row in "${served[@]}"; do
    IFS='|' read -r name port line steps <<<"$row"
    read -ra args <<<"$line"
    IFS=';' read -ra step_list <<<"$steps"
    script_start 127.0.0.1 "$port" "$name.wire" "${step_list[@]}" || fail "$name: no server"
    run_lost "$name" "$bin/$name" "${args[@]}"
    script_wait || fail "$name: the server's script was not played to its end"
done
ok "clients of line servers: output lost to /dev/full, status 1 and a message"

# ---- in pairs ----

bg_lost dgramlistener "$bin/dgramlistener"
listener=$BG_PID
await "$listener" "UDP port 2000 bound" udp_bound 2000
run_lost dgramsender "$bin/dgramsender" 127.0.0.1 2000 hello
finish_lost dgramlistener "$listener"

bg_lost localdgramlistener "$bin/localdgramlistener" "$work/dgram"
listener=$BG_PID
await "$listener" "a socket at $work/dgram" test -S "$work/dgram"
bounded "$bin/localdgramsender" "$work/dgram" hello || fail "localdgramsender failed"
finish_lost localdgramlistener "$listener"

bg_lost locallistener "$bin/locallistener" "$work/stream"
listener=$BG_PID
await "$listener" "a listening socket at $work/stream" unix_listening "$work/stream"
run_lost localsender "$bin/localsender" "$work/stream" hello
finish_lost locallistener "$listener"

# netlistener serves two exchanges, then ends.
bg_lost netlistener "$bin/netlistener"
listener=$BG_PID
await "$listener" "netlistener listening" tcp_port "$listener" >/dev/null
port=$(tcp_port "$listener")
run_lost netsender "$bin/netsender" 127.0.0.1 "$port" '%d' 42
run_lost netsender "$bin/netsender" 127.0.0.1 "$port" '%s' hello
finish_lost netlistener "$listener"

# bulkintake is sent its file whole: no block differs.
bg_lost bulkintake "$bin/bulkintake" data
listener=$BG_PID
await "$listener" "bulkintake listening" tcp_port "$listener" >/dev/null
port=$(tcp_port "$listener")
bounded socat -u FILE:data "TCP:127.0.0.1:$port" || fail "socat could not send the file"
finish_lost bulkintake "$listener"
ok "programs in pairs: output lost to /dev/full, status 1 and a message"

# ---- standard input ----

# The child still starts and sees the end of its (empty) input.
status=0
bounded "$bin/tochild" "keep got" </ 2>tochild.err || status=$?
expect_lost "tochild </" "standard input could not be read" "$status" tochild.err
ok "tochild with a directory as standard input: status 1 and a message"

delivered=$(find mail -name '*.eml' | wc -l)
status=0
bounded "$bin/mailprobe" testhost.seqio.test '<you@seqio.test>' </ >probe.out 2>probe.err ||
    status=$?
expect_lost "mailprobe </" "standard input could not be read" "$status" probe.err
grep -q '^354' probe.out || fail "mailprobe did not reach DATA: $(cat probe.out)"
[[ $(find mail -name '*.eml' | wc -l) == "$delivered" ]] || fail "mailprobe delivered a message"
ok "mailprobe with a directory as standard input: nothing delivered, status 1"
