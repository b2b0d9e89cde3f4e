#!/usr/bin/env bash
# Checks with objdump that a Windows program imports from no DLL but those that every Windows
# has, so that it runs as the one file: a C++ runtime, libgcc, the threads library or libusb as a
# DLL would have to be shipped beside it. Prints one line per DLL and exits 1 when any is not a
# system one.
set -uo pipefail
objdump=$1 program=$2

# Windows' own DLLs that the program and its static libraries may use (lower case).
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll user32.dll setupapi.dll cfgmgr32.dll \
winusb.dll ole32.dll shell32.dll ws2_32.dll bcrypt.dll ntdll.dll "

headers=$("$objdump" -p "$program") || exit 2
mapfile -t dlls < <(sed -n 's/^\s*DLL Name: *//p' <<<"$headers")
[ ${#dlls[@]} -gt 0 ] || { echo "no import table read from $program"; exit 2; }
foreign=0
for dll in "${dlls[@]}"; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
  if [[ $system_dlls == *" $lower "* ]]; then
    echo "ok: $dll"
  else
    echo "foreign: $dll, not a DLL of Windows: it would have to be shipped beside the program"
    foreign=$((foreign + 1))
  fi
done
exit $((foreign > 0))
