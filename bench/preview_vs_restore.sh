#!/usr/bin/env bash
# What the restore preview costs beside the restore itself: qwynctl restore --dry-run (unpacking,
# the check of every table and the preview) against the same with the preview's comparison left
# out (QWYN_NO_PREVIEW=1), and a whole restore --yes (which shows no preview); medians, peak memory from
# /usr/bin/time. The live data differs from the archive in a few detail rows.
# Usage: bench/preview_vs_restore.sh [BUILD_DIR] [DETAIL_ROWS] [RUNS]
set -euo pipefail
. "$(dirname "$0")/compare.sh"
bench_setup preview "$@"
bench_archive
sqlite3 "$data/Detail.adt" "DELETE FROM Detail WHERE DtID % 1000 = 0; UPDATE Detail SET DtAmt = DtAmt + 1 WHERE DtID % 777 = 0;"

run() { "$qwynctl" restore "$data" "$work/a.zip" --prog-version bench "$@" >/dev/null 2>&1; }
median_of() {
  local -a t=()
  local i s e
  for ((i = 0; i < runs; i++)); do
    s=$(now); "$@"; e=$(now); t+=("$(echo "$e - $s" | bc)")
  done
  median "${t[@]}"
}
without=$(QWYN_NO_PREVIEW=1 median_of run --dry-run)
with=$(median_of run --dry-run)
whole=$(median_of run --yes)
preview=$(echo "$with - $without" | bc)
echo "dry run without the preview: ${without} s; with it: ${with} s; the preview: ${preview} s"
echo "whole restore (--yes, no preview): ${whole} s; the preview is $(echo "scale=3; $preview / $whole" | bc) of the restore's own time"
echo "peak memory of restore --dry-run: $(/usr/bin/time -f '%M' "$qwynctl" restore "$data" "$work/a.zip" --prog-version bench --dry-run 2>&1 >/dev/null | tail -1) KiB," \
     "without the preview: $(QWYN_NO_PREVIEW=1 /usr/bin/time -f '%M' "$qwynctl" restore "$data" "$work/a.zip" --prog-version bench --dry-run 2>&1 >/dev/null | tail -1) KiB"
