#!/usr/bin/env bash
# qwynctl backup against the same work done with the standard tools: for each table
# `sqlite3 T.adt "VACUUM INTO ..."`, then `zip -P` of the copies, then deleting them.
# Runs alternate, the median of each is compared; peak memory comes from /usr/bin/time.
# Usage: bench/backup_vs_tools.sh [BUILD_DIR] [DETAIL_ROWS] [RUNS]
set -euo pipefail
build=${1:-build}
rows=${2:-1000000}
runs=${3:-5}
qwynctl="$build/bin/qwynctl"
work=$(mktemp -d "${TMPDIR:-/tmp}/qwyn-bench-backup-XXXXXX")
trap 'rm -rf "$work"' EXIT
data="$work/data"
out="$work/out"
mkdir -p "$out"
"$qwynctl" demo-data "$data" --detail-rows "$rows" >/dev/null
echo "data: $(du -sb "$data" | cut -f1) bytes of tables, $rows detail rows"
# The archive password's default (both sides must encrypt).
password="alfa41bravo52charlie63delta74echo85foxtrot96"
export QWYN_CONFIG="$work/none.conf"
: > "$QWYN_CONFIG"  # an empty configuration: every default
tables="AutoPmt Cat CatLook Chart Colors Company Custom DebtSvc Detail LookHowPd Path Report"

tools() {
  local prefix="$data/QwynBackup00000000000000000_bench_"
  for t in $tables; do sqlite3 "$data/$t.adt" "VACUUM INTO '${prefix}$t.adt'"; done
  rm -f "$out/tools.zip"
  (cd "$data" && zip -q -P "$password" "$out/tools.zip" QwynBackup00000000000000000_bench_*)
  rm -f "$data"/QwynBackup00000000000000000_bench_*
}

ours() { "$qwynctl" backup "$data" "$out/ours.zip" --prog-version bench 2>/dev/null >/dev/null; }

. "$(dirname "$0")/compare.sh"
compare "qwynctl backup"
peak=$(/usr/bin/time -f '%M' "$qwynctl" backup "$data" "$out/mem.zip" --prog-version bench 2>&1 >/dev/null | tail -1)
echo "archive size: ours $(stat -c %s "$out/ours.zip") bytes, zip -P $(stat -c %s "$out/tools.zip") bytes"
echo "peak memory of qwynctl backup: ${peak} KiB"
