#!/usr/bin/env bash
# Builds the tools, schedules a sample event in a store inside the build
# tree and shows the list.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export MORROW_STORE="$PWD/build/demo/schedule.db"
echo "+ morrowset wake '+1 9:0:0'    (store: $MORROW_STORE)"
build/morrowset wake '+1 9:0:0'
echo "+ morrowlist"
build/morrowlist
echo "+ morrowlist --json"
build/morrowlist --json
