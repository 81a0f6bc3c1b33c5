# Sourced by the comparison scripts: sets up their run, runs the shell functions `tools` and `ours`
# alternately $runs times and prints both medians and their ratio, labelled "$label".

# bench_setup NAME [BUILD_DIR] [DETAIL_ROWS] [RUNS]: a work folder removed at exit, a demo data
# directory of DETAIL_ROWS, and an empty configuration, so that both sides use the default archive
# password.
bench_setup() {
  local name=$1
  shift
  build=${1:-build}
  rows=${2:-1000000}
  runs=${3:-5}
  qwynctl="$build/bin/qwynctl"
  work=$(mktemp -d "${TMPDIR:-/tmp}/qwyn-bench-$name-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  data="$work/data"
  export QWYN_CONFIG="$work/none.conf"
  : > "$QWYN_CONFIG"
  password="alfa41bravo52charlie63delta74echo85foxtrot96"
  tables="AutoPmt Cat CatLook Chart Colors Company Custom DebtSvc Detail LookHowPd Path Report"
  "$qwynctl" demo-data "$data" --detail-rows "$rows" >/dev/null
}

# A backup of the data as $work/a.zip, for the scripts that read one back.
bench_archive() {
  "$qwynctl" backup "$data" "$work/a.zip" --prog-version bench >/dev/null 2>&1
  echo "archive: $(stat -c %s "$work/a.zip") bytes, $rows detail rows"
}
now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

compare() {
  local label=$1 i s e mt mo
  local -a t_tools=() t_ours=()
  for ((i = 0; i < runs; i++)); do
    s=$(now); tools; e=$(now); t_tools+=("$(echo "$e - $s" | bc)")
    s=$(now); ours; e=$(now); t_ours+=("$(echo "$e - $s" | bc)")
  done
  mt=$(median "${t_tools[@]}")
  mo=$(median "${t_ours[@]}")
  echo "standard tools: median ${mt} s over $runs runs (${t_tools[*]})"
  echo "$label: median ${mo} s over $runs runs (${t_ours[*]})"
  echo "ratio (ours / tools): $(echo "scale=3; $mo / $mt" | bc)"
}
