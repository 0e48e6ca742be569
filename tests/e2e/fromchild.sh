#!/usr/bin/env bash
# fromchild: a child's 10 MiB output copied byte for byte (the last, partial
# block included), an empty output, a child that fails or is killed (its
# output, then a message and status 1), the child holding the pipe on its
# standard output only, the ".COM"/".EXE" names, and failed starts.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

cd "$work"
# Child programs: small scripts named as the command rule finds them.
child() {
    printf '#!/bin/sh\n%s\n' "$2" >"$1"
    chmod +x "$1"
}
child gen.COM 'exec cat "$1"'
child quiet.COM 'exit 0'
child fds.EXE 'ls -l /proc/$$/fd'
child named.COM 'echo COM'
child named.EXE 'echo EXE'
child only.EXE 'echo EXE'
child fail3.COM 'echo before; exit 3'
child killed.COM 'echo before; kill -KILL $$'

head -c $((10 * 1024 * 1024 + 1234)) /dev/urandom >data
status=0
bounded "$bin/fromchild" "gen data" >out 2>err || status=$?
expect_status "fromchild gen" 0 "$status"
[[ ! -s err ]] || fail "fromchild gen wrote to the error stream: $(cat err)"
expect_file "10 MiB through fromchild" data out
ok "10 MiB copied byte for byte"

status=0
bounded "$bin/fromchild" quiet >out 2>err || status=$?
expect_status "fromchild quiet" 0 "$status"
[[ ! -s out && ! -s err ]] || fail "fromchild quiet wrote something"
ok "an empty output writes nothing, status 0"

# A child that fails, or is killed: what it wrote, then one line naming the
# command and how it ended, status 1.
printf 'before\n' >want.out
ends=(
    "fail3 with args|'fail3 with args' exited with status 3"
    "killed|'killed' was ended by signal 9 (Killed)"
)
for row in "${ends[@]}"; do
    IFS='|' read -r command how <<<"$row"
    status=0
    bounded "$bin/fromchild" "$command" >out 2>err || status=$?
    expect_status "fromchild '$command'" 1 "$status"
    expect_file "fromchild '$command': output" want.out out
    printf '%s: %s\n' "$bin/fromchild" "$how" >want.err
    expect_file "fromchild '$command': error stream" want.err err
done
ok "a child that fails or is killed: its output, a message, status 1"

# The child's descriptors, as its shell has them: the pipe only on 1.
status=0
bounded "$bin/fromchild" fds >listing 2>err || status=$?
expect_status "fromchild fds" 0 "$status"
pipe=$(awk '$(NF-2) == "1" { print $NF }' listing)
[[ "$pipe" == pipe:* ]] || fail "the child's standard output is '$pipe'"
refs=$(awk -v p="$pipe" '$NF == p' listing | wc -l)
[[ "$refs" == 1 ]] || fail "the child holds the pipe $refs times: $(cat listing)"
ok "the child holds its end on standard output only"

printf 'COM\n' >want.com
printf 'EXE\n' >want.exe
bounded "$bin/fromchild" named >out
expect_file "name.COM first" want.com out
bounded "$bin/fromchild" "only with arguments" >out
expect_file "name.EXE second" want.exe out
bounded "$bin/fromchild" "./named.EXE" >out
expect_file "a name with an extension" want.exe out
ok ".COM first, .EXE second, an extension as given"

for args in "" "nosuchprogram"; do
    status=0
    if [[ -z "$args" ]]; then
        bounded "$bin/fromchild" >out 2>err || status=$?
    else
        bounded "$bin/fromchild" "$args" >out 2>err || status=$?
    fi
    expect_status "fromchild '$args'" 1 "$status"
    grep -q "Can not spawn\." err || fail "fromchild '$args': $(cat err)"
    [[ ! -s out ]] || fail "fromchild '$args' wrote $(cat out)"
done
ok "no command, or no such program: \"Can not spawn.\", status 1"
