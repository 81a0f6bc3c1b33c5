#!/usr/bin/env bash
# qwynctl restore --yes against the same work done with the standard tools: `unzip -P` into a folder,
# then for each table one sqlite3 transaction of DELETE and INSERT ... SELECT from the unpacked copy.
# Runs alternate, the median of each is compared; peak memory comes from /usr/bin/time.
# Usage: bench/restore_vs_tools.sh [BUILD_DIR] [DETAIL_ROWS] [RUNS]
set -euo pipefail
build=${1:-build}
rows=${2:-1000000}
runs=${3:-5}
qwynctl="$build/bin/qwynctl"
work=$(mktemp -d "${TMPDIR:-/tmp}/qwyn-bench-restore-XXXXXX")
trap 'rm -rf "$work"' EXIT
data="$work/data"
export QWYN_CONFIG="$work/none.conf"
: > "$QWYN_CONFIG"  # an empty configuration: every default
password="alfa41bravo52charlie63delta74echo85foxtrot96"
tables="AutoPmt Cat CatLook Chart Colors Company Custom DebtSvc Detail LookHowPd Path Report"
"$qwynctl" demo-data "$data" --detail-rows "$rows" >/dev/null
"$qwynctl" backup "$data" "$work/a.zip" --prog-version bench >/dev/null 2>&1
echo "archive: $(stat -c %s "$work/a.zip") bytes, $rows detail rows"

tools() {
  local x="$work/x"
  rm -rf "$x"; mkdir -p "$x"
  unzip -q -P "$password" "$work/a.zip" -d "$x"
  for t in $tables; do
    local f; f=$(ls "$x"/*_"$t".adt)
    local inner; inner=$(basename "$f" .adt)
    sqlite3 "$data/$t.adt" "ATTACH '$f' AS s; BEGIN; DELETE FROM \"$t\"; INSERT INTO \"$t\" SELECT * FROM s.\"$inner\"; COMMIT;"
  done
  rm -rf "$x"
}

ours() { "$qwynctl" restore "$data" "$work/a.zip" --prog-version bench --yes >/dev/null 2>&1; }

. "$(dirname "$0")/compare.sh"
compare "qwynctl restore"
peak=$(/usr/bin/time -f '%M' "$qwynctl" restore "$data" "$work/a.zip" --prog-version bench --yes 2>&1 >/dev/null | tail -1)
echo "peak memory of qwynctl restore: ${peak} KiB"
