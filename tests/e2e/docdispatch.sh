#!/usr/bin/env bash
# docdispatch against the real SMTP server (aiosmtpd on port 25 of this
# machine's host name): what is delivered for each file (separator line,
# lines as they are in the file, leading periods and CR LF line ends
# included, long lines in pieces), the envelope, one reply line per command,
# the refused lone period, messages the server refuses, files that cannot be
# opened or read (from the start, or part way on a failing disk), and the
# errors before any dialogue.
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
start_smtp "$maildir" || exit 1
cd "$work" || exit 1

# The sender's host: the name of the connected socket's local address.
host=$(getent hosts 127.0.0.1 | awk '{print $2; exit}')
rcpt='<you@seqio.test>'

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
printf 'second file\n' >two.txt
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

# Three files, each delivered with its lines as they are in it.
status=0
USER=tester "$prog" "$rcpt" one.txt crlf.txt two.txt >run.out 2>run.err || status=$?
expect_run three-files "$status" 0 run.out run.err "*" ""
expect_codes three-files run.out "220 250 250 250 354 250 250 250 354 250 250 250 354 250 221 "
sep='------------------------'
expect_bytes three-files "message 1" "$maildir/0001.eml" \
    "\r\n${sep}one.txt${sep}\r\nfirst line\r\n.x\r\n..y\r\n$p\r\n$q\r\n$r\r\nlast\r\n\r\n"
expect_bytes three-files "message 2" "$maildir/0002.eml" \
    "\r\n${sep}crlf.txt${sep}\r\nSubject: crlf\r\n\r\n.dot\r\n..two\r\nlone\rcr\r\n\r\nlast\r\r\n\r\n"
expect_bytes three-files "message 3" "$maildir/0003.eml" "\r\n${sep}two.txt${sep}\r\nsecond file\r\n\r\n"
expect_stored three-files 3
for n in 1 2 3; do
    /usr/bin/python3 - "$maildir/000$n.env" "$host" <<'PY' || _check_fail "three-files: envelope $n"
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
expect_bytes refused-data "message 4" "$maildir/0004.eml" "\r\n${sep}two.txt${sep}\r\nsecond file\r\n\r\n"
status=0
USER=tester "$prog" '<refused@seqio.test>' two.txt >refused-rcpt.out 2>refused-rcpt.err ||
    status=$?
expect_run refused-recipient "$status" 1 refused-rcpt.out refused-rcpt.err "*" \
    "$prog: the message of two.txt was not accepted"
[[ $(codes refused-rcpt.out) == "220 250 250 550 5"* ]] ||
    _check_fail "refused-recipient: replies '$(codes refused-rcpt.out)'"
expect_stored refused 4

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
expect_stored unreadable 6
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
expect_stored "read fails part way" 6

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
expect_stored "errors before the dialogue" 6

! failed
