#!/usr/bin/env bash
# Programs started with a standard descriptor closed (<&-, >&-, 2>&-, as a
# job a daemon starts may be). The first socket they open must not take
# its number: what they print would go to the server as commands, what
# they read would come from it. Each program that talks to a peer runs
# against a scripted server with each of the three closed:
#   - standard input: a program that reads it (mailprobe) ends with status 1
#     and "standard input could not be read", its message unfinished; the
#     others run as usual;
#   - standard output: the dialogue runs, then status 1 and "standard output
#     could not be written" (mailsend with more replies than one buffer
#     holds, so that they are written while the dialogue still runs);
#   - standard error: a dialogue with a failure that the program reports
#     there; its status is kept, and none of its text reaches the server.
# In every row the server receives exactly the program's protocol lines.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/linescript.sh
source "$here/linescript.sh"
trap '[[ -z "$script_pid" ]] || kill "$script_pid" 2>/dev/null' EXIT

bin=$SEQIO_PROGRAM_DIR
work=$SEQIO_RUN_DIR/closed_std
mkdir -p "$work"
cd "$work" || exit 1

export USER=tester HOSTNAME=client.seqio.test passwd=secret
# docdispatch's and mailsend's HELO name: the name of the local address.
host=$(getent hosts 127.0.0.1 | awk '{print $2; exit}')
printf 'hello\n' >a.txt
printf 'hello\n' >body

# closed_case NAME CLOSED PORT ARGS STEPS WIRE STATUS ERR
#   runs the program (the first word of NAME) with ARGS (split on blanks)
#   and the standard descriptor CLOSED (in, out or err) closed, against a
#   server on 127.0.0.1:PORT doing STEPS (separated by ';'); expects status
#   STATUS, WIRE (%b) received by the server, and, unless the error stream
#   is the one closed, ERR as its whole text after the program's path and
#   ": " ("" for none).
closed_case() {
    local name=$1 closed=$2 port=$3 args=$4 steps=$5 want_wire=$6 want_status=$7 want_err=$8
    local prog=$bin/${name%% *} dir=$work/${name// /-}-$closed status=0 arg_list step_list
    mkdir -p "$dir"
    read -ra arg_list <<<"$args"
    IFS=';' read -ra step_list <<<"$steps"
    script_start 127.0.0.1 "$port" "$dir/wire" "${step_list[@]}" || {
        _check_fail "$name, $closed closed: no server"
        return
    }
    # The bound only keeps a broken run from hanging the test.
    case $closed in
    in) timeout 120 "$prog" "${arg_list[@]}" <&- >"$dir/out" 2>"$dir/err" || status=$? ;;
    out) timeout 120 "$prog" "${arg_list[@]}" <body >&- 2>"$dir/err" || status=$? ;;
    err) timeout 120 "$prog" "${arg_list[@]}" <body >"$dir/out" 2>&- || status=$? ;;
    esac
    script_wait || _check_fail "$name, $closed closed: the server's script was not played to its end"
    expect_bytes "$name, $closed closed" "what the server received" "$dir/wire" "$want_wire"
    if [[ "$status" != "$want_status" ]]; then
        _check_fail "$name, $closed closed: status $status, expected $want_status"
    fi
    if [[ $closed != err ]]; then
        if [[ -n "$want_err" ]]; then want_err="$prog: $want_err\n"; fi
        expect_bytes "$name, $closed closed" "error stream" "$dir/err" "$want_err"
    fi
}

lost_out='standard output could not be written'
lost_in='standard input could not be read'

# ---- mailprobe ----
probe_args="127.0.0.1 <you@seqio.test>"
probe_envelope='send:220 ready\r\n;recv;send:250 hello\r\n;recv;send:214 help\r\n'
probe_envelope+=';recv;send:250 sender ok\r\n;recv'
probe_sent='HELO mail.seqio.test\r\nHELP\r\nMAIL FROM:<mailprobe@mail.seqio.test>\r\n'
probe_sent+='RCPT TO:<you@seqio.test>\r\nDATA\r\n'
probe_ok="$probe_envelope;send:250 rcpt ok\r\n;recv;send:354 go ahead\r\n;data"
probe_ok+=';send:250 stored\r\n;recv;send:214 help\r\n;recv;send:221 bye\r\n'
# No body can be read: the message stays unfinished, and the server sees
# the connection close in the middle of the data.
closed_case mailprobe in 25 "$probe_args" \
    "$probe_envelope;send:250 rcpt ok\r\n;recv;send:354 go ahead\r\n;drain" \
    "$probe_sent" 1 "$lost_in"
closed_case mailprobe out 25 "$probe_args" "$probe_ok" \
    "${probe_sent}hello\r\n.\r\nHELP\r\nQUIT\r\n" 1 "$lost_out"
closed_case mailprobe err 25 "$probe_args" \
    "$probe_envelope;send:550 no such user\r\n;recv;send:503 need RCPT\r\n;recv;send:214 help\r\n;recv;send:221 bye\r\n" \
    "${probe_sent}HELP\r\nQUIT\r\n" 1 ""

# ---- docdispatch ----
dd_args="<you@seqio.test> a.txt"
dd_envelope='send:220 ready\r\n;recv;send:250 hello\r\n;recv;send:250 sender ok\r\n;recv'
dd_sent="HELO $host\r\nMAIL FROM:<tester@$host>\r\nRCPT TO:<you@seqio.test>\r\nDATA\r\n"
dd_ok="$dd_envelope;send:250 rcpt ok\r\n;recv;send:354 go ahead\r\n;data;send:250 stored\r\n"
dd_ok+=';recv;send:221 bye\r\n'
dd_body='\r\n------------------------a.txt------------------------\r\nhello\r\n.\r\n'
closed_case docdispatch in 25 "$dd_args" "$dd_ok" "$dd_sent${dd_body}QUIT\r\n" 0 ""
closed_case docdispatch out 25 "$dd_args" "$dd_ok" "$dd_sent${dd_body}QUIT\r\n" 1 "$lost_out"
closed_case docdispatch err 25 "$dd_args" \
    "$dd_envelope;send:550 no such user\r\n;recv;send:503 need RCPT\r\n;recv;send:221 bye\r\n" \
    "${dd_sent}QUIT\r\n" 1 ""

# ---- mailsend ----
# 60 messages with replies of 40 bytes and more: far more output than the
# standard output's buffer holds.
files=()
ms_steps='send:220 mail.seqio.test ESMTP scripted server ready\r\n;recv'
ms_steps+=';send:250 mail.seqio.test greets the client\r\n;recv;send:214 see the documentation\r\n'
ms_wire="HELO $host\r\nHELP \r\n"
for ((i = 1; i <= 60; i++)); do
    printf 'message %d\n' "$i" >"m$i.txt"
    files+=("m$i.txt")
    ms_steps+=';recv;send:250 2.1.0 sender accepted for delivery\r\n'
    ms_steps+=';recv;send:250 2.1.5 recipient accepted for delivery\r\n'
    ms_steps+=';recv;send:354 start the mail input, end with a period\r\n'
    ms_steps+=';data;send:250 2.0.0 message accepted and queued\r\n'
    ms_steps+=';recv;send:250 2.0.0 transaction reset\r\n'
    ms_wire+="MAIL FROM:<tester@client.seqio.test>\r\nRCPT TO:<you@seqio.test>\r\nDATA\r\n"
    ms_wire+="message $i\r\n.\r\nRSET\r\n"
done
ms_steps+=';recv;send:221 2.0.0 closing the connection\r\n'
closed_case mailsend out 25 "127.0.0.1 you@seqio.test ${files[*]}" "$ms_steps" \
    "${ms_wire}QUIT\r\n" 1 "$lost_out"
ms_one='send:220 ready\r\n;recv;send:250 hello\r\n;recv;send:214 help\r\n'
ms_one_wire="HELO $host\r\nHELP \r\nMAIL FROM:<tester@client.seqio.test>\r\n"
ms_one_wire+='RCPT TO:<you@seqio.test>\r\nDATA\r\n'
closed_case mailsend in 25 "127.0.0.1 you@seqio.test a.txt" \
    "$ms_one;recv;send:250 ok\r\n;recv;send:250 ok\r\n;recv;send:354 go\r\n;data;send:250 stored\r\n;recv;send:250 reset\r\n;recv;send:221 bye\r\n" \
    "${ms_one_wire}hello\r\n.\r\nRSET\r\nQUIT\r\n" 0 ""
# The recipient refused: the message is named on the error stream, and
# nothing of the file is sent after the refused DATA.
closed_case mailsend err 25 "127.0.0.1 you@seqio.test a.txt" \
    "$ms_one;recv;send:250 ok\r\n;recv;send:550 no such user\r\n;recv;send:503 need RCPT\r\n;recv;send:250 reset\r\n;recv;send:221 bye\r\n" \
    "${ms_one_wire}RSET\r\nQUIT\r\n" 1 ""

# ---- bounceclient ----
bc_lines="$bin/bounceclient\n127.0.0.1\n7\nhello\n"
bc_steps="recv;send:$bin/bounceclient\n;recv;send:127.0.0.1\n;recv;send:7\n;recv;send:hello\n"
closed_case bounceclient in 7 "127.0.0.1 7 hello" "$bc_steps" "$bc_lines" 0 ""
closed_case bounceclient out 7 "127.0.0.1 7 hello" "$bc_steps" "$bc_lines" 1 "$lost_out"
# The server ends its side before the first line comes back: the echo
# ended early, said on the error stream while the server still reads.
closed_case bounceclient err 7 "127.0.0.1 7 hello" "recv;shut;drain" "$bin/bounceclient\n" 1 ""

# ---- filexfer ----
fx_login='send:220 ready\r\n;recv;send:331 password\r\n;recv;send:230 logged in\r\n'
fx_login+=';recv;send:214 help\r\n;recv;send:200 type\r\n;recv;send:200 port\r\n;recv'
fx_sent='USER tester\r\nPASS secret\r\nHELP\r\nTYPE I\r\nPORT 127,0,0,1,39,16\r\nLIST\r\n'
fx_ok="$fx_login;send:150 listing\r\n;connect:known.txt\r\n;send:226 done\r\n;recv;send:221 bye\r\n"
closed_case filexfer in 21 "127.0.0.1 tester unused" "$fx_ok" "${fx_sent}QUIT\r\n" 0 ""
closed_case filexfer out 21 "127.0.0.1 tester unused" "$fx_ok" "${fx_sent}QUIT\r\n" 1 "$lost_out"
closed_case filexfer err 21 "127.0.0.1 tester unused" \
    "$fx_login;send:550 no listing\r\n;recv;send:221 bye\r\n" "${fx_sent}QUIT\r\n" 1 ""

# ---- newsprobe ----
np_ok='send:200 ready\r\n;recv;send:100 help\r\n  article\r\n.\r\n;recv;send:205 bye\r\n'
closed_case newsprobe in 119 "" "$np_ok" 'HELP\r\nQUIT\r\n' 0 ""
closed_case newsprobe out 119 "" "$np_ok" 'HELP\r\nQUIT\r\n' 1 "$lost_out"
# The text cut short: said on the error stream while the server still reads.
closed_case newsprobe err 119 "" 'send:200 ready\r\n;recv;send:100 help\r\nline\r\n;shut;drain' \
    'HELP\r\n' 1 ""

if failed; then exit 1; fi
echo "ok: every program keeps its standard descriptors to itself"
