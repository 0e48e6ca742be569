#!/usr/bin/env bash
# dgramsender and dgramlistener on UDP port 2000: the counted word datagram,
# dgramsender's thirteen report lines, first words that begin with digits,
# words that are empty or hold white space (refused), counts that ask for
# more words than one datagram holds, datagrams the listener cannot count
# (they must end it), long words (whole, one word each), datagrams longer
# than the listener takes (they end it, reported), how dgramsender cuts a
# long text into datagrams, usage errors, port numbers out of range and
# socket errors.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"
# shellcheck source=tests/e2e/pause.sh
source "$here/pause.sh"

host=$(hostname | cut -c1-63)
# The name the resolver gives 127.0.0.1, as dgramsender reports its ends.
loopname=$(getent hosts 127.0.0.1 | awk 'NR == 1 {print $2}')
listener_name=$bin/dgramlistener

start_listener() {
    start_bg "$work/listener.out" "$work/listener.err" "$bin/dgramlistener"
    listener=$BG_PID
    wait_line "$work/listener.out" '^localport = 2000$' "$listener"
}

# send_words WORD...: dgramsender to the listener; checks its report.
send_words() {
    local status=0
    bounded "$bin/dgramsender" 127.0.0.1 2000 "$@" >"$work/sender.out" 2>"$work/sender.err" ||
        status=$?
    expect_status "dgramsender $*" 0 "$status"
    [[ ! -s "$work/sender.err" ]] || fail "dgramsender $*: $(cat "$work/sender.err")"
    local localport
    localport=$(sed -n '1s/^local: \([0-9][0-9]*\) .*/\1/p' "$work/sender.out")
    [[ -n "$localport" && "$localport" != 0 ]] || fail "dgramsender: no local port"
    cat >"$work/sender.want" <<WANT
local: $localport $loopname
peer:  2000 $loopname
socket type = 2
socket linger time = 0
socket linger time = 10
socket linger time = 0
socket keepalive  = 0
socket keepalive  = 1
socket clearerror = 0
socket debug = 0
socket debug = 1
socket reuse = 0
socket reuse = 1
WANT
    expect_file "dgramsender $*: report" "$work/sender.want" "$work/sender.out"
}

# refused PLACE WORD...: dgramsender refuses the words before it reports or
# sends anything, naming argument PLACE.
refused() {
    local place=$1
    shift
    check_refusal "dgramsender, argument $place" dgramsender \
        "$bin/dgramsender: argument $place is empty or holds white space" 127.0.0.1 2000 "$@"
}

# send_raw TEXT: one datagram of exactly TEXT ("\n" a line feed) from
# another program, for datagrams dgramsender never makes.
send_raw() {
    /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(sys.argv[1].replace("\\n", "\n").encode(), ("127.0.0.1", 2000))
' "$1"
}

# wait_taken: waits until the listener has taken every queued datagram off
# port 2000, so that the next one arrives on its own, after the listener's
# read of the ones before has ended.
wait_taken() {
    local i
    for ((i = 0; i < 200; i++)); do
        awk 'NR > 1 && $2 ~ /:07D0$/ { split($5, q, ":"); if (q[2] != "00000000") busy = 1 }
             END { exit busy }' /proc/net/udp && return 0
        sleep 0.1
    done
    fail "the listener took no datagram in 20 s"
}

# end_listener STATUS WORDS_LINE ERROR_LINE: the listener's end, its words
# line ("-" for none, "@" for its name alone, the line left unended by a
# failure) and its error stream ("" for nothing).
end_listener() {
    local want_status=$1 words=$2 error=$3 label="dgramlistener (${4:-})"
    finish "$listener"
    expect_status "$label" "$want_status" "$FINISH_STATUS"
    {
        printf 'localhost = %s\nlocalport = 2000\n' "$host"
        case "$words" in
            -) ;;
            @) printf '%s: ' "$listener_name" ;;
            *) printf '%s: %s\n' "$listener_name" "$words" ;;
        esac
    } >"$work/listener.want"
    expect_file "$label: output" "$work/listener.want" "$work/listener.out"
    if [[ -n "$error" ]]; then
        printf '%s\n' "$error" >"$work/listener.want"
        expect_file "$label: error stream" "$work/listener.want" "$work/listener.err"
    else
        [[ ! -s "$work/listener.err" ]] || fail "$label: $(cat "$work/listener.err")"
    fi
}

long300=$(printf 'L%.0s' {1..300})
# repeat CHAR N: N times CHAR.
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }
q20000=$(repeat q 20000)
w19994=$(repeat w 19994)
w65501=$(repeat w 65501)
cut_error="sockerr:  Message too long  (error 10040)"

# One case per line: how the datagrams are sent | listener's status |
# its words line ("-": none) | its error stream. Each "send" is a shell
# command run in turn.
cases=(
    'send_words one two three|0|one two three |'
    'send_words|0||'
    # A first word that begins with a digit stays apart from the count.
    'send_words 7 up|0|7 up |'
    'send_words 5x y|0|5x y |'
    # A word that would arrive as none or as several is refused, named by
    # its place; the listener's words come from the next datagram alone.
    'refused 3 "hello world" end; send_words after|0|after |'
    "refused 3 \$'hello\\tworld' end; send_words after|0|after |"
    "refused 4 a '' b; send_words after|0|after |"
    "refused 5 a b \$'c\\r'; send_words after|0|after |"
    "refused 3 \$'\\n'; send_words after|0|after |"
    "refused 3 \$'\\v'; send_words after|0|after |"
    # The first such word is the one named.
    "refused 4 a \$'x\\fy' ''; send_words after|0|after |"
    # More words than one datagram holds, from a plain sender.
    'send_raw "3 a\n"; send_raw "b c\n"|0|a b c |'
    # A long word is taken whole and counts once: the word after it is read.
    "send_raw \"2 $long300 end\\n\"|0|$long300 end |"
    # Datagrams that give no count to run down must end the listener, and
    # so must an empty datagram, which reads as the end of the stream.
    "send_raw \"x y\\n\"|1|-|$listener_name: the datagram does not begin with a valid word count"
    "send_raw \"-2 a b\\n\"|1|-|$listener_name: negative word count -2"
    "send_raw ''|1|-|$listener_name: the datagram does not begin with a valid word count"
    "send_raw \"3 a\\n\"; wait_taken; send_raw ''|1|a |$listener_name: the datagrams ended after 1 of 3 words"
    # ... also when it is queued right behind the words, and the read that
    # takes them could take it too.
    "pause_process \$listener; send_raw \"5 a b\"; send_raw ''; resume_process \$listener|1|a b |$listener_name: the datagrams ended after 2 of 5 words"
    # A datagram longer than the listener's 8192 bytes is cut, and the cut
    # ends the run: no piece of the cut word is printed as a word, nor is a
    # later datagram glued to it. dgramsender sends a word this long as one
    # datagram; the largest UDP datagram there is (65,507 bytes) too.
    "send_words $q20000 end|1|@|$cut_error"
    "send_raw \"2 $w65501 e\\n\"|1|@|$cut_error"
    "send_raw \"2 $w19994\"; send_raw end; send_raw x|1|@|$cut_error"
)

for row in "${cases[@]}"; do
    IFS='|' read -r how want_status words error <<<"$row"
    start_listener
    eval "$how"
    end_listener "$want_status" "$words" "$error" "${how:0:50}"
    ok "${how:0:60}"
done

# Nobody bound to the port: the datagram is lost, the sender ends normally.
bounded "$bin/dgramsender" 127.0.0.1 2001 lost >/dev/null || fail "dgramsender to a free port"
ok "datagram to a port nobody listens on"

# How dgramsender cuts a long text into datagrams, as a plain receiver on
# the port sees them: in datagrams of at most 8192 bytes, except a word that,
# with the text before it still unsent, passes 16,384 bytes: that word goes
# out alone, as one datagram of its own length.
# sent_as SIZES WORD...: dgramsender sends the words in datagrams of SIZES.
sent_as() {
    local want=$1 label="dgramsender, words of ${#2} and more" receiver i status=0
    shift
    rm -f "$work/receiver.ready"
    /usr/bin/python3 - "$work/receiver.ready" "$work/received" >"$work/sizes" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 2000))
open(sys.argv[1], "w").close()
s.settimeout(20)  # only to fail instead of hanging
sizes, text = [], b""
while not text.endswith(b"\n"):
    d = s.recv(65536)
    sizes.append(len(d))
    text += d
open(sys.argv[2], "wb").write(text)
print(*sizes)
EOF
    receiver=$!
    for ((i = 0; i < 200; i++)); do [[ -e "$work/receiver.ready" ]] && break; sleep 0.1; done
    bounded "$bin/dgramsender" 127.0.0.1 2000 "$@" >/dev/null || status=$?
    expect_status "$label" 0 "$status"
    wait "$receiver" || fail "$label: the receiver"
    { printf '%d ' $#; printf '%s ' "$@"; printf '\n'; } >"$work/sent"
    expect_file "$label: text" "$work/sent" "$work/received"
    [[ "$(cat "$work/sizes")" == "$want" ]] ||
        fail "$label: datagrams of $(cat "$work/sizes") bytes, expected $want"
}
k1000=()
for c in a b c d e f g h i j k l; do k1000+=("$(repeat "$c" 1000)"); done
sent_as "8192 3824" "${k1000[@]}"
sent_as "2 20000 6" "$q20000" end
sent_as "4 16381 6" x "$(repeat r 16381)" end
sent_as "8192 8192 6" x "$(repeat r 16380)" end
sent_as "2 65507 2" "$(repeat w 65507)"
ok "dgramsender's datagrams for long texts and long words"

# A word longer than the largest UDP datagram (65,507 bytes) cannot be sent:
# dgramsender ends with the error, after its report.
status=0
bounded "$bin/dgramsender" 127.0.0.1 2000 "$(repeat w 65508)" >"$work/big.out" 2>"$work/big.err" ||
    status=$?
expect_status "dgramsender with a word of 65,508 bytes" 1 "$status"
printf '%s\n' "$cut_error" >"$work/big.want"
expect_file "dgramsender with a word of 65,508 bytes: error" "$work/big.want" "$work/big.err"
[[ $(wc -l <"$work/big.out") == 13 ]] || fail "dgramsender with a word of 65,508 bytes: report"
ok "a word longer than the largest datagram fails with Message too long"

check_usage dgramsender ' thostname port-number data ... \n'
check_usage dgramsender ' thostname port-number data ... \n' 127.0.0.1
ok "usage errors"

# Port 2000 already taken: the bind fails, uncaught.
start_listener
first=$listener
status=0
bounded "$bin/dgramlistener" >"$work/second.out" 2>"$work/second.err" || status=$?
expect_status "second dgramlistener" 1 "$status"
[[ ! -s "$work/second.out" ]] || fail "second dgramlistener: $(cat "$work/second.out")"
printf 'sockerr:  Address already in use  (error 10048)\n' >"$work/second.want"
expect_file "second dgramlistener: error" "$work/second.want" "$work/second.err"
send_words "done"
listener=$first
end_listener 0 "done " ""
ok "port 2000 in use"

# Socket errors end dgramsender with the error's text and a failure status.
# A port that is not a number is port 0: Linux takes the connect, but the
# socket then has no peer to report.
errors=(
    "nosuch.invalid 2000|sockerr:  Can't assign requested address  (error 10049)"
    "127.0.0.1 no-number|sockerr:  Socket is not connected  (error 10057)"
    # Refused before any socket is made, rather than wrapped into range.
    "127.0.0.1 99999|$bin/dgramsender: port number out of range (0 to 65535): 99999"
    "127.0.0.1 -1|$bin/dgramsender: port number out of range (0 to 65535): -1"
    "127.0.0.1 4294967297|$bin/dgramsender: port number out of range (0 to 65535): 4294967297"
)
for row in "${errors[@]}"; do
    IFS='|' read -r where text <<<"$row"
    read -r -a args <<<"$where"
    status=0
    bounded "$bin/dgramsender" "${args[@]}" x >"$work/err.out" 2>"$work/err.err" || status=$?
    expect_status "dgramsender $where" 1 "$status"
    printf '%s\n' "$text" >"$work/err.want"
    expect_file "dgramsender $where: error" "$work/err.want" "$work/err.err"
    if [[ "$text" == *"out of range"* ]]; then
        [[ ! -s "$work/err.out" ]] || fail "dgramsender $where: output $(cat "$work/err.out")"
    fi
done
ok "port numbers out of range and socket errors"
