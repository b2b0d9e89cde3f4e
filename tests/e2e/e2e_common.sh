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

expect_no_testbed_left() {
  check --seen "$(ls -A "$TMPDIR")" "no testbed left behind" empty "$(ls -A "$TMPDIR")"
}
