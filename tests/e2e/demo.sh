#!/usr/bin/env bash
# The demonstration that scripts/demo runs: the programs, on loopback inside
# netns-run's private namespace, against each other and the packaged servers.
# Each step runs only when its program has been built.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
trap stop_servers EXIT

bin=${SEQIO_PROGRAM_DIR:-$here/../../build/default/programs}

echo "seqio demonstration"

if [[ ! -d "$bin" ]] || [[ -z "$(find "$bin" -maxdepth 1 -type f -perm -u+x -print -quit)" ]]; then
    echo "(no programs built yet in $bin)"
    exit 0
fi

# One step per program follows, each guarded by [[ -x "$bin/NAME" ]].
