# Sourced by the comparison scripts: runs the shell functions `tools` and `ours` alternately $runs
# times and prints both medians and their ratio, labelled "$label".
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
