#!/usr/bin/env bash
# The library's own echo server (test_echo's EchoServer test): serve_clients
# on the "echo" port of any address against 64 concurrent clients, each
# sending 1 MiB. It binds port 7, so it runs here, in the private network
# namespace. Built with -DSEQIO_SANITIZE=thread this is the race check.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

status=0
timeout --kill-after=2 100 "$SEQIO_BUILD_DIR/tests/unit/test_echo" \
    --gtest_filter='EchoServer.*' >"$work/gtest.out" 2>&1 || status=$?
cat "$work/gtest.out"
expect_status "test_echo EchoServer" 0 "$status"
grep -q '^\[  PASSED  \] 1 test' "$work/gtest.out" || fail "the echo server test did not pass"
if grep -q 'SKIPPED' "$work/gtest.out"; then fail "the echo server test was skipped"; fi
ok "echo server: 64 concurrent clients, every byte back, no descriptor left"
