#!/usr/bin/env bash
# Standard output that cannot be written (/dev/full) and standard input that
# cannot be read (a directory, which the runtime reads like an empty file)
# end a program with a line naming the stream and status 1, never as a
# success: fromchild, tochild, and programs against real servers (filexfer,
# docdispatch, bounceclient). mailprobe, whose message body is its standard
# input, leaves the message unfinished, so nothing is delivered.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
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

# expect_lost NAME STREAM STATUS ERR: status 1 and the line that names the
# stream; nothing else may pass for a success.
expect_lost() {
    local name=$1 stream=$2 status=$3 err=$4
    expect_status "$name" 1 "$status"
    grep -q "$stream could not be" "$err" || fail "$name: error stream '$(cat "$err")'"
}

# program | arguments, separated by ';'
full=(
    "fromchild|gen data"
    "filexfer|testhost.seqio.test;tester;unused"
    "docdispatch|<you@seqio.test>;note.txt"
    "bounceclient|testhost.seqio.test;7;hello"
)
for row in "${full[@]}"; do
    IFS='|' read -r name line <<<"$row"
    IFS=';' read -ra args <<<"$line"
    status=0
    passwd=secret USER=tester bounded "$bin/$name" "${args[@]}" >/dev/full 2>"$name.err" </dev/null ||
        status=$?
    expect_lost "$name >/dev/full" "standard output" "$status" "$name.err"
done
ok "output lost to /dev/full: status 1 and a message"

# The child still starts and sees the end of its (empty) input.
status=0
bounded "$bin/tochild" "keep got" </ 2>tochild.err || status=$?
expect_lost "tochild </" "standard input" "$status" tochild.err
ok "tochild with a directory as standard input: status 1 and a message"

status=0
bounded "$bin/mailprobe" testhost.seqio.test '<you@seqio.test>' </ >probe.out 2>probe.err ||
    status=$?
expect_lost "mailprobe </" "standard input" "$status" probe.err
grep -q '^354' probe.out || fail "mailprobe did not reach DATA: $(cat probe.out)"
# docdispatch above delivered one message; mailprobe's must not follow it.
[[ $(find mail -name '*.eml' | wc -l) == 1 ]] || fail "mailprobe delivered a message"
ok "mailprobe with a directory as standard input: nothing delivered, status 1"
