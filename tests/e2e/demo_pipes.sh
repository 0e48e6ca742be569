#!/usr/bin/env bash
# The demonstration's step for fromchild and tochild: each starts a small
# child program found by the ".COM" rule and copies data to or from it.
# Run as: bash tests/e2e/demo_pipes.sh (SEQIO_PROGRAM_DIR names the programs).
set -euo pipefail

bin=${SEQIO_PROGRAM_DIR:?SEQIO_PROGRAM_DIR is not set}
[[ -x "$bin/fromchild" && -x "$bin/tochild" ]] || exit 0

echo
echo "== fromchild / tochild"
dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/pipes.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf '#!/bin/sh\necho "child $0 says: $*"\nseq 1 3\n' >talk.COM
printf '#!/bin/sh\nwc -c | sed "s/^/child counted bytes: /" >counted\n' >count.COM
chmod +x talk.COM count.COM

echo '$ fromchild "talk hello from the child"'
"$bin/fromchild" "talk hello from the child"

echo '$ head -c 100000 /dev/zero | tochild count'
head -c 100000 /dev/zero | "$bin/tochild" count
# tochild ends after its child, so the child's report is there.
cat counted
