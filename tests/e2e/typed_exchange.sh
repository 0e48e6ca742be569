#!/usr/bin/env bash
# netlistener and netsender: the typed exchange over two connections per
# listener run, the texts both sides print, the cases that must end rather
# than wait, words longer than the 256-byte buffers, arguments that are
# empty or hold white space (refused), usage errors, port numbers out of
# range and socket errors.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

a300=$(printf 'a%.0s' {1..300})
a255=${a300:0:255}
b298=$(printf 'b%.0s' {1..298})
b253=${b298:0:253}
b45=${b298:0:45}

# One exchange per line: netsender's words (format word first, as the shell
# reads them) | the listener's echo line | the reply words. "-" as the
# words: a client that connects and closes without sending anything.
cases=(
    '%d%f%s%c 42 3.5 hello xyz|42 3.5 hello x |INT DOUBLE STRING CHAR received'
    '%f 3.14159265|3.14159 |DOUBLE received'
    'plain|plain|received'
    '100%% x|100% |received'
    '%x%q 1|%x%q|received'
    'ab% 1|ab%|received'
    '%d%s abc def|0  |INT STRING received'
    '%c%c xy|x y |CHAR CHAR received'
    '%d%s 12ab|12 ab |INT STRING received'
    # Fewer items than conversions, and no format word at all: netsender's
    # end of request lets the listener's extractions fail instead of wait.
    '%d%s 5|5  |INT STRING received'
    '||received'
    '-||received'
    # Words are cut at 255 characters; the rest is read as the next item.
    "%s $a300|$a255 |STRING received"
    "%s$b298|$b45 $b253|STRING received"
)

host=$(hostname | cut -c1-63)

# run_sender WORDS: one exchange from a client; checks the client's output.
run_sender() {
    local words=$1 reply=$2 status=0 w label="netsender '${1:0:40}'"
    if [[ "$words" == - ]]; then
        # Connects, then closes at once: the listener reads no format word.
        bounded bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || fail "raw client"
        return
    fi
    local -a args=()
    eval "args=($words)"
    bounded "$bin/netsender" 127.0.0.1 "$port" "${args[@]}" >"$work/sender.out" \
        2>"$work/sender.err" || status=$?
    expect_status "$label" 0 "$status"
    [[ ! -s "$work/sender.err" ]] || fail "$label: $(cat "$work/sender.err")"
    {
        printf 'opened no\nopened yes\n'
        for w in "${args[@]}"; do printf 'written=%s\n' "$w"; done
        for w in $reply; do printf '%s =was read.\n' "$w"; done
        printf '\n'
    } >"$work/sender.want"
    expect_file "$label" "$work/sender.want" "$work/sender.out"
}

# listener_lines WORDS ECHO: the two lines of one exchange at the listener
# (the format word as read: at most 255 characters).
listener_lines() {
    local format="" words
    [[ "$1" == - ]] || { eval "words=($1)"; format=${words[0]-}; }
    printf '%s=was read.\n%s\n' "${format:0:255}" "$2"
}

# serve_pair CASE CASE [COMMAND]: one listener run, COMMAND (run once the
# listener has its port) and then the two exchanges; checks the listener.
serve_pair() {
    local words1 echo1 reply1 words2 echo2 reply2 label
    IFS='|' read -r words1 echo1 reply1 <<<"$1"
    IFS='|' read -r words2 echo2 reply2 <<<"$2"

    start_bg "$work/listener.out" "$work/listener.err" "$bin/netlistener"
    listener=$BG_PID
    wait_line "$work/listener.out" '^listen completes\.$' "$listener"
    port=$(sed -n 's/^localport = //p' "$work/listener.out")
    eval "${3:-}"

    label="netlistener ('${words1:0:40}', '${words2:0:40}')"
    run_sender "$words1" "$reply1"
    run_sender "$words2" "$reply2"
    finish "$listener"
    expect_status "$label" 0 "$FINISH_STATUS"
    [[ ! -s "$work/listener.err" ]] || fail "netlistener: $(cat "$work/listener.err")"
    {
        printf 'localhost = %s\nlocalport = %s\nlisten completes.\nopened no\n' "$host" "$port"
        printf 'accept completes.\nopened yes\n'
        listener_lines "$words1" "$echo1"
        printf 'process completes.\n'
        listener_lines "$words2" "$echo2"
    } >"$work/listener.want"
    expect_file "$label" "$work/listener.want" "$work/listener.out"
    ok "$label"
}

for ((i = 0; i < ${#cases[@]}; i += 2)); do
    serve_pair "${cases[i]}" "${cases[i + 1]}"
done

# An argument that is empty or holds white space would arrive as no word or
# as several, and put every item after it out of place: refused before
# netsender makes its socket, named by its place (the first such one).
# Each row: the place | the words after host and port, as the shell reads
# them. All rows run against one listener, which must then serve the two
# good exchanges after them as its first two.
refusals=(
    "4|%s%d 'two words' 5"
    "3|'' 5"
    "3|\$'%d\\t%d' 1 2"
    "3|\$'%d\\n'"
    "5|%d%s 1 ''"
    "5|%%%d%s 1 \$'a\\rb'"
    "4|%c ' '"
    "4|%f \$'\\v\\f'"
    "4|%d ''"
    "4|%d ' 5'"
    "5|%d%c%c 5 'x y' z"
    "4|plain 'not read'"
)
refuse_all() {
    local row place words
    for row in "${refusals[@]}"; do
        IFS='|' read -r place words <<<"$row"
        eval "local -a args=($words)"
        check_refusal "netsender $words" netsender \
            "$bin/netsender: argument $place is empty or holds white space" \
            127.0.0.1 "$port" "${args[@]}"
    done
}
serve_pair '%s%d two 5|two 5 |STRING INT received' '%d 7|7 |INT received' refuse_all
ok "arguments that are empty or hold white space are refused"

# A reply word longer than netsender's buffer is cut; the rest is a word
# of its own.
fixture_port=5101
/usr/bin/python3 - "$fixture_port" "$a300" >"$work/fixture.log" 2>&1 <<'PY' &
import socket, sys
port, word = int(sys.argv[1]), sys.argv[2]
ls = socket.socket()
ls.bind(("127.0.0.1", port))
ls.listen(1)
print("ready", flush=True)
c, _ = ls.accept()
request = b""
while not request.endswith(b"\n"):
    chunk = c.recv(4096)
    if not chunk:
        break
    request += chunk
c.sendall(word.encode() + b" received\n")
c.close()
PY
fixture=$!
PROGTEST_PIDS+=("$fixture")
wait_line "$work/fixture.log" '^ready$' "$fixture"
port=$fixture_port
run_sender '%s x' "$a255 ${a300:255} received"
finish "$fixture"
expect_status "long-word fixture" 0 "$FINISH_STATUS"
ok "a reply word of 300 characters"

check_usage netsender ' machinename port format-string data...\n'
check_usage netsender ' machinename port format-string data...\n' 127.0.0.1
ok "usage errors"

# Socket errors end netsender with the error's text and a failure status,
# after what it had printed.
errors=(
    '127.0.0.1 1 %d|sockerr:  Connection refused  (error 10061)'
    '127.0.0.1 no-number %d|sockerr:  Connection refused  (error 10061)'
    "nosuch.invalid 1 %d|sockerr:  Can't assign requested address  (error 10049)"
)
for row in "${errors[@]}"; do
    IFS='|' read -r words text <<<"$row"
    read -r -a args <<<"$words"
    status=0
    bounded "$bin/netsender" "${args[@]}" >"$work/err.out" 2>"$work/err.err" || status=$?
    expect_status "netsender $words" 1 "$status"
    printf 'opened no\n' >"$work/err.want"
    expect_file "netsender $words: output" "$work/err.want" "$work/err.out"
    printf '%s\n' "$text" >"$work/err.want"
    expect_file "netsender $words: error" "$work/err.want" "$work/err.err"
done
ok "socket errors"

# A port number outside 0 to 65535 is refused before any socket is made,
# rather than wrapped into range.
for port in 99999 -1 4294967297; do
    status=0
    bounded "$bin/netsender" 127.0.0.1 "$port" %d 1 >"$work/range.out" 2>"$work/range.err" ||
        status=$?
    expect_status "netsender port $port" 1 "$status"
    [[ ! -s "$work/range.out" ]] || fail "netsender port $port: $(cat "$work/range.out")"
    printf '%s: port number out of range (0 to 65535): %s\n' "$bin/netsender" "$port" \
        >"$work/range.want"
    expect_file "netsender port $port" "$work/range.want" "$work/range.err"
done
ok "port numbers out of range"
