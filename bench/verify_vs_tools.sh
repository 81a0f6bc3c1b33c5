#!/usr/bin/env bash
# qwynctl verify against the same checks done with the standard tools: `unzip -P -t`, then the
# copies unpacked with `unzip -P` and `sqlite3 ... PRAGMA integrity_check` on each.
# Runs alternate, the median of each is compared; peak memory comes from /usr/bin/time.
# Usage: bench/verify_vs_tools.sh [BUILD_DIR] [DETAIL_ROWS] [RUNS]
set -euo pipefail
. "$(dirname "$0")/compare.sh"
bench_setup verify "$@"
bench_archive

tools() {
  local x="$work/x" f
  rm -rf "$x"; mkdir -p "$x"
  unzip -q -t -P "$password" "$work/a.zip" >/dev/null
  unzip -q -P "$password" "$work/a.zip" -d "$x"
  for f in "$x"/*.adt; do
    [ "$(sqlite3 "$f" 'PRAGMA integrity_check')" = ok ] || { echo "damaged: $f" >&2; exit 1; }
  done
  rm -rf "$x"
}

ours() { "$qwynctl" verify "$work/a.zip" --prog-version bench >/dev/null 2>&1; }

compare "qwynctl verify"
peak=$(/usr/bin/time -f '%M' "$qwynctl" verify "$work/a.zip" --prog-version bench 2>&1 >/dev/null | tail -1)
echo "peak memory of qwynctl verify: ${peak} KiB"
