#!/usr/bin/env bash
# tochild: 10 MiB of standard input (from a file and from a pipe) delivered
# to a child that checks it and sees the end of its input, tochild ending
# only after its child, a child that fails or is killed (a message, status
# 1), the child holding the pipe on its standard input only, a child that
# stops reading ("Can not write.", not SIGPIPE), and failed starts.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

cd "$work"
child() {
    printf '#!/bin/sh\n%s\n' "$2" >"$1"
    chmod +x "$1"
}
# Compares its input with the file $1 and reports in $2 once the input ends.
child check.COM 'cat >"$2.got"; if cmp -s "$1" "$2.got"; then echo same; else echo differs; fi >"$2"'
child fds.COM 'ls -l /proc/$$/fd >"$1.tmp"; cat >/dev/null; mv "$1.tmp" "$1"'
child quit.COM 'exit 0'
# Takes its time before it passes its input on: only a tochild that waits
# for it finds the output complete when it returns.
child slow.COM 'sleep 1; cat'
child fail3.COM 'cat >/dev/null; exit 3'
child killed.COM 'cat >/dev/null; kill -KILL $$'

# tochild waits for its child, so the child's report is there when it ends.
have() {
    [[ -s "$1" ]] || fail "no $1 when tochild returned: it did not wait for its child"
}

head -c $((10 * 1024 * 1024 + 1234)) /dev/urandom >data
status=0
bounded "$bin/tochild" "check data result.file" <data 2>err || status=$?
expect_status "tochild from a file" 0 "$status"
[[ ! -s err ]] || fail "tochild wrote to the error stream: $(cat err)"
have result.file
[[ "$(cat result.file)" == same ]] || fail "the child got $(stat -c %s result.file.got) bytes, not the input"
ok "10 MiB from a file delivered, the end seen"

status=0
cat data | bounded "$bin/tochild" "check data result.pipe" 2>err || status=$?
expect_status "tochild from a pipe" 0 "$status"
have result.pipe
[[ "$(cat result.pipe)" == same ]] || fail "input from a pipe differs"
ok "10 MiB from a pipe delivered, the end seen"

: | bounded "$bin/tochild" "check /dev/null result.empty"
have result.empty
[[ "$(cat result.empty)" == same ]] || fail "an empty input did not arrive empty"
ok "an empty input: the child sees the end at once"

printf 'x\n' | bounded "$bin/tochild" "fds listing"
have listing
pipe=$(awk '$(NF-2) == "0" { print $NF }' listing)
[[ "$pipe" == pipe:* ]] || fail "the child's standard input is '$pipe'"
refs=$(awk -v p="$pipe" '$NF == p' listing | wc -l)
[[ "$refs" == 1 ]] || fail "the child holds the pipe $refs times: $(cat listing)"
ok "the child holds its end on standard input only"

# Small enough for the pipe to hold: a tochild that did not wait would
# be done at once.
printf 'x\n' >small
status=0
bounded "$bin/tochild" slow <small >slow.out 2>err || status=$?
expect_status "tochild slow" 0 "$status"
[[ ! -s err ]] || fail "tochild slow wrote to the error stream: $(cat err)"
expect_file "the output of a slow child when tochild returned" small slow.out
ok "tochild ends after its child"

# A child that fails, or is killed: one line naming the command and how it
# ended, status 1.
ends=(
    "fail3 with args|'fail3 with args' exited with status 3"
    "killed|'killed' was ended by signal 9 (Killed)"
)
for row in "${ends[@]}"; do
    IFS='|' read -r command how <<<"$row"
    status=0
    bounded "$bin/tochild" "$command" <small >out 2>err || status=$?
    expect_status "tochild '$command'" 1 "$status"
    printf '%s: %s\n' "$bin/tochild" "$how" >want
    expect_file "tochild '$command': error stream" want err
done
ok "a child that fails or is killed: a message, status 1"

# A child that ends at once: the writes fail, with the text, not SIGPIPE.
status=0
bounded "$bin/tochild" quit <data 2>err || status=$?
expect_status "tochild to a child that quit" 1 "$status"
grep -q "Can not write\. (error 32)" err || fail "tochild quit: $(cat err)"
ok "a child that stops reading: \"Can not write.\", status 1"

for args in "" "nosuchprogram"; do
    status=0
    if [[ -z "$args" ]]; then
        bounded "$bin/tochild" </dev/null 2>err || status=$?
    else
        bounded "$bin/tochild" "$args" </dev/null 2>err || status=$?
    fi
    expect_status "tochild '$args'" 1 "$status"
    grep -q "Can not spawn\." err || fail "tochild '$args': $(cat err)"
done
ok "no command, or no such program: \"Can not spawn.\", status 1"
