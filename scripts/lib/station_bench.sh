# shellcheck shell=bash
# The station's benchmark: batches of 1, 4 and 16 emulated modules served at once by one station,
# each module on a bus of its own (one emulated bus answers its modules one at a time), against a
# single run of one module. Every process's CPU time is noted as it ends by a preloaded probe
# (bench/cpu_probe.cpp), so that the station's own cost is told apart from its units' (each an
# ordinary run) and from the emulator's. Source it after budgets.sh; it defines functions only.

# The station's own CPU per unit at 16 modules, against a single run's CPU: the station must add
# little to each unit, and no more with more ports.
KALD12_BUDGET_STATION_CPU_SHARE=0.10
# The station's own CPU per unit at 16 modules over that at 1 module.
KALD12_BUDGET_STATION_CPU_GROWTH=1.5

# One run under the emulator with N modules: the single run (N = 0: one module, no station) or the
# station with --units N. Prints "WALL_MS PROGRAM_CPU_US UNITS_CPU_US EMULATOR_CPU_US", or fails.
station_bench_run() { # EMULATOR PROGRAM PROBE N FOLDER
  local emulator=$1 program=$2 probe=$3 count=$4 folder=$5 bus=() modules=$4 bus_number
  [ "$modules" -eq 0 ] && modules=1
  for bus_number in $(seq "$modules"); do
    [ "$bus_number" -gt 1 ] && bus+=(--module)
    bus+=(--bus "$bus_number")
  done
  local command=("$program")
  [ "$count" -gt 0 ] && command+=(--station --units "$count")
  rm -rf "$folder" && mkdir -p "$folder"
  local started=${EPOCHREALTIME//[!0-9]/}
  KALD12_CPU_LOG=$folder/cpu.log LD_PRELOAD=$probe "$emulator" "${bus[@]}" -- "${command[@]}" \
    </dev/null >"$folder/out" 2>&1 || return 1
  local ended=${EPOCHREALTIME//[!0-9]/}
  if [ "$count" -gt 0 ]; then
    grep -qxF "station: ended after $count units: $count written, 0 failed, 0 interrupted" \
      "$folder/out" || return 1
  fi
  awk -v wall=$(((ended - started) / 1000)) -v emulator="$emulator" '
    { cpu = $3 + $4 }
    $5 == emulator { emu += cpu; next }
    / --station-unit / { units += cpu; next }
    { program += cpu }
    END { printf "%d %d %d %d\n", wall, program, units, emu }' "$folder/cpu.log"
}

median_of() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs each batch RUNS times, prints the medians and checks the station's budgets.
report_station_batches() { # EMULATOR PROGRAM PROBE RUNS FOLDER
  local emulator=$1 program=$2 probe=$3 runs=$4 folder=$5 count run figures
  local -A wall program_cpu units_cpu emulator_cpu
  for count in 0 1 4 16; do
    local walls=() programs=() units=() emulators=()
    for run in $(seq "$runs"); do
      figures=$(station_bench_run "$emulator" "$program" "$probe" "$count" "$folder/$count-$run") || {
        echo "The run with $count modules failed; its output is in $folder/$count-$run." >&2
        return 1
      }
      read -r -a parts <<<"$figures"
      walls+=("${parts[0]}") programs+=("${parts[1]}") units+=("${parts[2]}") emulators+=("${parts[3]}")
    done
    wall[$count]=$(printf '%s\n' "${walls[@]}" | median_of)
    program_cpu[$count]=$(printf '%s\n' "${programs[@]}" | median_of)
    units_cpu[$count]=$(printf '%s\n' "${units[@]}" | median_of)
    emulator_cpu[$count]=$(printf '%s\n' "${emulators[@]}" | median_of)
  done
  printf '%-34s %10s %12s %17s %14s %17s\n' "medians of $runs runs" "wall" "batch/single" \
    "station CPU/unit" "unit CPU" "emulator CPU/unit"
  printf '%-34s %8.2f s %12s %17s %11.1f ms %14.1f ms\n' "single run, one module" \
    "$(awk -v w="${wall[0]}" 'BEGIN { print w / 1000 }')" "1.00" "-" \
    "$(awk -v c="${program_cpu[0]}" 'BEGIN { print c / 1000 }')" \
    "$(awk -v c="${emulator_cpu[0]}" 'BEGIN { print c / 1000 }')"
  for count in 1 4 16; do
    awk -v n="$count" -v w="${wall[$count]}" -v w0="${wall[0]}" -v s="${program_cpu[$count]}" \
      -v u="${units_cpu[$count]}" -v e="${emulator_cpu[$count]}" 'BEGIN {
        printf "%-34s %8.2f s %12.2f %14.2f ms %11.1f ms %14.1f ms\n",
          "station, " n " module" (n > 1 ? "s" : "") ", " n " bus" (n > 1 ? "es" : ""),
          w / 1000, w / w0, s / n / 1000, u / n / 1000, e / n / 1000 }'
  done
  local share growth
  share=$(awk -v s="${program_cpu[16]}" -v p="${program_cpu[0]}" 'BEGIN { printf "%.3f", s / 16 / p }')
  growth=$(awk -v a="${program_cpu[16]}" -v b="${program_cpu[1]}" 'BEGIN { printf "%.2f", (a / 16) / b }')
  budget_line "station CPU per unit (16 modules) / single run CPU" "$share" "" le \
    "$KALD12_BUDGET_STATION_CPU_SHARE"
  budget_line "station CPU per unit, 16 modules / 1 module" "$growth" "" le \
    "$KALD12_BUDGET_STATION_CPU_GROWTH"
}
