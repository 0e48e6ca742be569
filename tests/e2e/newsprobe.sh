#!/usr/bin/env bash
# newsprobe against a scripted news server (the "nntp" service, port 119):
# greeting, the help text up to its lone dot with dot-stuffed and long lines
# (only a whole line is looked at for dots, not a piece that goes on in a
# long line) and lines of exactly a piece's size, goodbye; a HELP that is
# refused (no text to wait for); a server that closes before a reply (to
# HELP or QUIT) or in the middle of the text (status 1 and a line that says
# so); no server at all.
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
g=$(printf 'g%.0s' {1..300})
# A greeting and a text line of exactly a piece's size (254): each printed as
# a shorter line is, its CR LF after the piece no line of its own.
f="200 ${g:0:250}"
t=${g:0:254}
closed=": the server closed the connection"

# name | arguments (ignored) | server steps | printed | sent by newsprobe
#   [| status | error stream: a piece of it]
cases=(
    "help||send:200 news.seqio.test ready\r\n;recv;send:100 Legal commands\r\n  article\r\n..dotted\r\n.\r\n;recv;send:205 closing\r\n|200 news.seqio.test ready\r\n100 Legal commands\r\n  article\r\n.dotted\r\n205 closing\r\n|HELP\r\nQUIT\r\n"
    "arguments-ignored|any words|send:200 ready\r\n;recv;send:100 help\r\nx\r\n.\r\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\nx\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "long-line||send:200 ready\r\n;recv;send:100 help\r\n$a$b$c\r\n.\r\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\n$a\n$b\n$c\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "dot-ends-text||send:200 ready\r\n;recv;send:100 help\r\none\r\n.\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\none\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    # Pieces that go on in a long line are text, whatever they begin with;
    # so is a whole line that begins with a dot but is more than one.
    "dots-in-pieces||send:200 ready\r\n;recv;send:100 help\r\n$a.hidden\r\n$b..kept\r\n.not-the-end\r\n.\r\n;recv;send:205 bye\r\n|200 ready\r\n100 help\r\n$a\n.hidden\r\n$b\n..kept\r\n.not-the-end\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    # No text follows a HELP refused: straight on to QUIT.
    "help-refused||send:200 ready\r\n;recv;send:500 no help\r\n;recv;send:205 bye\r\n|200 ready\r\n500 no help\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "long-greeting||send:200 $g\r\n;recv;send:500 no help\r\n;recv;send:205 bye\r\n|200 ${g:0:250}\n${g:250}\r\n500 no help\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "piece-size||send:$f\r\n;recv;send:100 help\r\n$t\r\n.\r\n;recv;send:205 bye\r\n|$f\r\n100 help\r\n$t\r\n205 bye\r\n|HELP\r\nQUIT\r\n"
    "no-help-reply||send:200 ready\r\n;recv|200 ready\r\n\n|HELP\r\n|1|newsprobe: no reply to HELP$closed"
    "no-quit-reply||send:200 ready\r\n;recv;send:100 help\r\n.\r\n;recv|200 ready\r\n100 help\r\n\n|HELP\r\nQUIT\r\n|1|newsprobe: no reply to QUIT$closed"
    "text-cut-short||send:200 ready\r\n;recv;send:100 help\r\nline\r\n|200 ready\r\n100 help\r\nline\r\n|HELP\r\n|1|newsprobe: the help text did not end with its \".\" line$closed"
    "no-greeting||sleep:0|\n||1|newsprobe: no greeting$closed"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name args steps out wire status err <<<"$row"
    script_case newsprobe "$name" 127.0.0.1 119 "$args" "$steps" "$out" "$wire" "" "$status" "$err"
done

plain_case newsprobe refused "" 1 "(error 10061)"

! failed
