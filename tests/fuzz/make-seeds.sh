#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets into corpus/ with the seed writer
# (tests/fuzz/write_seeds.cpp), built in the build folder given (default build/). The files are
# committed; run this only to change the seeds, and keep the inputs of past findings, which
# live next to them.
#   tests/fuzz/make-seeds.sh [BUILD-FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cmake --build "$build" --target kald12_write_seeds >/dev/null
"$build/tests/fuzz/kald12_write_seeds" "$here/corpus"
