#!/usr/bin/env bash
# Fails when a test of the build folder given (default build/normal) carries none
# of the suite's labels: unit, integration, ui, alsa, realtime (DEVELOPERS.md says
# what each means). A test without one would be left out of `ctest -L`, and so of
# the ThreadSanitizer run of scripts/ci-tsan.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build/normal}

unlabelled=$(ctest --test-dir "$dir" -N -LE '^(unit|integration|ui|alsa|realtime)$' |
  sed -n 's/^ *Test *#[0-9]*: //p')
if [ -n "$unlabelled" ]; then
  echo "tests without a label (unit, integration, ui, alsa or realtime):" >&2
  echo "$unlabelled" >&2
  exit 1
fi
echo "every test carries a label"
