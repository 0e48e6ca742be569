#!/usr/bin/env bash
# docdispatch against the real SMTP server (aiosmtpd on port 25 of this
# machine's host name): what is delivered for each file (separator line,
# lines sent unchanged, long lines in pieces, a file that cannot be opened),
# the envelope, one reply line per command, the refused lone period, and the
# errors before any dialogue.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap stop_servers EXIT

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

p=$(printf 'p%.0s' {1..510})
q=$(printf 'q%.0s' {1..510})
r=$(printf 'r%.0s' {1..180})
printf 'first line\n.x\n..y\n%s\nlast' "$p$q$r" >one.txt
printf 'second file\n' >two.txt
printf 'a\nb\n.\nc\n' >dot.txt

# A lone period: refused after the lines before it; the message is never
# finished, so nothing is delivered (the run below must be message 0001).
status=0
USER=tester "$prog" "$rcpt" dot.txt >dot.out 2>dot.err || status=$?
expect_run lone-period "$status" 1 dot.out dot.err "*" "$prog: char '.' on a line of its own"
expect_bytes lone-period "error stream" dot.err "$prog: char '.' on a line of its own\n"
expect_codes lone-period dot.out "220 250 250 250 354 "

# Three files, one of them missing.
status=0
USER=tester "$prog" "$rcpt" one.txt missing.txt two.txt >run.out 2>run.err || status=$?
expect_run three-files "$status" 0 run.out run.err "*" ""
expect_codes three-files run.out "220 250 250 250 354 250 250 250 354 250 250 250 354 250 221 "
sep='------------------------'
expect_bytes three-files "message 1" "$maildir/0001.eml" \
    "\r\n${sep}one.txt${sep}\r\nfirst line\r\nx\r\n.y\r\n$p\r\n$q\r\n$r\r\nlast\r\n\r\n"
expect_bytes three-files "message 2" "$maildir/0002.eml" "\r\n${sep}missing.txt${sep}\r\n\r\n"
expect_bytes three-files "message 3" "$maildir/0003.eml" "\r\n${sep}two.txt${sep}\r\nsecond file\r\n\r\n"
[[ ! -e "$maildir/0004.eml" ]] || _check_fail "three-files: a fourth message was delivered"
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
[[ ! -e "$maildir/0004.eml" ]] || _check_fail "a refused run delivered a message"

! failed
