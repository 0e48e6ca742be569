#!/usr/bin/env bash
# mailprobe against the real SMTP server (aiosmtpd on 127.0.0.1:25): the
# body typed on standard input as delivered (periods, a long line in pieces,
# CR LF line ends, an empty input), the envelope, the replies; against a scripted server on
# 127.0.0.3:25 that answers late, in pieces or never: the one-second rule
# and exactly what goes on the wire; the usage errors.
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

# name | standard input | message delivered
cases=(
    "body|Subject: probe\n\n.leading\n.\n..two\n$p$q$r\nlast|Subject: probe\r\n\r\n.leading\r\n.\r\n..two\r\n$p\r\n$q\r\n$r\r\nlast\r\n\r\n"
    "empty-input||\r\n"
    "crlf|Subject: crlf\r\n\r\n.dot\r\n.\r\nlone\rcr\r\nlast\r|Subject: crlf\r\n\r\n.dot\r\n.\r\nlone\rcr\r\nlast\r\r\n\r\n"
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

# The scripted server: the greeting's end comes 2.5 s late (the piece before
# the silence is printed as a line, the rest with the next reply), HELP gets
# no answer at all (mailprobe goes on after a second), DATA's answer comes
# 2.5 s late (so it is printed after the prompt, with a later command), and
# the server closes after QUIT.
steps="send:220 scr;sleep:2.5;send:ipted\r\n;recv;send:250 hello\r\n;recv;recv;send:250 sender ok\r\n"
steps+=";recv;send:250 rcpt ok\r\n;recv;sleep:2.5;send:354 go ahead\r\n;data;send:250 accepted\r\n"
steps+=";recv;recv;send:221 bye\r\n"
out="220 scr\nipted\r\n250 hello\r\n250 sender ok\r\n250 rcpt ok\r\n"
out+="terminate your input with cntrl-D\n\n354 go ahead\r\n250 accepted\r\n221 bye\r\n"
wire="HELO mail.seqio.test\r\nHELP\r\nMAIL FROM:<mailprobe@mail.seqio.test>\r\n"
wire+="RCPT TO:<you@seqio.test>\r\nDATA\r\n..\r\n..x\r\nplain\r\n\r\n.\r\nHELP\r\nQUIT\r\n"
script_case mailprobe slow-server 127.0.0.3 25 "127.0.0.3 $rcpt" "$steps" "$out" "$wire" ".\n.x\nplain\n"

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
[[ ! -e "$maildir/0004.eml" ]] || _check_fail "a refused run delivered a message"

! failed
