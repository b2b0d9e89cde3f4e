#!/usr/bin/env bash
# The per-port lock between processes: while one probe holds a port's lock, another finds it busy
# and the locks of other ports free, also of a port whose name begins with the held one's; once
# the holder gives it back (still running), exits or is killed, the next probe takes it; a
# program that the holder becomes by exec does not keep it. On Linux the lock is the abstract
# socket "@kald12-update/PORT", held by the holder's descriptor. Arguments: the command that runs
# the lock probe (an emulator's words before it, if any).
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
probe=("$@")
work=$(mktemp -d) || exit 1
port=kald12-test-$$-1-1 # ports no module has; the test's own, so that no other run meets them
declare -A holder_pid holder_fd
end_holders() {
  local pid
  for pid in "${holder_pid[@]}"; do kill -9 "$pid" 2>/dev/null; done
}
trap 'end_holders; rm -rf "$work"' EXIT

# start_holder NAME PORT [exec PROGRAM...]: a probe that holds the port's lock while its standard
# input (a fifo, held open here) stays open; waits until it says how taking the lock went.
start_holder() {
  local name=$1 fd
  shift
  rm -f "$work/$name.keys" "$work/$name.out"
  mkfifo "$work/$name.keys"
  # Without the other holders' inputs: a holder that kept one open would keep it from ending.
  (
    for fd in "${holder_fd[@]}"; do exec {fd}>&-; done
    exec "${probe[@]}" "$@"
  ) <"$work/$name.keys" >"$work/$name.out" &
  holder_pid[$name]=$!
  exec {fd}>"$work/$name.keys"
  holder_fd[$name]=$fd
  wait_until 30 test -s "$work/$name.out" # a first start of Wine takes a while
}
said() { tr -d '\r' <"$work/$1.out"; }
# tell NAME LINE: a line to the holder's input.
tell() { echo "$2" >&"${holder_fd[$1]}"; }
# end_input NAME: the holder's input ends; it exits (after giving the lock back, if it held it).
end_input() {
  local fd=${holder_fd[$1]}
  exec {fd}>&-
  wait "${holder_pid[$1]}" 2>/dev/null
  unset "holder_pid[$1]" "holder_fd[$1]"
}
probe_once() { "${probe[@]}" "$1" </dev/null | tr -d '\r'; }

# The Linux lock's name and its holder, as the kernel's list of Unix sockets shows them: the
# socket bound at @kald12-update/PORT must be one of the holder's descriptors.
holds_socket() { # PID PORT
  local inode
  inode=$(awk -v name="@kald12-update/$2" '$8 == name { print $7 }' /proc/net/unix)
  [ -n "$inode" ] && [ "$(wc -l <<<"$inode")" -eq 1 ] &&
    find "/proc/$1/fd" -lname "socket:\[$inode\]" | grep -q .
}

start_holder first "$port"
check --seen "$(said first)" "the first probe takes the lock" equal "$(said first)" taken
check "a second probe finds it busy" equal "$(probe_once "$port")" busy
check "the lock of another port is free" equal "$(probe_once "$port-other")" $'taken\nreleased'
if [ ${#probe[@]} -eq 1 ] && [ -r /proc/net/unix ]; then
  check --seen "$(grep kald12-update /proc/net/unix)" \
    "the lock is the socket @kald12-update/$port, and the holder holds it" \
    holds_socket "${holder_pid[first]}" "$port"
fi

# A port whose name begins with the held port's name is a port of its own, and both are held
# side by side.
start_holder longer "$port.2"
check --seen "$(said longer)" "the lock of $port.2 is free while $port is held" \
  equal "$(said longer)" taken
check "with both held, $port is busy" equal "$(probe_once "$port")" busy
check "and $port.2 as well" equal "$(probe_once "$port.2")" busy

# Given back by a holder that goes on running: free at once for the next.
tell first release
wait_until 10 grep -q released "$work/first.out"
check --seen "$(said first)" "the holder gives it back" equal "$(said first)" $'taken\nreleased'
check "the holder still runs" kill -0 "${holder_pid[first]}"
check "then the next probe takes it" equal "$(probe_once "$port")" $'taken\nreleased'
check "while $port.2 stays held" equal "$(probe_once "$port.2")" busy
end_input first
end_input longer
check "once its holder has exited, $port.2 is free" \
  equal "$(probe_once "$port.2")" $'taken\nreleased'

start_holder killed "$port"
kill -9 "${holder_pid[killed]}"
end_input killed
check "a killed holder leaves no lock behind" equal "$(probe_once "$port")" $'taken\nreleased'

# A holder that becomes another program keeps its process, but the lock does not pass to the
# program: no program the updater may start can keep a module locked.
start_holder execed "$port" exec "$(command -v sleep)" 60
if [ "$(said execed)" = $'taken\nexec: not on this system' ]; then
  echo "skipped: a lock across exec (no exec on this system)"
else
  check --seen "$(said execed)" "a probe that becomes sleep takes the lock first" \
    equal "$(said execed)" taken
  wait_until 10 grep -q sleep "/proc/${holder_pid[execed]}/comm"
  check "the process runs on as sleep" grep -qx sleep "/proc/${holder_pid[execed]}/comm"
  check "and the lock is free" equal "$(probe_once "$port")" $'taken\nreleased'
fi
kill -9 "${holder_pid[execed]}" 2>/dev/null
end_input execed

finish
