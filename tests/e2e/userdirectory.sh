#!/usr/bin/env bash
# userdirectory against scripted whois servers (port 43): the public one
# (names.seqio.test, on 127.0.0.2 by userdirectory.hosts) and the local one
# at 127.0.0.1 chosen by "-l"; everything up to the close is printed, then an
# empty line; a server that closes without a line of answer (status 1 and a
# message); long lines, and lines of exactly a piece's size (1022); the
# usage errors.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"

prog=$SEQIO_PROGRAM_DIR/userdirectory
a=$(printf 'a%.0s' {1..1022})
b=$(printf 'b%.0s' {1..1022})
c=$(printf 'c%.0s' {1..456})

# name | server address | arguments | server steps | printed | sent by userdirectory
#   [| status | error stream: a piece of it]
cases=(
    "public|127.0.0.2|someone|recv;send:Someone (SO1) someone@seqio.test\r\n\r\nno line end|Someone (SO1) someone@seqio.test\r\n\r\nno line end\n\n|someone\r\n"
    "local|127.0.0.1|-l someone|recv;send:local entry\r\n|local entry\r\n\n|someone\r\n"
    "local-long-option|127.0.0.1|-lookup other|recv;send:local entry\r\n|local entry\r\n\n|other\r\n"
    "long-line|127.0.0.2|someone|recv;send:$a$b$c\r\nend\r\n|$a\n$b\n$c\r\nend\r\n\n|someone\r\n"
    # A line of exactly a piece's size: its CR LF, read after the piece, is
    # printed with it as a shorter line's is.
    "piece-size|127.0.0.2|someone|recv;send:$a\r\n$b$a\r\nend\r\n|$a\r\n$b\n$a\r\nend\r\n\n|someone\r\n"
    "nothing|127.0.0.2|nobody|recv|\n|nobody\r\n|1|$prog: no reply: the server closed the connection"
    "empty-line|127.0.0.2|someone|recv;send:\n|\n\n|someone\r\n"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name addr args steps out wire status err <<<"$row"
    script_case userdirectory "$name" "$addr" 43 "$args" "$steps" "$out" "$wire" "" "$status" "$err"
done

usage="USAGE: $prog [ -l ] user_name"
# name | arguments | status | error stream
plain=(
    "no-argument||1|$usage"
    "three-arguments|-l a b|1|$usage"
    "other-option|-x someone|1|$usage"
    "no-dash|l someone|1|$usage"
    "dash-alone|- someone|1|$usage"
    "refused|someone|1|(error 10061)"
    "line-break|-l some"$'\r'"one|1|user name holds a line break"
)
for row in "${plain[@]}"; do
    IFS='|' read -r name args status err <<<"$row"
    plain_case userdirectory "$name" "$args" "$status" "$err"
done

! failed
