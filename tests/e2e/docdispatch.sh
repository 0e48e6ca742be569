#!/usr/bin/env bash
# docdispatch against a scripted server first (on port 25 of this machine's
# host name): a file of SMTP commands whose "DATA" is refused, none of
# whose lines may be sent, and whole replies (a two-line greeting, a
# multi-line reply whose last line is longer than a piece, one whose first
# line fills a piece exactly, a refusal at the end of the data). Then
# against the real SMTP server (aiosmtpd, same address): what is delivered
# for each file (separator line, lines as they are in the file, byte for
# byte: leading periods, CR LF line ends and NUL bytes included, long lines
# in pieces, lines around a piece's size, no line added; an empty file), the
# envelope, one reply per command, the refused lone period, messages the
# server refuses, the file of commands again, files that cannot be opened
# or read (from the start, or part way on a failing disk), and the errors
# before any dialogue.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
# shellcheck source=tests/e2e/faultydisk.sh
source "$here/faultydisk.sh"
trap 'stop_servers; release_failing_files' EXIT

prog=$SEQIO_PROGRAM_DIR/docdispatch
work=$SEQIO_RUN_DIR/docdispatch
maildir=$work/mail
mkdir -p "$work"
cd "$work" || exit 1

# The sender's host: the name of the connected socket's local address.
host=$(getent hosts 127.0.0.1 | awk '{print $2; exit}')
rcpt='<you@seqio.test>'
sep='------------------------'
printf 'second file\n' >two.txt
printf '%s\n' 'MAIL FROM:<evil@attacker.example>' 'RCPT TO:<victim@example.org>' DATA \
    'Subject: injected' '' 'injected body' >inject.txt

# The scripted server, on the address aiosmtpd takes later.
export USER=tester
sender="MAIL FROM:<tester@$host>\r\n"
# The recipient refused, "DATA" answered 503: nothing of inject.txt is sent,
# RSET ends the transaction, and two.txt is delivered.
steps='send:220 scripted\r\n;recv;send:250 hello\r\n;recv;send:250 sender ok\r\n'
steps+=';recv;send:550 no such user\r\n;recv;send:503 need RCPT\r\n;recv;send:250 reset\r\n'
steps+=';recv;send:250 sender ok\r\n;recv;send:250 rcpt ok\r\n;recv;send:354 go ahead\r\n'
steps+=';data;send:250 accepted\r\n;recv;send:221 bye\r\n'
out='220 scripted\r\n250 hello\r\n250 sender ok\r\n550 no such user\r\n503 need RCPT\r\n'
out+='250 reset\r\n250 sender ok\r\n250 rcpt ok\r\n354 go ahead\r\n250 accepted\r\n221 bye\r\n'
wire="HELO $host\r\n${sender}RCPT TO:$rcpt\r\nDATA\r\nRSET\r\n${sender}RCPT TO:$rcpt\r\nDATA\r\n"
wire+="\r\n${sep}two.txt${sep}\r\nsecond file\r\n.\r\nQUIT\r\n"
script_case docdispatch no-go-ahead 127.0.0.1 25 "$rcpt inject.txt two.txt" "$steps" "$out" \
    "$wire" "" 1 "$prog: the message of inject.txt was not accepted"
# Whole replies: a greeting of two lines; a HELO reply whose last line is
# longer than a piece (its second piece looks like a line that goes on, but
# only a line's beginning says so), each piece printed as a line; a RCPT
# reply whose first line fills a piece exactly (its CR LF, left for the next
# read, ends it: printed with it, and no line of its own that could end the
# reply); a message refused at the end of the data, judged as the
# message's, and QUIT's reply read as QUIT's.
x=$(printf 'x%.0s' {1..250})
steps="send:220-first\r\n220 second\r\n;recv;send:250-hello\r\n250 $x""999-not a new line\r\n"
steps+=";recv;send:250 sender ok\r\n;recv;send:250-$x\r\n250 rcpt ok\r\n;recv;send:354 go ahead\r\n"
steps+=';data;send:554 refused at the end\r\n;recv;send:221 bye\r\n'
out="220-first\r\n220 second\r\n250-hello\r\n250 $x\n999-not a new line\r\n250 sender ok\r\n"
out+="250-$x\r\n250 rcpt ok\r\n354 go ahead\r\n554 refused at the end\r\n221 bye\r\n"
wire="HELO $host\r\n${sender}RCPT TO:$rcpt\r\nDATA\r\n\r\n${sep}two.txt${sep}\r\nsecond file\r\n"
wire+='.\r\nQUIT\r\n'
script_case docdispatch whole-replies 127.0.0.1 25 "$rcpt two.txt" "$steps" "$out" "$wire" "" 1 \
    "$prog: the message of two.txt was not accepted"
# One row each: the server stores a.txt, then ends the connection (421) at
# the end of b.txt's data, at its recipient or at DATA: b.txt is named as not
# accepted before anything more is sent, then c.txt as not sent, then what
# ended the run; closed with b.txt under way, both are not sent. DATA
# refused alone; a go-ahead other than 354; a 2xx reply or a line without a
# code to DATA, after which no line of the file is sent; a reply judged by
# its last line, whatever its first says; a reply line longer than a piece,
# whose later piece is no reply of its own. Every message accepted, a
# server that closes or resets instead of answering QUIT has done the job:
# status 0, and a line saying so; with a message refused, the status stays 1.
for f in a b c; do printf '%s\n' "$f" >$f.txt; done
greet='send:220 scripted\r\n;recv;send:250 hello\r\n'
greeted='220 scripted\r\n250 hello\r\n'
envelope='recv;send:250 sender ok\r\n;recv;send:250 rcpt ok\r\n'
enveloped='250 sender ok\r\n250 rcpt ok\r\n'
sent_envelope="${sender}RCPT TO:$rcpt\r\n"
body() { printf '%s' "\r\n${sep}$1.txt${sep}\r\n$1\r\n.\r\n"; }
stored="$envelope;recv;send:354 go ahead\r\n;data;send:250 stored\r\n"
stored_out="${enveloped}354 go ahead\r\n250 stored\r\n"
stored_wire="HELO $host\r\n${sent_envelope}DATA\r\n$(body a)"
bye=';recv;send:221 bye\r\n'
named_b="$prog: the message of b.txt was not accepted\n$prog: the message of c.txt was not sent\n"
named_a="$prog: the message of a.txt was not accepted\n"
unsent_b="$prog: the message of b.txt was not sent\n$prog: the message of c.txt was not sent\n"
quit_unanswered="$prog: the server ended the connection without a reply to QUIT\n"
x300=$(printf 'x%.0s' {1..300})
# name | files | steps | printed ("*": not checked) | wire | status | error
# stream, but for a last line saying what ended the run
rows=(
    "421-at-the-end|a b c|$greet;$stored;$envelope;recv;send:354 go ahead\r\n;data;send:421 closing\r\n|$greeted$stored_out${enveloped}354 go ahead\r\n421 closing\r\n|$stored_wire${sent_envelope}DATA\r\n$(body b)|1|$named_b"
    "421-at-rcpt|a b c|$greet;$stored;recv;send:250 sender ok\r\n;recv;send:421 closing\r\n|$greeted${stored_out}250 sender ok\r\n421 closing\r\n|$stored_wire$sent_envelope|1|$named_b"
    "421-at-data|a b c|$greet;$stored;$envelope;recv;send:421 closing\r\n|$greeted$stored_out${enveloped}421 closing\r\n|$stored_wire${sent_envelope}DATA\r\n|1|$named_b"
    "closed-at-mail|a b c|$greet;$stored;recv|$greeted$stored_out|$stored_wire$sender|1|$unsent_b"
    "data-451|a|$greet;$envelope;recv;send:451 local error\r\n$bye|$greeted${enveloped}451 local error\r\n221 bye\r\n|HELO $host\r\n${sent_envelope}DATA\r\nQUIT\r\n|1|$named_a"
    "go-ahead-350|a|$greet;$envelope;recv;send:350 go on\r\n;data;send:250 stored\r\n$bye|$greeted${enveloped}350 go on\r\n250 stored\r\n221 bye\r\n|HELO $host\r\n${sent_envelope}DATA\r\n$(body a)QUIT\r\n|0|"
    "data-250|a|$greet;$envelope;recv;send:250 no go-ahead\r\n$bye|$greeted${enveloped}250 no go-ahead\r\n221 bye\r\n|HELO $host\r\n${sent_envelope}DATA\r\nQUIT\r\n|1|$named_a"
    "data-no-code|a|$greet;$envelope;recv;send:go ahead\r\n$bye|$greeted${enveloped}go ahead\r\n221 bye\r\n|HELO $host\r\n${sent_envelope}DATA\r\nQUIT\r\n|1|$named_a"
    "last-line-judges|a|$greet;$envelope;recv;send:354 go ahead\r\n;data;send:250-queued\r\n554 refused after all\r\n$bye|$greeted${enveloped}354 go ahead\r\n250-queued\r\n554 refused after all\r\n221 bye\r\n|HELO $host\r\n${sent_envelope}DATA\r\n$(body a)QUIT\r\n|1|$named_a"
    "long-reply-line|a|send:220 scripted\r\n;recv;send:250 $x300\r\n;$envelope;recv;send:354 go ahead\r\n;data;send:250 stored\r\n$bye|220 scripted\r\n250 ${x300:0:250}\n${x300:250}\r\n${stored_out}221 bye\r\n|HELO $host\r\n${sent_envelope}DATA\r\n$(body a)QUIT\r\n|0|"
    "closed-at-quit|a|$greet;$stored;recv|$greeted$stored_out|${stored_wire}QUIT\r\n|0|$quit_unanswered"
    "reset-at-quit|a|$greet;$stored;recv;reset|$greeted$stored_out|${stored_wire}QUIT\r\n|0|$quit_unanswered"
    "refused-closed-at-quit|a|$greet;recv;send:250 sender ok\r\n;recv;send:550 no such user\r\n;recv;send:503 need RCPT\r\n;recv|${greeted}250 sender ok\r\n550 no such user\r\n503 need RCPT\r\n|HELO $host\r\n${sent_envelope}DATA\r\nQUIT\r\n|1|$named_a"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name names steps out wire want_status err <<<"$row"
    args=$rcpt
    for f in $names; do args+=" $f.txt"; done
    script_case_named docdispatch "$name" 127.0.0.1 25 "$args" "$steps" "$out" "$wire" \
        "$want_status" "$err"
done
unset USER

start_smtp "$maildir" || exit 1

# The first three characters of each printed line: the reply codes.
codes() { sed 's/\r$//' "$1" | cut -c1-3 | tr '\n' ' '; }
expect_codes() {
    local name=$1 file=$2 want=$3 got
    got=$(codes "$file")
    [[ "$got" == "$want" ]] || _check_fail "$name: replies '$got', expected '$want'"
}
# The number of messages the server has stored.
expect_stored() {
    local name=$1 want=$2 got
    got=$(find "$maildir" -name '*.eml' | wc -l)
    ((got == want)) || _check_fail "$name: $got messages stored, expected $want"
}

p=$(printf 'p%.0s' {1..510})
q=$(printf 'q%.0s' {1..510})
r=$(printf 'r%.0s' {1..180})
printf 'first line\n.x\n..y\n%s\nlast' "$p$q$r" >one.txt
printf 'a\nb\n.\nc\n' >dot.txt
printf 'a\r\nb\r\n.\r\nc\r\n' >dot-crlf.txt
# CR LF line ends, leading periods, a lone CR inside a line, and a last
# line without a line end whose CR is a lone one too.
printf 'Subject: crlf\r\n\r\n.dot\r\n..two\r\nlone\rcr\r\n\r\nlast\r' >crlf.txt

# A lone period, with LF or CR LF line ends: refused after the lines before
# it; the message is never finished, so nothing is delivered.
for name in dot dot-crlf; do
    status=0
    USER=tester "$prog" "$rcpt" $name.txt >$name.out 2>$name.err || status=$?
    expect_run "lone-period $name" "$status" 1 $name.out $name.err "*" \
        "$prog: char '.' on a line of its own"
    expect_bytes "lone-period $name" "error stream" $name.err \
        "$prog: char '.' on a line of its own\n"
    expect_codes "lone-period $name" $name.out "220 250 250 250 354 "
done
expect_stored lone-period 0

# NUL bytes inside a line and after a period: each line goes out whole,
# and a period followed by NUL is no lone period.
printf 'abc\0def\n.\0\n\0\nend\n' >nul.txt
: >empty.txt

# Five files, each delivered with its lines as they are in it; the empty
# one as the separator line alone.
status=0
USER=tester "$prog" "$rcpt" one.txt crlf.txt two.txt nul.txt empty.txt >run.out 2>run.err ||
    status=$?
expect_run five-files "$status" 0 run.out run.err "*" ""
expect_codes five-files run.out \
    "220 250 $(for _ in 1 2 3 4 5; do printf '250 250 354 250 '; done)221 "
expect_bytes five-files "message 1" "$maildir/0001.eml" \
    "\r\n${sep}one.txt${sep}\r\nfirst line\r\n.x\r\n..y\r\n$p\r\n$q\r\n$r\r\nlast\r\n"
expect_bytes five-files "message 2" "$maildir/0002.eml" \
    "\r\n${sep}crlf.txt${sep}\r\nSubject: crlf\r\n\r\n.dot\r\n..two\r\nlone\rcr\r\n\r\nlast\r\r\n"
expect_bytes five-files "message 3" "$maildir/0003.eml" "\r\n${sep}two.txt${sep}\r\nsecond file\r\n"
expect_bytes five-files "message 4" "$maildir/0004.eml" \
    "\r\n${sep}nul.txt${sep}\r\nabc\0def\r\n.\0\r\n\0\r\nend\r\n"
expect_bytes five-files "message 5" "$maildir/0005.eml" "\r\n${sep}empty.txt${sep}\r\n"
expect_stored five-files 5
for n in 1 2 3 4 5; do
    /usr/bin/python3 - "$maildir/000$n.env" "$host" <<'PY' || _check_fail "five-files: envelope $n"
import json, sys
env = json.load(open(sys.argv[1]))
host = sys.argv[2]
want = {"helo": host, "mail_from": "tester@" + host, "rcpt_tos": ["you@seqio.test"]}
if env != want:
    sys.exit("envelope %r, expected %r" % (env, want))
PY
done

# Messages the server refuses: the dialogue goes on through every file, the
# refused ones are named, the status is 1.
printf 'X-Maildrop: refuse\n' >refuse.txt
status=0
USER=tester "$prog" "$rcpt" refuse.txt two.txt >refused.out 2>refused.err || status=$?
expect_run refused-data "$status" 1 refused.out refused.err "*" \
    "$prog: the message of refuse.txt was not accepted"
expect_codes refused-data refused.out "220 250 250 250 354 550 250 250 354 250 221 "
grep -q two.txt refused.err && _check_fail "refused-data: two.txt named as refused"
expect_bytes refused-data "message 6" "$maildir/0006.eml" "\r\n${sep}two.txt${sep}\r\nsecond file\r\n"
status=0
USER=tester "$prog" '<refused@seqio.test>' two.txt >refused-rcpt.out 2>refused-rcpt.err ||
    status=$?
expect_run refused-recipient "$status" 1 refused-rcpt.out refused-rcpt.err "*" \
    "$prog: the message of two.txt was not accepted"
expect_codes refused-recipient refused-rcpt.out "220 250 250 550 503 221 "
expect_stored refused 6
# The file of SMTP commands, its recipient ("refused-first") refused for the
# first message and accepted for the second: nothing of it is sent, so
# nothing is stored for the addresses it names; after RSET the next file is
# delivered.
status=0
USER=tester "$prog" '<refused-first@seqio.test>' inject.txt two.txt >inject.out 2>inject.err ||
    status=$?
expect_run refused-go-ahead "$status" 1 inject.out inject.err "*" \
    "$prog: the message of inject.txt was not accepted"
expect_bytes refused-go-ahead "error stream" inject.err \
    "$prog: the message of inject.txt was not accepted\n"
expect_codes refused-go-ahead inject.out "220 250 250 550 503 250 250 250 354 250 221 "
expect_stored refused-go-ahead 7
expect_bytes refused-go-ahead "message 7" "$maildir/0007.eml" "\r\n${sep}two.txt${sep}\r\nsecond file\r\n"
grep -q '"refused-first@seqio.test"' "$maildir/0007.env" ||
    _check_fail "refused-go-ahead: envelope $(cat "$maildir/0007.env")"
grep -lE 'victim|evil' "$maildir"/*.env && _check_fail "refused-go-ahead: the file's commands were obeyed"

# A file that cannot be opened or read ends the run, named with the
# system's reason, before anything of its message is sent; the messages
# before it are delivered.
mkdir -p directory.txt
for row in "missing.txt|open|No such file or directory" "directory.txt|read|Is a directory"; do
    IFS='|' read -r name verb reason <<<"$row"
    status=0
    USER=tester "$prog" "$rcpt" two.txt "$name" one.txt >bad.out 2>bad.err || status=$?
    expect_run "unreadable $name" "$status" 1 bad.out bad.err "*" \
        "$prog: cannot $verb $name: $reason"
    expect_codes "unreadable $name" bad.out "220 250 250 250 354 250 "
done
expect_stored unreadable 9
# A read failing part way (a disk that fails after the file's first block):
# the message is left unfinished, and the server drops it.
/usr/bin/python3 -c 'import sys
sys.stdout.write("".join("line %05d of the body\n" % i for i in range(500)))' >long.txt
if failing_file "$work/disk" long.txt; then
    status=0
    USER=tester "$prog" "$rcpt" "$work/disk/body" >cut.out 2>cut.err || status=$?
    expect_run "read fails part way" "$status" 1 cut.out cut.err "*" \
        "$prog: cannot read $work/disk/body: Input/output error"
    expect_codes "read fails part way" cut.out "220 250 250 250 354 "
else
    _check_fail "no failing disk for the test of a read failing part way"
fi
expect_stored "read fails part way" 9

# Lines of a piece's size (510) less one, the size, one more and twice the
# size, with LF and with CR LF line ends: a line end right after a full
# piece ends that line, and the next line follows it. Stored as in the file.
declare -A len=([a]=509 [b]=510 [c]=511 [d]=1020 [e]=509 [f]=510 [g]=511 [h]=1020) line
for k in "${!len[@]}"; do line[$k]=$(printf "$k%.0s" $(seq "${len[$k]}")); done
printf '%s\n' "${line[a]}" "${line[b]}" "${line[c]}" "${line[d]}" >sizes.txt
printf '%s\r\n' "${line[e]}" "${line[g]}" "${line[h]}" "${line[f]}" end >>sizes.txt
status=0
USER=tester "$prog" "$rcpt" sizes.txt >sizes.out 2>sizes.err || status=$?
expect_run piece-sizes "$status" 0 sizes.out sizes.err "*" ""
expect_bytes piece-sizes "message 10" "$maildir/0010.eml" "\r\n${sep}sizes.txt${sep}\r\n${line[a]}\r\n\
${line[b]}\r\n${line[c]:0:510}\r\nc\r\n${line[d]:0:510}\r\n${line[d]:510}\r\n${line[e]}\r\n\
${line[g]:0:510}\r\ng\r\n${line[h]:0:510}\r\n${line[h]:510}\r\n${line[f]}\r\nend\r\n"

# Errors found before any connection is made.
long=$(printf 'x%.0s' {1..504})
status=0
"$prog" "$rcpt" >usage.out 2>usage.err || status=$?
expect_run usage "$status" 1 usage.out usage.err "" "USAGE: $prog recipient-email-addr files..."
status=0
env -u USER "$prog" "$rcpt" one.txt >nouser.out 2>nouser.err || status=$?
expect_run no-user "$status" 1 nouser.out nouser.err "" "USER is not set"
status=0
USER=tester "$prog" "$long" one.txt >long.out 2>long.err || status=$?
expect_run long-recipient "$status" 1 long.out long.err "" "recipient address too long"
status=0
USER=tester "$prog" "$rcpt" $'bad\r\n.\r\nname' >name.out 2>name.err || status=$?
expect_run line-break-in-name "$status" 1 name.out name.err "" "file name holds a line break"
expect_stored "errors before the dialogue" 10

! failed
