#!/usr/bin/env bash
# Builds the project with ThreadSanitizer (build/tsan, no benchmarks) and runs
# the tests labelled unit, integration and realtime: the last are the ones
# where the simulated card's device thread runs beside the test thread. The ui
# and alsa labels stay out: Qt's GUI and PulseAudio's client libraries are not
# instrumented, so their own threads would only give false reports.
# Exits non-zero on a build failure, a failed test or any report.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/build/tsan"
jobs=$(nproc)

export QT_QPA_PLATFORM=offscreen
# halt_on_error=0: every report of a test is printed; the test still fails
# (ThreadSanitizer's exit code 66) when there was one.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$here/tests/support/tsan.supp"

echo "=== tsan build ==="
cmake -S "$here" -B "$dir" -G Ninja -DVORNIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORNIK_TSAN=ON -DVORNIK_BUILD_BENCH=OFF
cmake --build "$dir" -j "$jobs"
echo "=== tsan tests ==="
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -L '^(unit|integration|realtime)$'
