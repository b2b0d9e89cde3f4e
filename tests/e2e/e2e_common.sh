# shellcheck shell=bash
# What the end-to-end scripts share. Source it after tests/lib/checks.sh.

# enter_work_folder FOLDER: goes into the test's own folder; the emulator's testbed folders land
# in FOLDER/tmp, so that one left behind is seen.
enter_work_folder() {
  export TMPDIR=$1/tmp
  mkdir -p "$TMPDIR" && cd "$1" || return 1
}

# stand_in_warning_of UPDATER: the one line a build with the stand-in images says on standard
# error at the start of an update; nothing for a build with real images.
stand_in_warning_of() {
  if "$1" --version | grep -q 'stand-in'; then
    echo 'kald12-update: this build carries stand-in images, not real firmware: for trying and testing only'
  fi
}

# A bus of several modules whose requests go into requests.log, each line led by the module's
# number: the requests of one module, and the checks of a module updated once.
readonly FULL_UPDATE_REQUESTS=2804 # from an operative module: version, reset, version, 40 blocks, reset
requests_of() { # MODULE: the requests that module received
  sed -n "s/^$1 //p" requests.log
}
expect_updated() { # MODULE IMAGE: the module holds the image (from $firmware) and got one update's requests
  # shellcheck disable=SC2154 # firmware: the image folder of the script that asks
  check "module $1 holds $2" cmp -s "flash-$1.bin" "$firmware/$2"
  check --seen "$(requests_of "$1" | wc -l) requests" "module $1 got the requests of one update, no more" \
    equal "$(requests_of "$1" | wc -l)" "$FULL_UPDATE_REQUESTS"
}

expect_no_testbed_left() {
  check --seen "$(ls -A "$TMPDIR")" "no testbed left behind" empty "$(ls -A "$TMPDIR")"
}
