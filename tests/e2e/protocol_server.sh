#!/usr/bin/env bash
# The protocol framework's server loop (test_protocol's ServerLoop tests):
# it binds any local address and the ports 1025 and 101 ("hostnames"), so it
# runs here, in the private network namespace, where they are free.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/progtest.sh
source "$here/progtest.sh"

status=0
bounded "$SEQIO_BUILD_DIR/tests/unit/test_protocol" --gtest_filter='ServerLoop.*' \
    >"$work/gtest.out" 2>&1 || status=$?
cat "$work/gtest.out"
expect_status "test_protocol ServerLoop" 0 "$status"
grep -q '^\[  PASSED  \] 4 tests' "$work/gtest.out" || fail "not all four server loop tests passed"
if grep -q 'SKIPPED' "$work/gtest.out"; then fail "a server loop test was skipped"; fi
ok "server loop: port rules, service names, concurrent clients"
