#!/usr/bin/env bash
# What an attacker or a hostile environment can hand the programs:
#   - the FTP password never reaches the exception log (SEQIO_EXCEPTION_LOG),
#     not even when the connection fails right after it was sent;
#   - long arguments, environment values, reply lines and command lines
#     overrun no fixed buffer (in the asan preset the programs are built with
#     AddressSanitizer, and any report fails the test);
#   - no descriptor left (a low ulimit -n): a clear failure with the error's
#     number, no crash.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
trap 'stop_servers; _progtest_cleanup' EXIT

# clean LABEL ERRFILE: no sanitizer spoke.
clean() {
    if grep -Eq 'Sanitizer|runtime error:' "$2"; then
        fail "$1: $(cat "$2")"
    fi
}

long() { printf "$1%.0s" $(seq "$2"); }

# ---- the FTP password and the exception log ----

secret=Pw-$(long s 40)-$RANDOM$RANDOM
log=$work/exceptions.log

# No server: the connection is refused.
status=0
SEQIO_EXCEPTION_LOG=$log passwd=$secret bounded "$bin/filexfer" testhost.seqio.test tester x \
    >"$work/refused.out" 2>"$work/refused.err" || status=$?
expect_status "filexfer, nothing listening" 1 "$status"
grep -q '10061' "$log" || fail "the refused connection was not logged: $(cat "$log")"
clean "filexfer refused" "$work/refused.err"

# A server that resets the connection right after the password.
/usr/bin/python3 - "$work/reset.wire" "$work/reset.ready" <<'PY' &
import socket, struct, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 21)); s.listen(1); s.settimeout(20)
open(sys.argv[2], "w").close()
c, _ = s.accept(); c.settimeout(20)
r = c.makefile("rb")
c.sendall(b"220 ready\r\n")
wire = r.readline(); c.sendall(b"331 password please\r\n")
wire += r.readline()
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.close()
open(sys.argv[1], "wb").write(wire)
PY
server=$!
PROGTEST_PIDS+=("$server")
for _ in $(seq 100); do [[ -e "$work/reset.ready" ]] && break; sleep 0.1; done
status=0
SEQIO_EXCEPTION_LOG=$log passwd=$secret bounded "$bin/filexfer" testhost.seqio.test tester x \
    >"$work/reset.out" 2>"$work/reset.err" || status=$?
wait "$server" || fail "the resetting server did not play its part"
expect_status "filexfer, reset after PASS" 1 "$status"
grep -q "PASS $secret" "$work/reset.wire" || fail "the password was not sent"
grep -q '10054' "$log" || fail "the reset was not logged: $(cat "$log")"
clean "filexfer reset" "$work/reset.err"

# A whole dialogue with a real server.
mkdir -p "$work/root"
start_ftp "$work/root" tester "$secret"
status=0
SEQIO_EXCEPTION_LOG=$log passwd=$secret bounded "$bin/filexfer" testhost.seqio.test tester x \
    >"$work/ftp.out" 2>"$work/ftp.err" || status=$?
expect_status "filexfer with a real server" 0 "$status"
grep -q '^230 ' "$work/ftp.out" || fail "no login: $(cat "$work/ftp.out")"

if grep -qF -- "$secret" "$log" "$work"/*.out "$work"/*.err; then
    fail "the password shows in the exception log or the programs' output"
fi
ok "the FTP password is in no log and no output"

# ---- long inputs ----

# A user name and a password of 2000 characters: the login fails, the rest
# runs, and the status says so. Longer lines make this server answer "Command too long" a varying
# number of times per line, which leaves any one-reply-per-command client
# reading stale replies (and, at LIST, waiting for a data connection that
# never comes).
status=0
passwd=$(long P 2000) bounded "$bin/filexfer" testhost.seqio.test "$(long U 2000)" x \
    >"$work/ftplong.out" 2>"$work/ftplong.err" || status=$?
expect_status "filexfer with long user and password" 1 "$status"
clean "filexfer long" "$work/ftplong.err"
grep -q ': not logged in: the server answered 530$' "$work/ftplong.err" ||
    fail "filexfer long: error stream '$(cat "$work/ftplong.err")'"
stop_servers

mkdir -p "$work/mail"
start_smtp "$work/mail"
printf 'short\n%s\n.\n' "$(long m 3000)" >"$work/body"
# The sender mailbox has 255 characters of room: a longer one is refused.
status=0
USER=$(long u 300) HOSTNAME=h bounded "$bin/mailsend" mail.seqio.test a@b "$work/body" \
    >"$work/mailuser.out" 2>"$work/mailuser.err" || status=$?
expect_status "mailsend with a long USER" 1 "$status"
grep -q 'longer than 255' "$work/mailuser.err" || fail "mailsend long USER: $(cat "$work/mailuser.err")"
clean "mailsend long USER" "$work/mailuser.err"
# A long recipient and long body lines go out as they are. The server
# refuses the recipient's line as too long, so the message is named as not
# accepted and the status is 1.
status=0
USER=tester HOSTNAME=h bounded "$bin/mailsend" mail.seqio.test "$(long r 3000)@x" "$work/body" \
    >"$work/mailrcpt.out" 2>"$work/mailrcpt.err" || status=$?
expect_status "mailsend with a long recipient" 1 "$status"
[[ $(cat "$work/mailrcpt.err") == "$bin/mailsend: the message of $work/body was not accepted" ]] ||
    fail "mailsend long recipient: $(cat "$work/mailrcpt.err")"
clean "mailsend long recipient" "$work/mailrcpt.err"
stop_servers

# The query programs: a long query word and a reply line far past their
# 1024-byte line buffers.
reply="$(long R 5000)"
for prog in siteroster userdirectory; do
    port=101
    args=("$(long q 5000)")
    if [[ $prog == userdirectory ]]; then port=43; args=(-l "$(long q 5000)"); fi
    /usr/bin/python3 "$here/../fixtures/linescript.py" 127.0.0.1 "$port" "$work/$prog.wire" \
        recv "send:BEGIN\r\n$reply\r\nEND\r\n" </dev/null &
    server=$!
    PROGTEST_PIDS+=("$server")
    for _ in $(seq 100); do [[ -e "$work/$prog.wire" ]] && break; sleep 0.1; done
    status=0
    bounded "$bin/$prog" "${args[@]}" >"$work/$prog.out" 2>"$work/$prog.err" || status=$?
    wait "$server" || fail "$prog: the server's script was not played"
    expect_status "$prog with long words and lines" 0 "$status"
    clean "$prog" "$work/$prog.err"
    [[ $(tr -d '\r\n' <"$work/$prog.out" | tr -cd R | wc -c) -eq 5000 ]] ||
        fail "$prog: the long reply line did not come through whole"
done

# A child command line of many long words.
cd "$work"
printf '#!/bin/sh\nprintf "%%s\\n" "$#" "$@" | wc -c\n' >count.COM
chmod +x count.COM
words=$(for i in $(seq 60); do printf '%s ' "$(long w 2000)"; done)
status=0
bounded "$bin/fromchild" "count $words" >"$work/child.out" 2>"$work/child.err" || status=$?
expect_status "fromchild with a long command" 0 "$status"
clean "fromchild long command" "$work/child.err"
[[ $(tr -d ' ' <"$work/child.out") == $((3 + 60 * 2001)) ]] ||
    fail "fromchild: the child got other arguments: $(cat "$work/child.out")"
ok "long arguments, words, lines and command lines overrun nothing"

# ---- no descriptor to spare ----

# A sanitizer needs descriptors of its own as a program runs (its type checks
# read memory through a pipe, its reports start a symbolizer), so with none to
# spare it fails in its own way: these runs are for builds without one. The
# library under the sanitizers runs out of descriptors in test_faults.
if grep -Eq '^SEQIO_SANITIZE:STRING=.+' "$SEQIO_BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    ok "out of descriptors: left to test_faults in a sanitizer build"
    exit 0
fi

# with_fds N CMD...: runs CMD with the standard handles only and room for N
# descriptors in all.
with_fds() {
    local n=$1 fd
    shift
    for fd in /proc/$BASHPID/fd/*; do
        fd=${fd##*/}
        ((fd > 2)) && eval "exec $fd>&-"
    done
    ulimit -n "$n"
    exec "$@"
}

# netlistener gets its listening socket but no descriptor for a connection.
status=0
(with_fds 4 "$bin/netlistener") >"$work/nofd.out" 2>"$work/nofd.err" </dev/null || status=$?
expect_status "netlistener with 4 descriptors" 1 "$status"
grep -q '(error 10024)' "$work/nofd.err" || fail "netlistener: $(cat "$work/nofd.err")"
clean "netlistener out of descriptors" "$work/nofd.err"
# fromchild and tochild cannot make their pipe.
for prog in fromchild tochild; do
    status=0
    (with_fds 4 "$bin/$prog" count) >"$work/nofd.out" 2>"$work/nofd.err" </dev/null ||
        status=$?
    expect_status "$prog with 4 descriptors" 1 "$status"
    grep -q 'Can not create unnamed pipes.*(error 24)' "$work/nofd.err" ||
        fail "$prog: $(cat "$work/nofd.err")"
    clean "$prog out of descriptors" "$work/nofd.err"
done
ok "out of descriptors: a clear error, no crash"
