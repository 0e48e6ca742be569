#!/usr/bin/env bash
# filexfer and the FTP client library against a real FTP server (pyftpdlib,
# active mode, on 127.0.0.1:21 with a user and a password):
#   - filexfer's whole transcript equals the server's own replies and listing
#     for the same dialogue, as Python's ftplib records them;
#   - without "passwd" it sends "PASS" without argument and goes on;
#   - a login the server refuses (no password, a wrong one, an unknown user)
#     and a listing it refuses still run the whole dialogue, then end with
#     status 1 and one line saying what failed;
#   - a server that takes USER alone (scripted: no packaged server does)
#     counts as a completed login;
#   - a listing the server refuses after its preliminary reply, never
#     connecting (150 then 425, 125 then 426; scripted), ends with that
#     refusal;
#   - its usage errors, and a user name or password holding a line break,
#     touch no network;
#   - the library's file operations, byte for byte (the FtpRealServer test of
#     test_ftp), and the data listener skipping ports in use.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap 'stop_servers; _progtest_cleanup' EXIT

prog=$bin/filexfer

check_usage filexfer ' hostname user filename\n' testhost.seqio.test tester
check_usage filexfer ' hostname user filename\n' testhost.seqio.test tester a b
check_usage filexfer ' hostname user filename\n'
ok "usage errors"

# A user name or password holding a line break would split its command
# line: refused before connecting, named in the error line.
check_refusal "filexfer with a line break in the user name" filexfer \
    "$prog: user name holds a line break" testhost.seqio.test $'tester\r\nDELE x' unused
check_refusal "filexfer with a line feed in the user name" filexfer \
    "$prog: user name holds a line break" testhost.seqio.test $'tester\n' unused
passwd=$'secret\r\nDELE x' check_refusal "filexfer with a line break in passwd" filexfer \
    "$prog: passwd holds a line break" testhost.seqio.test tester unused
ok "line breaks in the user name or passwd are refused before connecting"

root=$work/root
mkdir -p "$root/sub"
printf 'line one\r\nline two\r\n' >"$root/known.txt"
head -c 5000 /dev/urandom >"$root/noise.bin"
: >"$root/empty"
start_ftp "$root" tester secret

# The server's side of the same dialogue, as ftplib receives it.
/usr/bin/python3 - "$work/want.out" <<'PY'
import ftplib, sys

class Recorder(ftplib.FTP):
    lines = []
    def getline(self):
        line = super().getline()
        self.lines.append(line)
        return line

f = Recorder()
f.connect("testhost.seqio.test", 21, timeout=10)
f.login("tester", "secret")
f.sendcmd("HELP")
f.sendcmd("TYPE I")
f.set_pasv(False)
with f.transfercmd("LIST") as conn, conn.makefile("rb") as listing:
    Recorder.lines += [l.rstrip(b"\r\n").decode("latin-1") for l in listing]
f.voidresp()
f.quit()
with open(sys.argv[1], "wb") as out:
    out.write(b"".join(l.encode("latin-1") + b"\r\n" for l in Recorder.lines))
PY

status=0
passwd=secret bounded "$prog" testhost.seqio.test tester unused >"$work/got.out" 2>"$work/got.err" ||
    status=$?
expect_status "filexfer" 0 "$status"
[[ ! -s "$work/got.err" ]] || fail "filexfer wrote to the error stream: $(cat "$work/got.err")"
expect_file "filexfer transcript" "$work/want.out" "$work/got.out"
grep -q '^214-' "$work/got.out" || fail "no multi-line HELP reply"
grep -q 'known.txt' "$work/got.out" || fail "no listing"
if grep -q secret "$work/got.out" "$(server_log ftp)"; then fail "the password is shown"; fi
ok "filexfer: greeting, login, HELP, TYPE I, LIST, QUIT as the server sent them"

# expect_refused LABEL OUT ERR STATUS CODES WHY: the whole dialogue ran (the
# reply codes CODES), then status 1 and the one line WHY.
expect_refused() {
    local label=$1 out=$2 err=$3 status=$4 want_codes=$5 why=$6 codes
    expect_status "$label" 1 "$status"
    codes=$(sed 's/\r$//' "$out" | grep -E '^[0-9]{3} ' | cut -c1-3 | tr '\n' ' ')
    [[ "$codes" == "$want_codes" ]] || fail "$label: reply codes '$codes'"
    printf '%s: %s\n' "$prog" "$why" >"$work/refused.want"
    expect_file "$label: error stream" "$work/refused.want" "$err"
}

status=0
(unset passwd; bounded "$prog" testhost.seqio.test tester unused) >"$work/nopass.out" \
    2>"$work/nopass.err" || status=$?
# The login fails; the rest runs anyway, unauthenticated.
expect_refused "filexfer without passwd" "$work/nopass.out" "$work/nopass.err" "$status" \
    "220 331 530 214 530 530 530 221 " "not logged in: the server answered 530"
ok "filexfer without passwd goes on, then fails"

# user | password | what the check is
refusals=(
    "tester|wrong|a wrong password"
    "stranger|secret|an unknown user"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r user pass what <<<"$row"
    status=0
    passwd=$pass bounded "$prog" testhost.seqio.test "$user" unused >"$work/refused.out" \
        2>"$work/refused.err" || status=$?
    expect_refused "filexfer with $what" "$work/refused.out" "$work/refused.err" "$status" \
        "220 331 530 214 530 530 530 221 " "not logged in: the server answered 530"
    ok "filexfer with $what: the dialogue, then status 1"
done

status=0
SEQIO_FTP_DIR=$root SEQIO_FTP_USER=tester SEQIO_FTP_PASS=secret bounded \
    "$SEQIO_BUILD_DIR/tests/unit/test_ftp" \
    --gtest_filter='FtpRealServer.*:FtpData.ListenerSkipsPortsInUse' >"$work/gtest.out" 2>&1 ||
    status=$?
cat "$work/gtest.out"
expect_status "test_ftp against the server" 0 "$status"
grep -q '^\[  PASSED  \] 2 tests' "$work/gtest.out" || fail "test_ftp: not both tests passed"
if grep -q 'SKIPPED' "$work/gtest.out"; then fail "test_ftp: a test was skipped"; fi
ok "library file operations byte for byte"

# The served directory gone: the login succeeds and the server refuses the
# listing.
mv "$root" "$root.gone"
status=0
passwd=secret bounded "$prog" testhost.seqio.test tester unused >"$work/nolist.out" \
    2>"$work/nolist.err" || status=$?
expect_refused "filexfer with a refused listing" "$work/nolist.out" "$work/nolist.err" "$status" \
    "220 331 230 214 200 200 550 221 " "the listing failed: the server answered 550"
ok "filexfer with a refused listing: the dialogue, then status 1"
stop_servers

# Scripted servers, for dialogues no packaged server has. Each row: what the
# check is | the server's steps, separated by ';' | the reply codes filexfer
# shows before QUIT's 221 | its error line.
login='send:220 ready\r\n;recv;send:331 password please\r\n;recv;send:230 logged in\r\n'
to_list=';recv;send:214 help\r\n;recv;send:200 type\r\n;recv;send:200 port\r\n;recv;'
scripted=(
    # USER accepted outright: the login is complete whatever PASS gets, so
    # the failure named is the listing's.
    "USER accepted alone completes the login|send:220 ready\r\n;recv;send:230 no password needed\r\n;recv;send:503 already logged in\r\n${to_list}send:550 no listing\r\n|220 230 503 214 200 200 550|the listing failed: the server answered 550"
    # A server that cannot open the data connection says so after its
    # preliminary reply and never connects: that reply ends the listing.
    "LIST answered 150, then 425|$login${to_list}send:150 opening data connection\r\n;sleep:0.2;send:425 cannot open data connection\r\n|220 331 230 214 200 200 150 425|the listing failed: the server answered 425"
    "LIST answered 125, then 426|$login${to_list}send:125 transfer starting\r\n;sleep:0.2;send:426 connection closed, transfer aborted\r\n|220 331 230 214 200 200 125 426|the listing failed: the server answered 426"
)
row=0
for entry in "${scripted[@]}"; do
    IFS='|' read -r what steps codes why <<<"$entry"
    IFS=';' read -ra step_list <<<"$steps"
    row=$((row + 1))
    script_start 127.0.0.1 21 "$work/scripted$row.wire" "${step_list[@]}" \
        'recv' 'send:221 bye\r\n' || fail "$what: no scripted server"
    status=0
    passwd=secret bounded "$prog" testhost.seqio.test tester unused >"$work/scripted$row.out" \
        2>"$work/scripted$row.err" || status=$?
    script_wait || fail "$what: the server's script was not played to its end"
    expect_refused "filexfer, $what" "$work/scripted$row.out" "$work/scripted$row.err" \
        "$status" "$codes 221 " "$why"
    grep -q '^QUIT' "$work/scripted$row.wire" || fail "$what: no QUIT sent"
    ok "filexfer: $what"
done
