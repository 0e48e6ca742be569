#!/usr/bin/env bash
# Servers that send their greeting, then close their sending side (FIN) and
# go on reading, so that no reply can ever come though the connection stays
# open (tests/fixtures/linescript.py, step "shut"):
#   - mailsend and docdispatch end with a message and a failure status at
#     the first reply that cannot come, having sent no mail transaction;
#   - filexfer ends by itself instead of waiting for ever for a data
#     connection after replies it took for successes, and says that it
#     could not log in; so it does when the server closes the whole
#     connection unanswered once USER has come.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"

prog=$SEQIO_PROGRAM_DIR
work=$SEQIO_RUN_DIR/half_close
mkdir -p "$work"
cd "$work" || exit 1
printf 'a body that must not be delivered\n' >body.txt
# The HELO name: the host name of the connected socket's local address.
host=$(getent hosts 127.0.0.1 | awk '{print $2; exit}')

# half_case NAME PORT WANT_ERR CMD...: runs CMD against a half-closing server
# on 127.0.0.1:PORT; CMD must end with a failure status and WANT_ERR on the
# error stream. The bound only turns a hang into a failure.
half_case() {
    local name=$1 port=$2 want_err=$3 status=0
    shift 3
    script_start 127.0.0.1 "$port" "$name.wire" 'send:220 half-closed\r\n' shut drain || {
        _check_fail "$name: no server"
        return 1
    }
    timeout --kill-after=2 30 "$@" </dev/null >"$name.out" 2>"$name.err" || status=$?
    script_wait || _check_fail "$name: the server's script was not played to its end"
    if ((status == 0 || status >= 124)); then
        _check_fail "$name: status $status (0: success claimed; 124 and above: it hung)"
    else
        expect_run "$name" "$status" "$status" "$name.out" "$name.err" "220 half-closed\r\n" "$want_err"
    fi
}

# The first command whose reply cannot come is the greeting's answer: no
# MAIL, RCPT or DATA reaches the server.
half_case mailsend 25 "not connected" env USER=sender HOSTNAME=client.seqio.test \
    "$prog/mailsend" mail.seqio.test you@seqio.test body.txt
expect_bytes mailsend "what the server received" mailsend.wire "HELO $host\r\n"

half_case docdispatch 25 "closed the connection" env USER=tester \
    "$prog/docdispatch" '<you@seqio.test>' body.txt
expect_bytes docdispatch "what the server received" docdispatch.wire "HELO $host\r\n"

# filexfer runs its whole dialogue whatever the replies, so it must end by
# itself, having shown the greeting and gone on past USER; no reply to USER
# means no login, and nothing more goes to a server that has ended. The
# second server closes the whole connection instead, once it has read USER:
# closing earlier would race USER, and a USER that came first would be left
# unread, so that the close resets the connection (a true report of another
# kind).
for how in shut close; do
    steps=('send:220 ready\r\n')
    if [[ $how == shut ]]; then steps+=(shut drain); else steps+=(recv); fi
    script_start 127.0.0.1 21 "filexfer-$how.wire" "${steps[@]}" ||
        _check_fail "filexfer ($how): no server"
    status=0
    passwd=secret timeout --kill-after=2 30 "$prog/filexfer" testhost.seqio.test tester unused \
        </dev/null >"filexfer-$how.out" 2>"filexfer-$how.err" || status=$?
    script_wait || _check_fail "filexfer ($how): the server's script was not played to its end"
    if ((status >= 124)); then
        _check_fail "filexfer ($how): still waiting after 30 s (status $status)"
    else
        expect_bytes "filexfer ($how)" "what the server received" "filexfer-$how.wire" \
            "USER tester\r\n"
        expect_run "filexfer ($how)" "$status" 1 "filexfer-$how.out" "filexfer-$how.err" \
            "220 ready\r\n" "not logged in" &&
            expect_bytes "filexfer ($how)" "error stream" "filexfer-$how.err" \
                "$prog/filexfer: not logged in: no reply came\n"
    fi
done

! failed
