# shellcheck shell=bash
# The budgets ./scripts/bench checks, and how their figures are read from the results. Source it;
# it defines functions only. Each check prints one line: the figure, its budget, ok or MISSED.

# Own-code CPU per exchange, in nanoseconds, through the stand-in loader.
KALD12_BUDGET_CPU_PER_EXCHANGE_NS=1000
# Heap allocations of the program's own code during a complete write.
KALD12_BUDGET_HEAP_ALLOCATIONS=0
# End-to-end under the emulated module: the program's time over the bare loop's.
# shellcheck disable=SC2034 # read by end_to_end.sh
KALD12_BUDGET_END_TO_END_RATIO=1.02
# Start to first request under the emulated module: the program's time over the bare loop's.
# shellcheck disable=SC2034 # read by end_to_end.sh
KALD12_BUDGET_START_RATIO=1.05
# Peak resident memory of a complete run: the program's over the bare loop's.
# shellcheck disable=SC2034 # read by end_to_end.sh
KALD12_BUDGET_PEAK_MEMORY_RATIO=1.05

kald12_budgets_missed=0

# Prints one budget line; the comparison is "le" (at or below) or "lt" (below).
budget_line() {
  local what=$1 figure=$2 unit=$3 comparison=$4 budget=$5 verdict=ok
  # A figure that is missing from the results must not read as 0 and pass.
  if ! [[ $figure =~ ^[0-9.eE+-]+$ ]]; then
    verdict="MISSED (no figure)"
    kald12_budgets_missed=$((kald12_budgets_missed + 1))
  elif ! awk -v figure="$figure" -v budget="$budget" -v comparison="$comparison" \
    'BEGIN { exit !(comparison == "lt" ? figure < budget : figure <= budget) }'; then
    verdict=MISSED
    kald12_budgets_missed=$((kald12_budgets_missed + 1))
  fi
  local sign="<="
  [ "$comparison" = lt ] && sign="<"
  printf '%-56s %10s %-3s budget %s %s%s: %s\n' "$what" "$figure" "$unit" "$sign" "$budget" \
    "${unit:+ $unit}" "$verdict"
}

# A figure that has no budget, only a report.
report_line() {
  printf '%-56s %10s %s\n' "$1" "$2" "$3"
}

# One field of one benchmark's median over its repetitions, from Google Benchmark's JSON results;
# of its only run when it ran once.
benchmark_median() {
  jq -r --arg name "$2" --arg field "$3" '
    [.benchmarks[] | select(.run_name == $name)] as $runs
    | ([$runs[] | select(.aggregate_name == "median")] + [$runs[] | select(.run_type == "iteration")])
    | first | .[$field]' "$1"
}

# The largest value of a field over every repetition of one benchmark.
benchmark_max() {
  jq -r --arg name "$2" --arg field "$3" \
    '[.benchmarks[] | select(.run_name == $name and .run_type == "iteration") | .[$field]]
     | max' "$1"
}

benchmark_failed() {
  jq -e '[.benchmarks[] | select(.error_occurred == true)] | length > 0' "$1" >/dev/null
}

# Seconds as nanoseconds; anything but a number passes through, to be refused by budget_line.
nanoseconds() {
  if [[ $1 =~ ^[0-9.eE+-]+$ ]]; then
    awk -v seconds="$1" 'BEGIN { printf "%.1f", seconds * 1e9 }'
  else
    echo "$1"
  fi
}

check_own_code_budgets() {
  local results=$1
  if benchmark_failed "$results"; then
    echo "A benchmark stopped with an error: its figures mean nothing." >&2
    kald12_budgets_missed=$((kald12_budgets_missed + 1))
    return
  fi
  local write_ns stand_in_ns exchange_ns
  write_ns=$(nanoseconds "$(benchmark_median "$results" complete_write cpu_per_exchange)")
  stand_in_ns=$(nanoseconds "$(benchmark_median "$results" stand_in_transfers cpu_per_exchange)")
  exchange_ns=$(nanoseconds "$(benchmark_median "$results" data_send_exchange cpu_per_exchange)")
  # The stand-in's own share is counted against the program: the budget holds with room to
  # spare or not at all.
  budget_line "CPU per exchange, complete write, stand-in included" "$write_ns" ns lt \
    "$KALD12_BUDGET_CPU_PER_EXCHANGE_NS"
  budget_line "CPU per exchange, one data send, stand-in included" "$exchange_ns" ns lt \
    "$KALD12_BUDGET_CPU_PER_EXCHANGE_NS"
  report_line "CPU per exchange, the stand-in alone" "$stand_in_ns" ns
  local own_ns=unknown
  if [[ $write_ns =~ ^[0-9.]+$ && $stand_in_ns =~ ^[0-9.]+$ ]]; then
    own_ns=$(awk -v a="$write_ns" -v b="$stand_in_ns" 'BEGIN { printf "%.1f", a - b }')
  fi
  report_line "CPU per exchange, the program's own share" "$own_ns" ns
  # Averaged over the iterations of each repetition: a single allocation anywhere shows.
  budget_line "heap allocations per complete write, largest" \
    "$(benchmark_max "$results" complete_write heap_allocations)" "" le \
    "$KALD12_BUDGET_HEAP_ALLOCATIONS"
  budget_line "heap allocations per data send, largest" \
    "$(benchmark_max "$results" data_send_exchange heap_allocations)" "" le \
    "$KALD12_BUDGET_HEAP_ALLOCATIONS"
}

# Ends the run: 0 when every budget held.
budgets_summary() {
  echo
  if [ "$kald12_budgets_missed" -ne 0 ]; then
    echo "$kald12_budgets_missed budget(s) missed."
    exit 1
  fi
  echo "Every budget held."
}
