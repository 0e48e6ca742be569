#!/usr/bin/env bash
# mailprobe against the real SMTP server (aiosmtpd on 127.0.0.1:25): the
# body typed on standard input as delivered byte for byte (periods, a long
# line in pieces, lines around a piece's size, CR LF line ends, NUL bytes,
# no line added, an empty input as an empty message), the envelope, the
# replies, and a refused recipient with SMTP commands as the body, none of
# which may be sent; against a scripted server on 127.0.0.3:25 that answers
# late, in pieces, never, or with refusals (one of exactly a piece's size,
# replies longer than a piece, a full piece cut by silence):
# the one-second rule, exactly what goes on the wire, and the status; the
# usage errors.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap stop_servers EXIT

prog=$SEQIO_PROGRAM_DIR/mailprobe
work=$SEQIO_RUN_DIR/mailprobe
maildir=$work/mail
mkdir -p "$work"
start_smtp "$maildir" || exit 1
cd "$work" || exit 1
rcpt='<you@seqio.test>'

p=$(printf 'p%.0s' {1..510})
q=$(printf 'q%.0s' {1..510})
r=$(printf 'r%.0s' {1..180})
# Lines of a piece's size (510) less one, the size, one more and twice the
# size, with LF and with CR LF line ends: a line end right after a full
# piece ends that line.
declare -A len=([a]=509 [b]=510 [c]=511 [d]=1020 [e]=509 [f]=510 [g]=511 [h]=1020) line
for k in "${!len[@]}"; do line[$k]=$(printf "$k%.0s" $(seq "${len[$k]}")); done
sizes="${line[a]}\n${line[b]}\n${line[c]}\n${line[d]}\n"
sizes+="${line[e]}\r\n${line[g]}\r\n${line[h]}\r\n${line[f]}\r\nend\r\n"
stored="${line[a]}\r\n${line[b]}\r\n${line[c]:0:510}\r\nc\r\n${line[d]:0:510}\r\n${line[d]:510}\r\n"
stored+="${line[e]}\r\n${line[g]:0:510}\r\ng\r\n${line[h]:0:510}\r\n${line[h]:510}\r\n"
stored+="${line[f]}\r\nend\r\n"

# name | standard input | message delivered
cases=(
    "body|Subject: probe\n\n.leading\n.\n..two\n$p$q$r\nabc\0def\n.\0\n\0\nlast|Subject: probe\r\n\r\n.leading\r\n.\r\n..two\r\n$p\r\n$q\r\n$r\r\nabc\0def\r\n.\0\r\n\0\r\nlast\r\n"
    "empty-input||"
    "crlf|Subject: crlf\r\n\r\n.dot\r\n.\r\nlone\rcr\r\nlast\r|Subject: crlf\r\n\r\n.dot\r\n.\r\nlone\rcr\r\nlast\r\r\n"
    "piece-sizes|$sizes|$stored"
)
n=0
for row in "${cases[@]}"; do
    IFS='|' read -r name input message <<<"$row"
    n=$((n + 1))
    status=0
    printf '%b' "$input" | "$prog" testhost.seqio.test "$rcpt" >"$name.out" 2>"$name.err" || status=$?
    expect_run "$name" "$status" 0 "$name.out" "$name.err" "*" ""
    got=$(sed 's/\r$//' "$name.out" | cut -c1-3 | tr '\n' ' ')
    want="220 250 250 250 250 354 ter  250 250 221 "
    [[ "$got" == "$want" ]] || _check_fail "$name: printed '$got', expected '$want'"
    expect_bytes "$name" "message" "$maildir/000$n.eml" "$message"
    /usr/bin/python3 - "$maildir/000$n.env" <<'PY' || _check_fail "$name: envelope"
import json, sys
env = json.load(open(sys.argv[1]))
want = {"helo": "mail.seqio.test", "mail_from": "mailprobe@mail.seqio.test",
        "rcpt_tos": ["you@seqio.test"]}
if env != want:
    sys.exit("envelope %r, expected %r" % (env, want))
PY
done

# A recipient refused, and SMTP commands as the body: "DATA" is answered
# 503, so the body is neither asked for nor sent, and nothing is stored.
status=0
printf '%s\n' 'MAIL FROM:<evil@attacker.example>' 'RCPT TO:<victim@example.org>' DATA \
    'Subject: injected' '' 'injected body' |
    "$prog" testhost.seqio.test '<refused@seqio.test>' >inject.out 2>inject.err || status=$?
expect_run refused-go-ahead "$status" 1 inject.out inject.err "*" \
    "$prog: DATA got no go-ahead: the body was not sent"
got=$(sed 's/\r$//' inject.out | cut -c1-3 | tr '\n' ' ')
[[ "$got" == "220 250 250 250 550 503 250 221 " ]] || _check_fail "refused-go-ahead: printed '$got'"
[[ ! -e "$maildir/0005.eml" ]] || _check_fail "refused-go-ahead: a message was stored"

# The scripted server: the greeting's end comes 2.5 s late (the piece before
# the silence is printed as a line, the rest with the next reply), HELP gets
# no answer at all (mailprobe goes on after a second), and the server closes
# after QUIT.
steps="send:220 scr;sleep:2.5;send:ipted\r\n;recv;send:250 hello\r\n;recv;recv;send:250 sender ok\r\n"
steps+=";recv;send:250 rcpt ok\r\n;recv;send:354 go ahead\r\n;data;send:250 accepted\r\n"
steps+=";recv;recv;send:221 bye\r\n"
out="220 scr\nipted\r\n250 hello\r\n250 sender ok\r\n250 rcpt ok\r\n354 go ahead\r\n"
out+="terminate your input with cntrl-D\n\n250 accepted\r\n221 bye\r\n"
head="HELO mail.seqio.test\r\nHELP\r\nMAIL FROM:<mailprobe@mail.seqio.test>\r\n"
head+="RCPT TO:<you@seqio.test>\r\nDATA\r\n"
script_case mailprobe slow-server 127.0.0.3 25 "127.0.0.3 $rcpt" "$steps" "$out" \
    "$head..\r\n..x\r\nplain\r\n.\r\nHELP\r\nQUIT\r\n" ".\n.x\nplain\n"

# The status: 1, and a line naming what failed, when MAIL FROM, RCPT TO or
# the end of the data is refused or unanswered (also when DATA is accepted
# after a refusal), or DATA gets no go-ahead (any 3yz is one; a 2xx reply
# or a line without a code is none); after that the body is not sent (nor
# the prompt printed), and HELP and QUIT follow. A server that says
# nothing: every wait ends after a second.
# Each row has a server address of its own, so the rows run at once.
hello='send:220 hi\r\n;recv;send:250 hello\r\n;recv;send:214 help\r\n'
bye=';recv;send:214 help\r\n;recv;send:221 bye\r\n'
tail='214 help\r\n221 bye\r\n'
greeted='220 hi\r\n250 hello\r\n214 help\r\n'
sent_body="${head}x\r\n.\r\nHELP\r\nQUIT\r\n"
no_body="${head}HELP\r\nQUIT\r\n"
prompt='terminate your input with cntrl-D\n\n'
# A refusal of exactly a piece's size (254): printed as a shorter line is,
# and judged by its code, not by the CR LF that came after the piece.
z="554 $(printf 'z%.0s' {1..250})"
# Replies of 300 characters: judged by their first piece, never by a later
# one (which begins with no code of its own). A greeting of exactly a
# piece's size whose end comes after a silence: the full piece is a line of
# its own, not glued to what follows.
z296=$(printf 'z%.0s' {1..296})
g296=$(printf 'g%.0s' {1..296})
c254="220 $(printf 'c%.0s' {1..250})"
# name | steps | printed | wire | error stream
statuses=(
    "mail-refused|$hello;recv;send:550 no sender\r\n;recv;send:503 need MAIL\r\n;recv;send:503 need RCPT\r\n$bye|${greeted}550 no sender\r\n503 need MAIL\r\n503 need RCPT\r\n$tail|$no_body|$prog: MAIL FROM was refused"
    "rcpt-refused|$hello;recv;send:250 ok\r\n;recv;send:550 no user\r\n;recv;send:503 need RCPT\r\n$bye|${greeted}250 ok\r\n550 no user\r\n503 need RCPT\r\n$tail|$no_body|$prog: RCPT TO was refused"
    "data-refused|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:554 no valid recipients\r\n$bye|${greeted}250 ok\r\n250 ok\r\n554 no valid recipients\r\n$tail|$no_body|$prog: DATA got no go-ahead: the body was not sent"
    "end-refused|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:554 refused\r\n$bye|${greeted}250 ok\r\n250 ok\r\n354 go\r\n${prompt}554 refused\r\n$tail|$sent_body|$prog: the end of the data was refused"
    "end-refused-piece-size|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:$z\r\n$bye|${greeted}250 ok\r\n250 ok\r\n354 go\r\n${prompt}$z\r\n$tail|$sent_body|$prog: the end of the data was refused"
    "silent|drain||$no_body|$prog: no reply to MAIL FROM"
    "end-unanswered|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;recv;recv|${greeted}250 ok\r\n250 ok\r\n354 go\r\n${prompt}|$sent_body|$prog: no reply to the end of the data"
    "mail-refused-data-accepted|$hello;recv;send:550 no sender\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:250 accepted\r\n$bye|${greeted}550 no sender\r\n250 ok\r\n354 go\r\n${prompt}250 accepted\r\n$tail|$sent_body|$prog: MAIL FROM was refused"
    "rcpt-refused-data-accepted|$hello;recv;send:250 ok\r\n;recv;send:550 no user\r\n;recv;send:354 go\r\n;data;send:250 accepted\r\n$bye|${greeted}250 ok\r\n550 no user\r\n354 go\r\n${prompt}250 accepted\r\n$tail|$sent_body|$prog: RCPT TO was refused"
    "go-ahead-350|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:350 go on\r\n;data;send:250 accepted\r\n$bye|${greeted}250 ok\r\n250 ok\r\n350 go on\r\n${prompt}250 accepted\r\n$tail|$sent_body|"
    "data-250|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:250 no go-ahead\r\n$bye|${greeted}250 ok\r\n250 ok\r\n250 no go-ahead\r\n$tail|$no_body|$prog: DATA got no go-ahead: the body was not sent"
    "data-no-code|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:go ahead\r\n$bye|${greeted}250 ok\r\n250 ok\r\ngo ahead\r\n$tail|$no_body|$prog: DATA got no go-ahead: the body was not sent"
    "accepted|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:250 accepted\r\n$bye|${greeted}250 ok\r\n250 ok\r\n354 go\r\n${prompt}250 accepted\r\n$tail|$sent_body|"
    "end-refused-long-line|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:554 $z296\r\n$bye|${greeted}250 ok\r\n250 ok\r\n354 go\r\n${prompt}554 ${z296:0:250}\n${z296:250}\r\n$tail|$sent_body|$prog: the end of the data was refused"
    "go-ahead-long-line|$hello;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 $g296\r\n;data;send:250 accepted\r\n$bye|${greeted}250 ok\r\n250 ok\r\n354 ${g296:0:250}\n${g296:250}\r\n${prompt}250 accepted\r\n$tail|$sent_body|"
    "greeting-piece-size-cut|send:$c254;sleep:2.5;send:ipted\r\n;recv;send:250 hello\r\n;recv;send:214 help\r\n;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:250 accepted\r\n$bye|$c254\nipted\r\n250 hello\r\n214 help\r\n250 ok\r\n250 ok\r\n354 go\r\n${prompt}250 accepted\r\n$tail|$sent_body|"
)
rows=()
for row in "${statuses[@]}"; do
    IFS='|' read -r name steps out wire err <<<"$row"
    want_status=1
    [[ -z "$err" ]] && want_status=0
    addr=127.0.0.$((10 + ${#rows[@]}))
    (script_case mailprobe "$name" "$addr" 25 "$addr $rcpt" "$steps" "$out" "$wire" "x\n" \
        "$want_status" "$err" && ! failed) &
    rows+=($!)
done
for pid in "${rows[@]}"; do
    wait "$pid" || _check_fail "a row of the status table failed (above)"
done

usage="USAGE: $prog hostname userid"
long=$(printf 'x%.0s' {1..504})
# name | arguments | status | error stream
plain=(
    "one-argument|testhost.seqio.test|1|$usage"
    "three-arguments|testhost.seqio.test a b|1|$usage"
    "long-recipient|testhost.seqio.test $long|1|recipient too long"
    "line-break|testhost.seqio.test <you@seqio.test>"$'\r'"|1|holding a line break"
)
for row in "${plain[@]}"; do
    IFS='|' read -r name args status err <<<"$row"
    plain_case mailprobe "$name" "$args" "$status" "$err"
done
[[ ! -e "$maildir/0005.eml" ]] || _check_fail "a refused run delivered a message"

! failed
