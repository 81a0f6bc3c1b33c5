#!/usr/bin/env bash
# qwynctl restore --yes against the same work done with the standard tools: `unzip -P` into a folder,
# then for each table one sqlite3 transaction of DELETE and INSERT ... SELECT from the unpacked copy.
# Runs alternate, the median of each is compared; peak memory comes from /usr/bin/time.
# Usage: bench/restore_vs_tools.sh [BUILD_DIR] [DETAIL_ROWS] [RUNS]
set -euo pipefail
. "$(dirname "$0")/compare.sh"
bench_setup restore "$@"
bench_archive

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

compare "qwynctl restore"
peak=$(/usr/bin/time -f '%M' "$qwynctl" restore "$data" "$work/a.zip" --prog-version bench --yes 2>&1 >/dev/null | tail -1)
echo "peak memory of qwynctl restore: ${peak} KiB"
