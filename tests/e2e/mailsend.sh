#!/usr/bin/env bash
# mailsend against a real SMTP server (aiosmtpd on 127.0.0.1:25, storing
# each message as received, dot-unstuffed): every file arrives as a message
# of its own whose data is the file byte for byte, its LF line ends as
# CR LF (a file with CR LF line ends keeps them as they are, an empty file
# is an empty message; only a last line without a line end gets one, as
# the end of the data needs it); each message is followed by "RSET", the
# dialogue by one "QUIT". Also: the usage error, a missing or too long
# sender, a recipient that tries to inject a command, messages the server
# refuses (status 1), files that cannot be read: a mistyped name, which must
# not mail standard input in its place, a directory, and a disk that fails
# part way; and a file of SMTP commands whose "DATA" is refused, against
# aiosmtpd and a scripted server on 127.0.0.3:25: none of its lines is sent.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/faultydisk.sh
source "$here/faultydisk.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap 'stop_servers; release_failing_files; _progtest_cleanup' EXIT

prog=$bin/mailsend
maildir=$work/mail
files=$work/files
mkdir -p "$files"

check_usage mailsend ' host recipient files...\n' mail.seqio.test you@seqio.test
check_usage mailsend ' host recipient files...\n'
ok "usage error"

start_smtp "$maildir"

/usr/bin/python3 - "$files" <<'PY'
import base64, os, random, sys
d = sys.argv[1]
def put(name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
put("1-lone-period", b"before\n.\nafter\n")
put("2-periods", b".one\n..two\n...three\nnot.at.start\n.\n")
head = b"".join(b"%08d filler\n" % i for i in range(64))  # 64 * 16 = 1024 bytes
assert len(head) == 1024 and head.endswith(b"\n")
# Byte 1024 begins a line and is a period; byte 2048 is a period inside a line.
body = head + b".starts the second block\n"
while len(body) + 100 <= 2040:
    body += b"y" * 99 + b"\n"
body += b"z" * (2048 - len(body)) + b".not a line start\n"
assert body[1024:1025] == b"." and body[2048:2049] == b"." and body[2047:2048] != b"\n"
put("3-period-at-1024", body)
put("4-no-final-newline", b"first line\nlast line without end")
put("5-empty", b"")
rnd = random.Random(7)
lines, size = [], 0
while size < 1 << 20:
    line = base64.b64encode(rnd.randbytes(57))
    if rnd.random() < 0.1:
        line = b"." + line
    lines.append(line + b"\n")
    size += len(line) + 1
put("6-one-mebibyte", b"".join(lines))
# CR LF line ends, one of them split by the first block boundary with a
# period after it that begins a line; a lone CR ending the second block.
crlf = bytearray(b"".join(b"%046d\r\n" % i for i in range(50)))  # 48-byte lines
crlf[1022:1026] = b"x\r\n."
crlf[2047:2048] = b"\r"
crlf += b"last\r\n"
assert crlf[1023:1025] == b"\r\n" and crlf[2048:2049] != b"\n"
put("7-crlf", bytes(crlf))
PY

status=0
(cd "$files" && USER=sender HOSTNAME=client.seqio.test bounded "$prog" mail.seqio.test \
    you@seqio.test 1-lone-period 2-periods 3-period-at-1024 4-no-final-newline 5-empty \
    6-one-mebibyte 7-crlf) >"$work/send.out" 2>"$work/send.err" || status=$?
expect_status "mailsend" 0 "$status"
[[ ! -s "$work/send.err" ]] || fail "mailsend wrote to the error stream: $(cat "$work/send.err")"

codes=$(sed 's/\r$//' "$work/send.out" | cut -c1-3 | tr '\n' ' ')
want="220 250 250 $(for _ in 1 2 3 4 5 6 7; do printf '250 250 354 250 250 '; done)221 "
[[ "$codes" == "$want" ]] || fail "replies '$codes', expected '$want'"
grep -q $'^250 OK\r$' "$work/send.out" || fail "replies are not shown as received"
ok "mailsend: one dialogue, RSET after each message, one QUIT"

/usr/bin/python3 - "$files" "$maildir" <<'PY' || fail "delivered messages differ"
import json, os, re, sys
files, maildir = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(files))
stored = sorted(n for n in os.listdir(maildir) if n.endswith(".eml"))
assert len(stored) == len(names), (stored, names)
for i, name in enumerate(names, 1):
    sent = open(os.path.join(files, name), "rb").read()
    got = open(os.path.join(maildir, "%04d.eml" % i), "rb").read()
    want = re.sub(rb"(?<!\r)\n", b"\r\n", sent)
    if want and not want.endswith(b"\r\n"):
        want += b"\r\n"
    if got != want:
        sys.exit("%s: %d bytes stored, %d expected" % (name, len(got), len(want)))
    env = json.load(open(os.path.join(maildir, "%04d.env" % i)))
    assert env["mail_from"] == "sender@client.seqio.test", env
    assert env["rcpt_tos"] == ["you@seqio.test"], env
print("ok: %d messages delivered byte for byte" % len(names))
PY

# The sender: missing, or longer than its 255 characters; nothing is sent.
long=$(printf '%0250d' 0)
for env in "USER=" "HOSTNAME=" "USER=$long HOSTNAME=client.seqio.test"; do
    status=0
    (unset USER HOSTNAME; export USER=sender HOSTNAME=client.seqio.test
     eval "export $env"; cd "$files" && bounded "$prog" mail.seqio.test you@seqio.test 5-empty) \
        >"$work/sender.out" 2>"$work/sender.err" || status=$?
    expect_status "mailsend with $env" 1 "$status"
    [[ ! -s "$work/sender.out" ]] || fail "mailsend with $env talked: $(cat "$work/sender.out")"
    grep -q 'USER' "$work/sender.err" || fail "mailsend with $env: $(cat "$work/sender.err")"
done
ok "mailsend: a missing or too long sender is refused before connecting"

# A recipient or sender holding a line end would add a command of its own:
# refused before connecting, naming what holds it.
# injection WHAT RECIPIENT USER HOSTNAME
injection() {
    local what=$1 rcpt=$2 user=$3 hostname=$4 status=0
    (cd "$files" && USER=$user HOSTNAME=$hostname bounded "$prog" mail.seqio.test "$rcpt" \
        1-lone-period) >"$work/inject.out" 2>"$work/inject.err" || status=$?
    expect_status "mailsend with a line break in the $what" 1 "$status"
    [[ ! -s "$work/inject.out" ]] || fail "$what with a line break: it talked: $(cat "$work/inject.out")"
    [[ $(cat "$work/inject.err") == "$prog: $what holds a line break" ]] ||
        fail "$what with a line break: $(cat "$work/inject.err")"
}
injection 'recipient address' $'you@seqio.test>\r\nRCPT TO:<victim@seqio.test' sender client.seqio.test
injection 'recipient address' $'you@seqio.test\n' sender client.seqio.test
injection USER you@seqio.test $'sender\r\nRCPT TO:<victim@seqio.test>' client.seqio.test
injection HOSTNAME you@seqio.test sender $'client.seqio.test\r'
[[ $(find "$maildir" -name '*.eml' | wc -l) == 7 ]] || fail "a message was delivered"
ok "mailsend: a recipient or sender with a line end is refused before connecting"

# A mistyped file name: what waits on standard input is not mailed in its
# place; mailsend names the file and fails before "DATA".
status=0
(cd "$files" && printf 'Subject: stdin\n\nfrom standard input\n' |
    USER=sender HOSTNAME=client.seqio.test bounded "$prog" mail.seqio.test you@seqio.test \
        2-perods) >"$work/typo.out" 2>"$work/typo.err" || status=$?
expect_status "mailsend with a mistyped file name" 1 "$status"
grep -q '2-perods: No such file or directory' "$work/typo.err" ||
    fail "mistyped file name: $(cat "$work/typo.err")"
if grep -q "^354" "$work/typo.out"; then fail "DATA was sent: $(cat "$work/typo.out")"; fi
[[ $(find "$maildir" -name '*.eml' | wc -l) == 7 ]] || fail "a message was delivered"
ok "mailsend: a file that cannot be opened is an error, standard input is not mailed"

# Messages the server refuses, at the end of the data and by their
# recipient: the dialogue goes on, each refused one is named, the status is
# 1; the one accepted is delivered.
printf 'X-Maildrop: refuse\n' >"$files/refuse-me"
status=0
(cd "$files" && USER=sender HOSTNAME=client.seqio.test bounded "$prog" mail.seqio.test \
    you@seqio.test refuse-me 2-periods) >"$work/refused.out" 2>"$work/refused.err" || status=$?
expect_status "mailsend with a refused message" 1 "$status"
codes=$(sed 's/\r$//' "$work/refused.out" | cut -c1-3 | tr '\n' ' ')
want="220 250 250 250 250 354 550 250 250 250 354 250 250 221 "
[[ "$codes" == "$want" ]] || fail "refused message: replies '$codes', expected '$want'"
[[ $(cat "$work/refused.err") == "$prog: the message of refuse-me was not accepted" ]] ||
    fail "refused message: $(cat "$work/refused.err")"
cmp -s "$maildir/0008.eml" <(sed 's/$/\r/' "$files/2-periods") ||
    fail "refused message: the next one was not delivered"
status=0
(cd "$files" && USER=sender HOSTNAME=client.seqio.test bounded "$prog" mail.seqio.test \
    refused@seqio.test 5-empty) >"$work/rcpt.out" 2>"$work/rcpt.err" || status=$?
expect_status "mailsend with a refused recipient" 1 "$status"
grep -q "^550" "$work/rcpt.out" || fail "refused recipient: $(cat "$work/rcpt.out")"
[[ $(cat "$work/rcpt.err") == "$prog: the message of 5-empty was not accepted" ]] ||
    fail "refused recipient: $(cat "$work/rcpt.err")"
[[ $(find "$maildir" -name '*.eml' | wc -l) == 8 ]] || fail "a refused message was delivered"
ok "mailsend: refused messages are named and make the status 1"

# A file that opens but cannot be read: refused before "DATA", no empty
# message in its place.
mkdir -p "$files/a-directory"
status=0
(cd "$files" && USER=sender HOSTNAME=client.seqio.test bounded "$prog" mail.seqio.test \
    you@seqio.test a-directory) >"$work/dir.out" 2>"$work/dir.err" || status=$?
expect_status "mailsend with a directory" 1 "$status"
grep -q 'a-directory: Is a directory' "$work/dir.err" || fail "directory: $(cat "$work/dir.err")"
if grep -q "^354" "$work/dir.out"; then fail "DATA was sent: $(cat "$work/dir.out")"; fi
[[ $(find "$maildir" -name '*.eml' | wc -l) == 8 ]] || fail "a message was delivered"
ok "mailsend: a file that cannot be read is an error before DATA"

# A read failing part way (a disk that fails after the file's first
# block): the end of the data is never sent, so the server drops the
# message.
failing_file "$work/disk" "$files/6-one-mebibyte" || fail "no failing disk"
status=0
USER=sender HOSTNAME=client.seqio.test bounded "$prog" mail.seqio.test you@seqio.test \
    "$work/disk/body" >"$work/cut.out" 2>"$work/cut.err" || status=$?
expect_status "mailsend with a read failing part way" 1 "$status"
grep -q "$work/disk/body: Input/output error" "$work/cut.err" ||
    fail "read failing part way: $(cat "$work/cut.err")"
codes=$(sed 's/\r$//' "$work/cut.out" | cut -c1-3 | tr '\n' ' ')
[[ "$codes" == "220 250 250 250 250 354 " ]] || fail "read failing part way: replies '$codes'"
[[ $(find "$maildir" -name '*.eml' | wc -l) == 8 ]] || fail "the message cut short was delivered"
ok "mailsend: a read failing part way leaves the message unfinished"

# A file of SMTP commands, its recipient refused: the server answers "DATA"
# with 503 and reads commands again, so the file's lines must not follow.
# mailsend sends none of them, names the file, and goes on in step with the
# next file. First against a scripted server, where the wire shows it.
printf '%s\n' 'MAIL FROM:<evil@attacker.example>' 'RCPT TO:<victim@example.org>' DATA \
    'Subject: injected' '' 'injected body' >"$files/inject"
export USER=sender HOSTNAME=client.seqio.test
host=$(getent hosts 127.0.0.1 | awk '{print $2; exit}')
sender='MAIL FROM:<sender@client.seqio.test>\r\n'
steps='send:220 scripted\r\n;recv;send:250 hello\r\n;recv;send:214 help\r\n'
steps+=';recv;send:250 sender ok\r\n;recv;send:550 no such user\r\n;recv;send:503 need RCPT\r\n'
steps+=';recv;send:250 reset\r\n;recv;send:250 sender ok\r\n;recv;send:250 rcpt ok\r\n'
steps+=';recv;send:354 go ahead\r\n;data;send:250 accepted\r\n;recv;send:250 reset\r\n'
steps+=';recv;send:221 bye\r\n'
out='220 scripted\r\n250 hello\r\n214 help\r\n250 sender ok\r\n550 no such user\r\n'
out+='503 need RCPT\r\n250 reset\r\n250 sender ok\r\n250 rcpt ok\r\n354 go ahead\r\n'
out+='250 accepted\r\n250 reset\r\n221 bye\r\n'
wire="HELO $host\r\nHELP \r\n${sender}RCPT TO:<you@seqio.test>\r\nDATA\r\nRSET\r\n"
wire+="${sender}RCPT TO:<you@seqio.test>\r\nDATA\r\n"
wire+='..one\r\n...two\r\n....three\r\nnot.at.start\r\n..\r\n.\r\nRSET\r\nQUIT\r\n'
script_case mailsend refused-data 127.0.0.3 25 "127.0.0.3 you@seqio.test $files/inject \
$files/2-periods" "$steps" "$out" "$wire" "" 1 "$prog: the message of $files/inject was not accepted"

# The scripted server again, one row each: it stores a.txt, then ends the
# connection (421) at the end of b.txt's data, or at its recipient: b.txt
# is named as not accepted before anything more is sent, then c.txt as not
# sent, then the socket error. Closed with b.txt under way, both are not
# sent. A go-ahead to "DATA" other than 354 is one still; a 2xx reply, or a
# line without a code, is none: no body, the file named, status 1. A server
# that stores a.txt and closes at its RSET leaves only b.txt unsent. Every
# message accepted, a server that closes or resets instead of answering
# QUIT has done the job: status 0, and a line saying so; with a message
# refused, the status stays 1.
u=$work/undone
mkdir -p "$u"
for f in a b c; do printf '%s\n' "$f" >"$u/$f.txt"; done
greet='send:220 scripted\r\n;recv;send:250 hello\r\n;recv;send:214 help\r\n'
greeted='220 scripted\r\n250 hello\r\n214 help\r\n'
envelope='recv;send:250 sender ok\r\n;recv;send:250 rcpt ok\r\n'
enveloped='250 sender ok\r\n250 rcpt ok\r\n'
sent_envelope="${sender}RCPT TO:<you@seqio.test>\r\n"
stored="$envelope;recv;send:354 go ahead\r\n;data;send:250 stored\r\n;recv;send:250 reset\r\n"
stored_out="${enveloped}354 go ahead\r\n250 stored\r\n250 reset\r\n"
stored_wire="${sent_envelope}DATA\r\na\r\n.\r\nRSET\r\n"
bye=';recv;send:250 reset\r\n;recv;send:221 bye\r\n'
named_b="$prog: the message of $u/b.txt was not accepted\n$prog: the message of $u/c.txt was not sent\n"
named_a="$prog: the message of $u/a.txt was not accepted\n"
unsent_b="$prog: the message of $u/b.txt was not sent\n$prog: the message of $u/c.txt was not sent\n"
quit_unanswered="$prog: the server ended the connection without a reply to QUIT\n"
sender_ok='250 sender ok\r\n'
# name | files | steps | printed | wire | status | error stream, but for a
# last line with the socket error
rows=(
    "421-at-the-end|a b c|$greet;$stored;$envelope;recv;send:354 go ahead\r\n;data;send:421 closing\r\n|$greeted$stored_out${enveloped}354 go ahead\r\n421 closing\r\n|HELO $host\r\nHELP \r\n$stored_wire${sent_envelope}DATA\r\nb\r\n.\r\n|1|$named_b"
    "421-at-rcpt|a b c|$greet;$stored;recv;send:250 sender ok\r\n;recv;send:421 closing\r\n|$greeted${stored_out}250 sender ok\r\n421 closing\r\n|HELO $host\r\nHELP \r\n$stored_wire$sent_envelope|1|$named_b"
    "closed-at-mail|a b c|$greet;$stored;recv|$greeted$stored_out|HELO $host\r\nHELP \r\n$stored_wire$sender|1|$unsent_b"
    "go-ahead-350|a|$greet;$envelope;recv;send:350 go on\r\n;data;send:250 stored\r\n$bye|$greeted${enveloped}350 go on\r\n250 stored\r\n250 reset\r\n221 bye\r\n|HELO $host\r\nHELP \r\n${sent_envelope}DATA\r\na\r\n.\r\nRSET\r\nQUIT\r\n|0|"
    "data-250|a|$greet;$envelope;recv;send:250 no go-ahead\r\n$bye|$greeted${enveloped}250 no go-ahead\r\n250 reset\r\n221 bye\r\n|HELO $host\r\nHELP \r\n${sent_envelope}DATA\r\nRSET\r\nQUIT\r\n|1|$named_a"
    "data-no-code|a|$greet;$envelope;recv;send:go ahead\r\n$bye|$greeted${enveloped}go ahead\r\n250 reset\r\n221 bye\r\n|HELO $host\r\nHELP \r\n${sent_envelope}DATA\r\nRSET\r\nQUIT\r\n|1|$named_a"
    "closed-at-rset|a b|$greet;$envelope;recv;send:354 go ahead\r\n;data;send:250 stored\r\n;recv|$greeted${enveloped}354 go ahead\r\n250 stored\r\n|HELO $host\r\nHELP \r\n$stored_wire|1|$prog: the message of $u/b.txt was not sent\n"
    "closed-at-quit|a|$greet;$stored;recv|$greeted$stored_out|HELO $host\r\nHELP \r\n${stored_wire}QUIT\r\n|0|$quit_unanswered"
    "reset-at-quit|a|$greet;$stored;recv;reset|$greeted$stored_out|HELO $host\r\nHELP \r\n${stored_wire}QUIT\r\n|0|$quit_unanswered"
    "refused-closed-at-quit|a|$greet;recv;send:250 sender ok\r\n;recv;send:550 no such user\r\n;recv;send:503 need RCPT\r\n;recv;send:250 reset\r\n;recv|$greeted${sender_ok}550 no such user\r\n503 need RCPT\r\n250 reset\r\n|HELO $host\r\nHELP \r\n${sent_envelope}DATA\r\nRSET\r\nQUIT\r\n|1|$named_a"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name names steps out wire want_status err <<<"$row"
    args="127.0.0.3 you@seqio.test"
    for f in $names; do args+=" $u/$f.txt"; done
    script_case_named mailsend "$name" 127.0.0.3 25 "$args" "$steps" "$out" "$wire" \
        "$want_status" "$err"
done
failed && fail "mailsend against a scripted server"
ok "mailsend: every message left undone is named; a go-ahead is any 3xx"

# The same against aiosmtpd, whose "refused-first" recipient is refused for
# the first message and accepted for the second: exactly that one is
# stored, and nothing for the addresses in the file.
status=0
(cd "$files" && bounded "$prog" mail.seqio.test refused-first@seqio.test inject 2-periods) \
    >"$work/inject-real.out" 2>"$work/inject-real.err" || status=$?
expect_status "mailsend with a refused DATA" 1 "$status"
[[ $(cat "$work/inject-real.err") == "$prog: the message of inject was not accepted" ]] ||
    fail "refused DATA: $(cat "$work/inject-real.err")"
codes=$(sed 's/\r$//' "$work/inject-real.out" | cut -c1-3 | tr '\n' ' ')
want="220 250 250 250 550 503 250 250 250 354 250 250 221 "
[[ "$codes" == "$want" ]] || fail "refused DATA: replies '$codes', expected '$want'"
[[ $(find "$maildir" -name '*.eml' | wc -l) == 9 ]] || fail "refused DATA: not one message stored"
cmp -s "$maildir/0009.eml" <(sed 's/$/\r/' "$files/2-periods") ||
    fail "refused DATA: the next file was not delivered as it is"
grep -q '"refused-first@seqio.test"' "$maildir/0009.env" || fail "refused DATA: $(cat "$maildir/0009.env")"
if grep -lE 'victim|evil' "$maildir"/*.env; then fail "refused DATA: the file's commands were obeyed"; fi
failed && fail "refused DATA against a scripted server"
ok "mailsend: no line of a file is sent after a refused DATA"
