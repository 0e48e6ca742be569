#!/usr/bin/env bash
# bulkintake fed by an independent sender (socat): identical bytes, a copy
# with the case of its letters changed, a sender that stops early, one that
# sends more than the file, one that sends the file and then stays silent
# without closing, one that resets the connection (also in the last
# block), an empty file, a file that ends at a block's end; a missing file
# and a directory, for which nothing is accepted; the block sizes repeat
# from run to run; usage. Any difference ends it with status 1
# and a line on the error stream.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

command -v socat >/dev/null || fail "socat is not installed (scripts/deps installs it)"
host=$(hostname | cut -c1-63)

head -c 100000 /dev/urandom >"$work/random.bin"
head -c 45000 /dev/urandom | base64 >"$work/text.txt"
# Only ASCII letters: the comparison folds no others.
# shellcheck disable=SC2018,SC2019
tr 'a-z' 'A-Z' <"$work/text.txt" >"$work/upper.txt"
head -c 30000 "$work/random.bin" >"$work/first30000.bin"
: >"$work/empty"

# run_intake FILE SENT STATUS [silent]: bulkintake on FILE, fed the bytes of
# SENT; leaves its output in $work/intake.out and checks its status (0, or 1
# with the line that says the bytes differ). A silent sender sends SENT and
# then neither sends nor closes until bulkintake has closed.
run_intake() {
    local file=$1 sent=$2 want_status=$3 how=${4:-}
    start_bg "$work/intake.out" "$work/intake.err" "$bin/bulkintake" "$file"
    local intake=$BG_PID
    wait_line "$work/intake.out" '^listen completes\.$' "$intake"
    port=$(sed -n 's/^localport = //p' "$work/intake.out")
    if [[ $how == reset ]]; then
        # Every byte reaches bulkintake's side before the reset: the sender
        # waits until nothing it sent is unacknowledged (SIOCOUTQ), then
        # closes with a zero linger, which sends RST instead of FIN.
        start_bg "$work/socat.out" "$work/socat.err" /usr/bin/python3 -c '
import fcntl, socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(open(sys.argv[2], "rb").read())
while struct.unpack("i", fcntl.ioctl(s, 0x5411, b"\0" * 4))[0] > 0:
    time.sleep(0.01)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()' "$port" "$sent"
    elif [[ $how == silent ]]; then
        start_bg "$work/socat.out" "$work/socat.err" /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(open(sys.argv[2], "rb").read())
s.recv(1)' "$port" "$sent"
    else
        start_bg "$work/socat.out" "$work/socat.err" socat -u "FILE:$sent" "TCP:127.0.0.1:$port"
    fi
    local feeder=$BG_PID
    finish "$intake"
    expect_status "bulkintake $file" "$want_status" "$FINISH_STATUS"
    if ((want_status == 0)); then
        [[ ! -s "$work/intake.err" ]] || fail "bulkintake: $(cat "$work/intake.err")"
    elif [[ $how == reset ]]; then
        grep -q '(error 10054)' "$work/intake.err" ||
            fail "bulkintake $file: the reset is not reported: $(cat "$work/intake.err")"
    else
        printf '%s: the bytes received differ from %s\n' "$bin/bulkintake" "$file" \
            >"$work/intake.err.want"
        expect_file "bulkintake $file: error stream" "$work/intake.err.want" "$work/intake.err"
    fi
    # The sender may see its connection reset when bulkintake stops reading
    # first: its status is not the test's business.
    finish "$feeder"
}

# expected FILE_BYTES SENT_BYTES: what bulkintake must print, given the
# block sizes it printed: per block, count is what is left of the file (at
# most the size), scount what is left of the sent bytes (at most count); a
# short scount is a length mismatch, and the stale bytes past it a content
# mismatch (the data is random). The blocks end with the first short one;
# what is sent past the file is one more length mismatch, of count 0.
expected() {
    printf 'localhost = %s\nlocalport = %s\nlisten completes.\naccept completes.\n' "$host" "$port"
    sed -n 's/^Using bufsize = \([0-9]*\)\.$/\1/p' "$work/intake.out" |
        awk -v file="$1" -v sent="$2" '
            done { print "block line after the last block"; exit }
            {
                if ($1 < 45 || $1 > 16429) print "block size out of range: " $1
                count = $1 < file ? $1 : file
                scount = count < sent ? count : sent
                file -= count; sent -= scount
                print "Using bufsize = " $1 "."
                if (scount != count) print "file mismatch.\n count=" count " scount=" scount
                if (scount < count) print "file mismatch."
                if (count < $1) done = 1
            }
            END {
                if (!done) print "the blocks ended before the file"
                if (sent > 0) print "file mismatch.\n count=0 scount=" sent
            }'
}

size() { stat -c %s "$1"; }

# One case per line: reference file | bytes sent | status | sender | what
# the check is.
cases=(
    "random.bin|random.bin|0||identical bytes"
    "text.txt|upper.txt|0||letters in the other case"
    "random.bin|first30000.bin|1||a sender that stops after 30000 bytes"
    "first30000.bin|random.bin|1||a sender that goes on past the file"
    "random.bin|random.bin|0|silent|a sender that stays silent after the file"
    "empty|empty|0||an empty file"
)
for row in "${cases[@]}"; do
    IFS='|' read -r file sent status how what <<<"$row"
    run_intake "$work/$file" "$work/$sent" "$status" "$how"
    expected "$(size "$work/$file")" "$(size "$work/$sent")" >"$work/intake.want"
    expect_file "$what" "$work/intake.want" "$work/intake.out"
    [[ "$file" != random.bin || "$sent" != random.bin ]] || cp "$work/intake.out" "$work/first.out"
    ok "$what"
done

# A sender that resets the connection part way: the bytes before the reset
# are compared as they came (the short block is a mismatch), and the reset,
# kept for the next read, ends the run on that read: the next block's, or,
# when the reset came in the last block, the read after the file. One case
# per line: reference file | bytes sent | blocks ("" for any number).
head -c 100 "$work/random.bin" >"$work/first100.bin"
head -c 50 "$work/random.bin" >"$work/first50.bin"
resets=(
    "random.bin|first30000.bin|"
    "first100.bin|first50.bin|1"
)
for row in "${resets[@]}"; do
    IFS='|' read -r file sent blocks <<<"$row"
    run_intake "$work/$file" "$work/$sent" 1 reset
    expected "$(size "$work/$file")" "$(size "$work/$sent")" | sed '/^ count=/{n;n;q}' \
        >"$work/intake.want"
    expect_file "a sender that resets after $sent" "$work/intake.want" "$work/intake.out"
    [[ -z $blocks || $(grep -c '^Using' "$work/intake.out") == "$blocks" ]] ||
        fail "a sender that resets after $sent: not $blocks blocks"
    ok "a sender that resets after $sent"
done

# The same sizes, in the same order, in every run.
run_intake "$work/random.bin" "$work/random.bin" 0
grep '^Using' "$work/first.out" >"$work/first.sizes"
grep '^Using' "$work/intake.out" >"$work/second.sizes"
expect_file "block sizes of two runs" "$work/first.sizes" "$work/second.sizes"
[[ $(wc -l <"$work/first.sizes") -gt 5 ]] || fail "too few blocks to compare"
ok "the same block sizes in two runs"

# A file as long as the first block: a second block of 0 bytes follows.
first=$(sed -n '1s/^Using bufsize = \([0-9]*\)\.$/\1/p' "$work/first.sizes")
head -c "$first" "$work/random.bin" >"$work/oneblock.bin"
run_intake "$work/oneblock.bin" "$work/oneblock.bin" 0
expected "$first" "$first" >"$work/intake.want"
expect_file "a file that ends at the end of a block" "$work/intake.want" "$work/intake.out"
[[ $(grep -c '^Using' "$work/intake.out") == 2 ]] || fail "no block of 0 bytes"
ok "a file that ends at the end of a block"

# A file that cannot be read: the reason, and no listening socket, so
# nothing to connect to.
mkdir -p "$work/a-directory"
# reference file | the error line after the program's name
unreadable=(
    "no-such-file|cannot open $work/no-such-file: No such file or directory"
    "a-directory|cannot read $work/a-directory: Is a directory"
)
for row in "${unreadable[@]}"; do
    IFS='|' read -r file why <<<"$row"
    status=0
    bounded "$bin/bulkintake" "$work/$file" >"$work/intake.out" 2>"$work/intake.err" || status=$?
    expect_status "bulkintake $file" 1 "$status"
    [[ ! -s "$work/intake.out" ]] || fail "bulkintake $file: printed $(cat "$work/intake.out")"
    printf '%s: %s\n' "$bin/bulkintake" "$why" >"$work/intake.err.want"
    expect_file "bulkintake $file: error stream" "$work/intake.err.want" "$work/intake.err"
    ok "a file that cannot be read: $file"
done

check_usage bulkintake ' filename\n'
ok "usage error"
