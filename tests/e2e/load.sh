#!/usr/bin/env bash
# Load on the library's echo server (test_load): concurrent clients each
# echoing a long stream, then thousands of connections in sequence, with
# every descriptor closed afterwards. The server binds a port on any
# address, so it runs here, in the private network namespace. Built with
# -DSEQIO_SANITIZE=thread this is the race check. SEQIO_LOAD_CLIENTS,
# SEQIO_LOAD_MIB and SEQIO_LOAD_CONNECTIONS scale it down where a machine is
# too slow (full size takes about 7 s under asan, 21 s under tsan, on 8 cores).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

status=0
timeout --kill-after=2 280 "$SEQIO_BUILD_DIR/tests/unit/test_load" >"$work/gtest.out" 2>&1 || status=$?
cat "$work/gtest.out"
expect_status "test_load" 0 "$status"
grep -q '^\[  PASSED  \] 2 tests' "$work/gtest.out" || fail "the load tests did not pass"
if grep -q 'SKIPPED' "$work/gtest.out"; then fail "a load test was skipped"; fi
ok "echo server under load: every byte back in order, no descriptor left"
