#!/usr/bin/env bash
# The local-socket programs end to end: each reader against its writer on a
# path in a scratch directory, and against a few lines of Python where the
# peer has to send what the writers never do.
# Run as: tests/e2e/netns-run -- bash tests/e2e/local_sockets.sh
set -euo pipefail

bin=${SEQIO_PROGRAM_DIR:?}
work=${SEQIO_RUN_DIR:?}/local
mkdir -p "$work"
py=/usr/bin/python3
# shellcheck source=tests/e2e/pause.sh
source "$(dirname "${BASH_SOURCE[0]}")/pause.sh"

DL=$bin/localdgramlistener
LL=$bin/locallistener
LS=$bin/localsender
DS=$bin/localdgramsender

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

# expect_file FILE CONTENT: FILE holds exactly CONTENT.
expect_file() {
    diff -u <(printf '%s' "$2") "$1" >&2 || fail "$1 differs from what was expected"
}

# start_reader TAG PROGRAM PATH: runs PROGRAM on PATH in the background,
# output to $work/TAG.out and .err, and returns once it has printed its
# socket name. reader_pid is set.
start_reader() {
    local tag=$1 prog=$2 path=$3 n
    # Emptied before the start, so the wait below never reads an earlier run.
    : >"$work/$tag.out"
    : >"$work/$tag.err"
    timeout 20 "$prog" "$path" >"$work/$tag.out" 2>"$work/$tag.err" &
    reader_pid=$!
    for ((n = 0; n < 400; n++)); do
        grep -qxF "Socket name = $path" "$work/$tag.out" && return 0
        if ! kill -0 "$reader_pid" 2>/dev/null; then
            grep -qxF "Socket name = $path" "$work/$tag.out" && return 0
            fail "$tag: $prog ended before naming its socket: $(cat "$work/$tag.err")"
        fi
        sleep 0.05
    done
    fail "$tag: $prog named no socket"
}

# reader_ends TAG STATUS: the reader ends with STATUS.
reader_ends() {
    local rc=0
    wait "$reader_pid" || rc=$?
    ((rc == $2)) || fail "$1: reader status $rc, expected $2: $(cat "$work/$1.err")"
}

# run TAG COMMAND...: runs a program to its end; its status goes to $rc.
run() {
    local tag=$1
    shift
    rc=0
    timeout 20 "$@" >"$work/$tag.out" 2>"$work/$tag.err" || rc=$?
}

gone() { [[ ! -e "$1" ]] || fail "$1 left behind"; }

# send_dgram PATH TEXT: one datagram of exactly TEXT, for datagrams the
# writer never makes.
send_dgram() {
    "$py" -c '
import socket, sys
socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(sys.argv[2].encode(), sys.argv[1])
' "$1" "$2"
}

# ---- the exchanges as the programs describe them ----

for words in "alpha beta" ""; do
    read -r -a data <<<"$words"
    p=$work/stream
    start_reader ll "$LL" "$p"
    run ls "$LS" "$p" "${data[@]}"
    ((rc == 0)) || fail "localsender status $rc: $(cat "$work/ls.err")"
    reader_ends ll 0
    expect_file "$work/ls.out" "$LL $p"$'\n'
    lines="Socket name = $p"$'\n'"$LL: $LS"$'\n'"$LL: $p"$'\n'
    for w in "${data[@]}"; do lines+="$LL: $w"$'\n'; done
    expect_file "$work/ll.out" "$lines"
    gone "$p"

    p=$work/dgram
    start_reader dl "$DL" "$p"
    run ds "$DS" "$p" "${data[@]}"
    ((rc == 0)) || fail "localdgramsender status $rc: $(cat "$work/ds.err")"
    reader_ends dl 0
    line="$DL: $((2 + ${#data[@]})) strings: $DS $p "
    for w in "${data[@]}"; do line+="$w "; done
    expect_file "$work/dl.out" "Socket name = $p"$'\n'"$line"$'\n'
    expect_file "$work/ds.out" ""
    gone "$p"
    ok "both pairs with data words '${words}'"
done

# A path of 107 characters, the longest there is room for.
p=$work/$(printf 'p%.0s' $(seq $((107 - ${#work} - 1))))
((${#p} == 107)) || fail "test path is ${#p} long"
start_reader dl "$DL" "$p"
run ds "$DS" "$p" w
reader_ends dl 0
expect_file "$work/dl.out" "Socket name = $p"$'\n'"$DL: 3 strings: $DS $p w "$'\n'
gone "$p"
ok "a path of 107 characters"

# ---- command lines and paths that are refused ----

r="socket_path_name"
w="socket_path_name data..."
while IFS='|' read -r prog args text; do
    read -r -a argv <<<"$args"
    run usage "$bin/$prog" "${argv[@]}"
    ((rc == 1)) || fail "$prog ${args}: status $rc"
    expect_file "$work/usage.err" "USAGE: $bin/$prog $text"$'\n'
    expect_file "$work/usage.out" ""
done <<EOF
localdgramlistener||$r
localdgramlistener|$work/a $work/b|$r
locallistener||$r
locallistener|$work/a $work/b|$r
localsender||$w
localdgramsender||$w
EOF
ok "usage errors"

# An argument of localdgramsender that is empty or holds white space would
# arrive as no word or as several, out of step with the count: it is refused
# before any socket is made, named by its place. Its own name (argument 0)
# and the path go out as words too. The reader then gets the next datagram
# alone. Each row: the place | the path the reader binds, in the scratch
# directory | the writer as invoked | its arguments, as the shell reads
# them ($p the path).
mkdir -p "$work/my dir"
ln -s "$DS" "$work/local dgram"
# shellcheck disable=SC2016 # each row is expanded by the loop, with its own $p
refusals=(
    '1|my dir/sock|$DS|"$p" one two'
    '2|words|$DS|"$p" "two words" end'
    "2|words|\$DS|\"\$p\" \$'tab\\there'"
    '3|words|$DS|"$p" a "" b'
    "4|words|\$DS|\"\$p\" a b \$'\\r'"
    '0|words|$work/local dgram|"$p" a'
)
for row in "${refusals[@]}"; do
    IFS='|' read -r place path prog args <<<"$row"
    p=$work/$path
    eval "prog=\"$prog\" argv=($args)"
    start_reader dl "$DL" "$p"
    run refused "$prog" "${argv[@]}"
    ((rc == 1)) || fail "$prog ${argv[*]}: status $rc"
    expect_file "$work/refused.out" ""
    expect_file "$work/refused.err" "$prog: argument $place is empty or holds white space"$'\n'
    send_dgram "$p" $'1 after\n'
    reader_ends dl 0
    expect_file "$work/dl.out" "Socket name = $p"$'\n'"$DL: 1 strings: after "$'\n'
    gone "$p"
done
rm "$work/local dgram"
ok "arguments that are empty or hold white space are refused"

for prog in "$LS" "$DS"; do
    run early "$prog" "$work/nobody" data
    ((rc == 1)) || fail "$prog before its reader: status $rc"
    expect_file "$work/early.err" "sockerr: Unknown network errno (error 10002)"$'\n'
    expect_file "$work/early.out" ""
done
long=$work/$(printf 'q%.0s' $(seq $((108 - ${#work} - 1))))
for prog in "$DL" "$LL" "$LS" "$DS"; do
    run long "$prog" "$long"
    ((rc == 1)) || fail "$prog on a path of 108 characters: status $rc"
    expect_file "$work/long.err" "sockerr:  File name too long  (error 10063)"$'\n'
    gone "$long"
done
ok "writers before their readers fail on connect; long paths are refused"

# A path that exists stops a reader until it is removed; the reader that
# fails leaves it in place.
for prog in "$DL" "$LL"; do
    p=$work/taken
    "$py" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$p"
    run taken "$prog" "$p"
    ((rc == 1)) || fail "$prog on a taken path: status $rc"
    grep -q "Address already in use .*(error 10048)" "$work/taken.err" ||
        fail "$prog on a taken path: $(cat "$work/taken.err")"
    [[ -S "$p" ]] || fail "$prog removed a path it did not bind"
    rm "$p"
    start_reader again "$prog" "$p"
    if [[ "$prog" == "$DL" ]]; then run w "$DS" "$p"; else run w "$LS" "$p"; fi
    reader_ends again 0
    gone "$p"
done
ok "bind to an existing path fails until it is removed"

# A reader that ends on an error (its peer closes at once, or leaves the
# greeting unread and closes, which resets the connection) still removes
# its path: the next reader on it starts.
for how in at-once unread; do
    p=$work/error
    start_reader err "$LL" "$p"
    "$py" -c '
import select, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
if sys.argv[2] == "unread":
    select.select([s], [], [], 15)
s.close()
' "$p" "$how"
    reader_ends err 1
    grep -q "^sockerr: .*(error 100[0-9][0-9])$" "$work/err.err" ||
        fail "locallistener, peer closing $how: $(cat "$work/err.err")"
    gone "$p"
    start_reader again "$LL" "$p"
    run w "$LS" "$p"
    reader_ends again 0
    gone "$p"
    ok "locallistener ended by a peer closing $how leaves no path behind"
done

# ---- the datagram reader's count ----

# A count larger than the datagram's words: the rest comes from the next
# datagram, here the writer's.
p=$work/count
start_reader dl "$DL" "$p"
send_dgram "$p" $'3 a\n'
run ds "$DS" "$p" second
reader_ends dl 0
expect_file "$work/dl.out" "Socket name = $p"$'\n'"$DL: 3 strings: a 3 $DS "$'\n'
gone "$p"
ok "a count larger than the words waits for the next datagram"

# Datagrams that give no count, or a negative one, or end before the words:
# the reader says so on the error stream and ends, removing its path. Each
# datagram is sent once the reader has taken the one before.
drained() {
    local n q
    for ((n = 0; n < 400; n++)); do
        q=$(ss -xaHn src "$1" | awk '{print $3}')
        [[ -z "$q" || "$q" == 0 ]] && return 0
        sleep 0.05
    done
    fail "nobody reads $1"
}
bad_count() {
    local name=$1 printed=$2 complaint=$3 d
    shift 3
    p=$work/bad
    start_reader dl "$DL" "$p"
    for d in "$@"; do
        send_dgram "$p" "$d"
        drained "$p"
    done
    reader_ends dl 1
    expect_file "$work/dl.out" "Socket name = $p"$'\n'"$printed"
    expect_file "$work/dl.err" "$DL: $complaint"$'\n'
    gone "$p"
    ok "datagram reader given $name"
}
nocount="the datagram does not begin with a count of strings"
bad_count "no number" "" "$nocount" $'abc x\n'
bad_count "a negative count" "" "$nocount" $'-3 a b\n'
bad_count "an empty datagram" "" "$nocount" ""
bad_count "too few words" "$DL: 3 strings: a "$'\n' "2 strings did not arrive" $'3 a\n' ""

# Datagrams all queued before the reader reads any (it is held still
# meanwhile): an empty one right behind the words still ends the run there; a
# datagram longer than the reader's 8192 bytes is cut, and the cut ends the
# run with the error, with nothing of the cut word printed and no later
# datagram glued to it.
at_once() {
    local name=$1 printed=$2 complaint=$3 reader
    shift 3
    p=$work/once
    start_reader dl "$DL" "$p"
    # The reader itself, the one child of its timeout.
    reader=$(cat "/proc/$reader_pid/task/$reader_pid/children")
    reader=${reader%% *}
    pause_process "$reader"
    "$py" -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for d in sys.argv[2:]:
    s.sendto(d.encode(), sys.argv[1])
' "$p" "$@"
    resume_process "$reader"
    reader_ends dl 1
    expect_file "$work/dl.out" "Socket name = $p"$'\n'"$printed"
    expect_file "$work/dl.err" "$complaint"$'\n'
    gone "$p"
    ok "datagram reader given $name"
}
w19998=$(printf 'w%.0s' $(seq 19998))
cut_error="sockerr:  Message too long  (error 10040)"
at_once "an empty datagram right behind the words" "$DL: 5 strings: a b "$'\n' \
    "$DL: 3 strings did not arrive" "5 a b" ""
at_once "a datagram of 20,000 bytes" "$DL: 3 strings: " "$cut_error" "3 $w19998"
at_once "a cut datagram, then more" "$DL: 2 strings: " "$cut_error" "2 ${w19998:4}" "end" "x"

# ---- long words and long texts ----

# The readers take each word whole, however long, and count it once.
x1500=$(printf 'x%.0s' $(seq 1500))
p=$work/longword
start_reader ll "$LL" "$p"
run ls "$LS" "$p" "$x1500"
reader_ends ll 0
expect_file "$work/ll.out" "Socket name = $p"$'\n'"$LL: $LS"$'\n'"$LL: $p"$'\n'"$LL: $x1500"$'\n'

start_reader dl "$DL" "$p"
run ds "$DS" "$p" "$x1500" tail
reader_ends dl 0
expect_file "$work/dl.out" "Socket name = $p"$'\n'"$DL: 4 strings: $DS $p $x1500 tail "$'\n'

# localsender's greeting words: a reader started under a name of 200
# characters greets with a first word longer than 127.
name=$(printf 'L%.0s' $(seq 200))
ln -s "$LL" "$work/$name"
a0=$work/$name
start_reader ll "$a0" "$p"
run ls "$LS" "$p"
reader_ends ll 0
expect_file "$work/ls.out" "${a0:0:127} ${a0:127:127}"$'\n'
rm "$work/$name"
ok "the readers print long words whole; localsender's greeting words come in pieces"

# A text longer than the sender's buffer leaves in several datagrams, which
# the reader reads on as one stream.
kwords=()
for c in a b c d e f g h i j k l; do kwords+=("$(printf "$c%.0s" $(seq 1000))"); done
start_reader dl "$DL" "$p"
run ds "$DS" "$p" "${kwords[@]}"
reader_ends dl 0
line="$DL: 14 strings: $DS $p "
for w in "${kwords[@]}"; do line+="$w "; done
expect_file "$work/dl.out" "Socket name = $p"$'\n'"$line"$'\n'
gone "$p"

# No datagram is longer than the sender's buffer, even for one argument of
# 20000 characters.
big=$(printf 'b%.0s' $(seq 20000))
"$py" - "$p" "$work/peer.ready" "$DS" "$big" <<'EOF' &
import socket, sys
path, ready, prog, big = sys.argv[1:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
open(ready, "w").close()
want = f"3 {prog} {path} {big} \n".encode()
got, sizes = b"", []
s.settimeout(15)
while len(got) < len(want):
    d = s.recv(65536)
    sizes.append(len(d))
    got += d
assert got == want, "text differs"
assert max(sizes) <= 8192, sizes
EOF
peer=$!
for ((n = 0; n < 400; n++)); do [[ -e "$work/peer.ready" ]] && break; sleep 0.05; done
run ds "$DS" "$p" "$big"
((rc == 0)) || fail "localdgramsender with a long word: $(cat "$work/ds.err")"
wait "$peer" || fail "the datagrams of a long word"
rm -f "$p" "$work/peer.ready"
ok "long texts leave in datagrams no longer than the buffer"

# ---- localsender when the greeting ends early ----

for greeting in "only" ""; do
    rm -f "$work/peer.ready"
    "$py" - "$p" "$work/peer.ready" "$greeting" >"$work/peer.out" <<'EOF' &
import socket, sys
path, ready, greeting = sys.argv[1:]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(1)
open(ready, "w").close()
s.settimeout(15)
c, _ = s.accept()
c.sendall(greeting.encode() + (b"\n" if greeting else b""))
c.shutdown(socket.SHUT_WR)
c.settimeout(15)
got = b""
while d := c.recv(4096):
    got += d
sys.stdout.write(got.decode())
EOF
    peer=$!
    for ((n = 0; n < 400; n++)); do [[ -e "$work/peer.ready" ]] && break; sleep 0.05; done
    run ls "$LS" "$p" a
    ((rc == 0)) || fail "localsender after a short greeting: $(cat "$work/ls.err")"
    wait "$peer" || fail "the peer of localsender"
    expect_file "$work/ls.out" "${greeting:+$greeting }"$'\n'
    expect_file "$work/peer.out" "$LS $p a "$'\n'
    rm -f "$p"
    ok "localsender given the greeting '$greeting'"
done
