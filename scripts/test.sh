#!/usr/bin/env bash
# Installs what is needed, checks the sources' layout (scripts/check-format.sh),
# then builds and runs the whole test suite twice:
# once as a normal build and once with AddressSanitizer and UBSan; between
# them the whole tree built with clang (warnings as errors) and its unit and
# integration tests; then the unit, integration and realtime tests with
# ThreadSanitizer (scripts/ci-tsan.sh); last a minute of each fuzz target
# (scripts/fuzz.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh test

export QT_QPA_PLATFORM=offscreen
# In CI the ALSA tests must run: a private PulseAudio server that cannot start
# fails them instead of skipping them. Elsewhere they skip, unless the
# developer sets VORNIK_REQUIRE_PULSE=1.
if [ "${CI:-}" = true ]; then
  export VORNIK_REQUIRE_PULSE=${VORNIK_REQUIRE_PULSE:-1}
fi
jobs=$(nproc)
status=0

# Every C++ file as .clang-format lays it out.
bash scripts/check-format.sh || status=1

# run_suite NAME [ctest options --] [cmake options]
run_suite() {
  local name=$1; shift
  local dir="$here/build/$name"
  local tests=()
  if [ "${1:-}" = --tests ]; then
    shift
    while [ "$1" != -- ]; do tests+=("$1"); shift; done
    shift
  fi
  echo "=== $name build ==="
  cmake -S "$here" -B "$dir" -G Ninja -DVORNIK_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests ==="
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${tests[@]}"; then
    status=1
  fi
}

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/check-test-labels.sh "$here/build/normal" || status=1
bash scripts/ci-package.sh "$here/build/normal" || status=1
bash scripts/ci-faults.sh "$here/build/normal" || status=1
# The second compiler: the same tree, its warnings as errors too, and the
# tests that need neither a sound server nor the wall clock.
run_suite clang --tests -L '^(unit|integration)$' -- \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions="$here/tests/support/lsan.supp" \
  run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVORNIK_SANITIZE=ON -DVORNIK_BUILD_BENCH=OFF
bash scripts/ci-tsan.sh || status=1
# A short run of each fuzz target (clang, libFuzzer, ASan and UBSan) in build/fuzz.
bash scripts/fuzz.sh 60 || status=1

exit $status
