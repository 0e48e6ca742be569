#!/usr/bin/env bash
# newsprobe against a scripted news server (the "nntp" service, port 119):
# greeting, the help text up to its lone dot with dot-stuffed and long lines,
# goodbye; a server that closes before answering QUIT; no server at all.
#
# Debian's inn2 is not used: installing it brings a mail transport agent and
# cron and starts innd and the MTA on the machine itself, outside the test's
# namespace; a scripted server shows every case the client has.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"

a=$(printf 'a%.0s' {1..254})
b=$(printf 'b%.0s' {1..254})
c=$(printf 'c%.0s' {1..92})

# name | arguments (ignored) | server steps | printed | sent by newsprobe
cases=(
    "help||send:200 news.seqio.test ready\r\n;recv;send:100 Legal commands\r\n  article\r\n..dotted\r\n.\r\n;recv;send:205 closing\r\n|200 news.seqio.test ready\r\n100 Legal commands\r\n  article\r\n.dotted\r\n205 closing\r\n|HELP\r\nQUIT\r\n"
    "arguments-ignored|any words|send:200 ready\r\n;recv;send:100 help\r\nx\r\n.\r\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\nx\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "long-line||send:200 ready\r\n;recv;send:100 help\r\n$a$b$c\r\n.\r\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\n$a\n$b\n$c\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "dot-ends-text||send:200 ready\r\n;recv;send:100 help\r\none\r\n.\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\none\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "no-quit-reply||send:200 ready\r\n;recv;send:100 help\r\n.\r\n;recv|200 ready\r\n100 help\r\n\n|HELP\r\nQUIT\r\n"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name args steps out wire <<<"$row"
    script_case newsprobe "$name" 127.0.0.1 119 "$args" "$steps" "$out" "$wire"
done

plain_case newsprobe refused "" 1 "(error 10061)"

! failed
