# shellcheck shell=bash
# shellcheck disable=SC2154 # kald12_emu_command, kald12_e2e_dir, kald12_start_clock are the caller's
# The end-to-end comparison of ./scripts/bench: a complete write of kald12-update under the
# emulated module (A) against the bare loop of the same 5,600 bulk transfers under the same
# emulator (B), and the peak memory of a complete run. Source it after budgets.sh; it defines
# functions only. kald12_emu_command holds the emulator with whatever runs it (the CPU it is
# pinned to), kald12_e2e_dir the folder for the runs' output and flash files, kald12_start_clock
# kald12-start-clock and its probe, which every run goes through (bench/start_clock.cpp).

# Runs one command under the emulated module, which starts in its loader, and prints the run's
# wall time in seconds; its start-to-first-request time, in nanoseconds, goes into NAME.start.
# The run must exit 0 and leave the module's flash equal to the image, or its time would be the
# time of something else.
emulated_run() {
  local name=$1
  shift
  local flash=$kald12_e2e_dir/$name.flash started finished
  rm -f "$flash" "$kald12_e2e_dir/$name.start"
  started=$EPOCHREALTIME
  if ! "${kald12_emu_command[@]}" --start=loader --flash-out="$flash" -- \
    "${kald12_start_clock[@]}" "$kald12_e2e_dir/$name.start" "$@" </dev/null \
    >"$kald12_e2e_dir/$name.out" 2>"$kald12_e2e_dir/$name.err"; then
    echo "$name failed under the emulator:" >&2
    tail -n 5 "$kald12_e2e_dir/$name.out" "$kald12_e2e_dir/$name.err" >&2
    return 1
  fi
  finished=$EPOCHREALTIME
  if ! cmp -s "$flash" "$KALD12_ROOT/firmware/image_hw_1_1.bin"; then
    echo "$name left a flash that differs from the image" >&2
    return 1
  fi
  if ! [[ $(cat "$kald12_e2e_dir/$name.start" 2>/dev/null) =~ ^[0-9]+$ ]]; then
    echo "$name made no USB transfer that the probe saw" >&2
    return 1
  fi
  awk -v started="$started" -v finished="$finished" 'BEGIN { printf "%.4f", finished - started }'
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ value[NR] = $1 }
    END { print (NR % 2 ? value[(NR + 1) / 2] : (value[NR / 2] + value[NR / 2 + 1]) / 2) }'
}

min_of() {
  printf '%s\n' "$@" | sort -g | head -n 1
}

# Paired runs alternating A and B, after one pair that warms the caches and is not counted. The
# budget is on the median of the per-pair ratios: a pair's two runs see the same state of a
# busy machine, so its ratio cancels what drifts between pairs.
compare_end_to_end() {
  local pairs=$1 program=$2 bare_loop=$3
  local program_times=() bare_times=() ratios=() pair a b ratio
  local program_starts=() bare_starts=() start_ratios=() start_a start_b start_ratio
  emulated_run warm-up-program "$program" hw 257 >/dev/null || return 1
  emulated_run warm-up-bare-loop "$bare_loop" >/dev/null || return 1
  printf '%-6s %14s %14s %8s %12s %12s %8s\n' pair "A: program s" "B: bare loop s" "A / B" \
    "A: start ms" "B: start ms" "A / B"
  for ((pair = 1; pair <= pairs; ++pair)); do
    a=$(emulated_run "program-$pair" "$program" hw 257) || return 1
    b=$(emulated_run "bare-loop-$pair" "$bare_loop") || return 1
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')
    program_times+=("$a")
    bare_times+=("$b")
    ratios+=("$ratio")
    start_a=$(awk '{ printf "%.3f", $1 / 1e6 }' "$kald12_e2e_dir/program-$pair.start")
    start_b=$(awk '{ printf "%.3f", $1 / 1e6 }' "$kald12_e2e_dir/bare-loop-$pair.start")
    start_ratio=$(awk -v a="$start_a" -v b="$start_b" 'BEGIN { printf "%.4f", a / b }')
    program_starts+=("$start_a")
    bare_starts+=("$start_b")
    start_ratios+=("$start_ratio")
    printf '%-6s %14s %14s %8s %12s %12s %8s\n' "$pair" "$a" "$b" "$ratio" "$start_a" "$start_b" \
      "$start_ratio"
  done
  local median_a median_b sorted_ratios
  median_a=$(median "${program_times[@]}")
  median_b=$(median "${bare_times[@]}")
  sorted_ratios=$(printf '%s\n' "${ratios[@]}" | sort -g)
  echo
  report_line "median wall time, A: kald12-update" "$median_a" s
  report_line "median wall time, B: bare loop" "$median_b" s
  report_line "median A - median B" \
    "$(awk -v a="$median_a" -v b="$median_b" 'BEGIN { printf "%.1f", (a - b) * 1000 }')" ms
  report_line "ratio of the medians, A / B" \
    "$(awk -v a="$median_a" -v b="$median_b" 'BEGIN { printf "%.4f", a / b }')" ""
  # Interference only ever slows a run down, so the fastest run of each side is the closest to
  # its own cost.
  report_line "ratio of the fastest runs, A / B" "$(awk -v a="$(min_of "${program_times[@]}")" \
    -v b="$(min_of "${bare_times[@]}")" 'BEGIN { printf "%.4f", a / b }')" ""
  report_line "per-pair ratios, lowest to highest" \
    "$(head -n 1 <<<"$sorted_ratios")-$(tail -n 1 <<<"$sorted_ratios")" ""
  local middle_half
  middle_half=$(awk '{ value[NR] = $1 } END {
      low = value[int((NR + 3) / 4)]; high = value[int((3 * NR + 3) / 4)]
      printf "%.4f-%.4f %d", low, high, (high - low > 0.1) }' <<<"$sorted_ratios")
  report_line "per-pair ratios, the middle half" "${middle_half% *}" ""
  if [ "${middle_half##* }" = 1 ]; then
    echo "The middle half of the ratios spans more than 0.1: the machine was busy, and the" \
      "verdict below is no finer than that. Run again, or with more pairs."
  fi
  budget_line "median of the per-pair ratios A / B" "$(median "${ratios[@]}")" "" le \
    "$KALD12_BUDGET_END_TO_END_RATIO"

  # Start to first request: from the exec to the first USB transfer, loading, libusb's start,
  # finding and opening the module included; the part of a run an operator waits through.
  echo
  report_line "median start to first request, A: kald12-update" "$(median "${program_starts[@]}")" ms
  report_line "median start to first request, B: bare loop" "$(median "${bare_starts[@]}")" ms
  report_line "start, ratio of the fastest runs, A / B" "$(awk \
    -v a="$(min_of "${program_starts[@]}")" -v b="$(min_of "${bare_starts[@]}")" \
    'BEGIN { printf "%.4f", a / b }')" ""
  budget_line "start, median of the per-pair ratios A / B" "$(median "${start_ratios[@]}")" "" le \
    "$KALD12_BUDGET_START_RATIO"
}

# The largest resident set of a run, in KiB, as GNU time reports it.
peak_rss_kb() {
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"
}

# Peak memory of a complete run: of kald12-update alone (GNU time inside the emulator, so the
# emulator's own memory is not in it), of the bare loop the same way for comparison, and of the
# whole run with the emulator (GNU time outside: the largest of the emulator and the program).
# One run's peak varies by a tenth or so with what libusb's event thread touches, so the budget
# is on the medians of KALD12_BENCH_MEMORY_PAIRS alternating pairs (default 9).
peak_of_run() {
  local time_file=$1 flash=$2
  shift 2
  "${kald12_emu_command[@]}" --start=loader --flash-out="$flash" -- \
    /usr/bin/time -v -o "$time_file" "$@" </dev/null >/dev/null 2>&1 || return 1
  peak_rss_kb "$time_file"
}

report_peak_memory() {
  local program=$1 bare_loop=$2 time_file=$kald12_e2e_dir/time.txt
  local flash=$kald12_e2e_dir/memory.flash
  local program_peaks=() bare_peaks=() peak pair
  for ((pair = 0; pair < ${KALD12_BENCH_MEMORY_PAIRS:-9}; pair++)); do
    peak=$(peak_of_run "$time_file" "$flash" "$program" hw 257) || return 1
    program_peaks+=("$peak")
    peak=$(peak_of_run "$time_file" "$flash" "$bare_loop") || return 1
    bare_peaks+=("$peak")
  done
  local program_kb bare_kb
  program_kb=$(median "${program_peaks[@]}")
  bare_kb=$(median "${bare_peaks[@]}")
  report_line "median peak resident memory, A: kald12-update" "$program_kb" KiB
  report_line "median peak resident memory, B: bare loop" "$bare_kb" KiB
  local memory_ratio=none
  if [[ $program_kb =~ ^[0-9.]+$ && $bare_kb =~ ^[0-9.]+$ ]]; then
    memory_ratio=$(awk -v a="$program_kb" -v b="$bare_kb" 'BEGIN { printf "%.4f", a / b }')
  fi
  budget_line "peak resident memory, medians A / B" "$memory_ratio" "" le \
    "$KALD12_BUDGET_PEAK_MEMORY_RATIO"
  /usr/bin/time -v -o "$time_file" "${kald12_emu_command[@]}" --start=loader \
    --flash-out="$flash" -- "$program" hw 257 </dev/null >/dev/null 2>&1 || return 1
  report_line "peak resident memory, emulator with kald12-update" \
    "$(peak_rss_kb "$time_file")" KiB
}
