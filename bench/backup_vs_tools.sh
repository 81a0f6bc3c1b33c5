#!/usr/bin/env bash
# qwynctl backup against the same work done with the standard tools: for each table
# `sqlite3 T.adt "VACUUM INTO ..."`, then `zip -P` of the copies, then deleting them.
# Runs alternate, the median of each is compared; peak memory comes from /usr/bin/time.
# Usage: bench/backup_vs_tools.sh [BUILD_DIR] [DETAIL_ROWS] [RUNS]
set -euo pipefail
. "$(dirname "$0")/compare.sh"
bench_setup backup "$@"
out="$work/out"
mkdir -p "$out"
echo "data: $(du -sb "$data" | cut -f1) bytes of tables, $rows detail rows"

tools() {
  local prefix="$data/QwynBackup00000000000000000_bench_"
  for t in $tables; do sqlite3 "$data/$t.adt" "VACUUM INTO '${prefix}$t.adt'"; done
  rm -f "$out/tools.zip"
  (cd "$data" && zip -q -P "$password" "$out/tools.zip" QwynBackup00000000000000000_bench_*)
  rm -f "$data"/QwynBackup00000000000000000_bench_*
}

ours() { "$qwynctl" backup "$data" "$out/ours.zip" --prog-version bench 2>/dev/null >/dev/null; }

compare "qwynctl backup"
peak=$(/usr/bin/time -f '%M' "$qwynctl" backup "$data" "$out/mem.zip" --prog-version bench 2>&1 >/dev/null | tail -1)
echo "archive size: ours $(stat -c %s "$out/ours.zip") bytes, zip -P $(stat -c %s "$out/tools.zip") bytes"
echo "peak memory of qwynctl backup: ${peak} KiB"
