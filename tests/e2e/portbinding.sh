#!/usr/bin/env bash
# addrclaim-one (TCP port 40), addrclaim-zero (TCP port 4020) and try: silent
# with status 0 when the port is free, the text of error 10048 and status 1
# while another socket holds it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

# One case per line: program | port to hold first ("-": none) | status |
# error stream (printf format).
cases=(
    'addrclaim-one|-|0|'
    'addrclaim-zero|-|0|'
    'addrclaim-one|40|1| Address already in use \n'
    'addrclaim-zero|4020|1| Address already in use \n'
    # The other program's port is no business of either.
    'addrclaim-one|4020|0|'
    'addrclaim-zero|40|0|'
    'try|-|0|'
)
for row in "${cases[@]}"; do
    IFS='|' read -r name port want_status error <<<"$row"
    label="$name (port ${port/-/none} held)"
    [[ "$port" == - ]] || hold_port tcp "$port"
    status=0
    bounded "$bin/$name" >"$work/out" 2>"$work/err" || status=$?
    release_ports
    expect_status "$label" "$want_status" "$status"
    [[ ! -s "$work/out" ]] || fail "$label: output $(cat "$work/out")"
    # shellcheck disable=SC2059
    printf -- "$error" >"$work/want"
    expect_file "$label: error stream" "$work/want" "$work/err"
    ok "$label"
done
