# shellcheck shell=bash
# Holding a reader still while datagrams are queued for it, so that its next
# read finds them all there at once, however the scheduler runs the sender
# and the reader. Source this from a test script:
#
#   pause_process PID        stops PID; returns once it is stopped (fails
#                            after 20 s). A receive it was blocked in goes
#                            on when it is resumed.
#   resume_process PID       lets PID go on
pause_process() {
    local pid=$1 i state
    kill -STOP "$pid"
    for ((i = 0; i < 200; i++)); do
        # The state follows the command name, which may hold blanks.
        state=$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f1)
        [[ "$state" == T ]] && return 0
        sleep 0.1
    done
    echo "FAIL: process $pid did not stop" >&2
    exit 1
}

resume_process() { kill -CONT "$1"; }
