#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) in
# build/fuzz and runs each for a while, starting from the seed corpus in
# fuzz/corpus/<target>:
#
#   scripts/fuzz.sh [SECONDS]     (default 60 per target)
#
# Inputs the fuzzer finds worth keeping go to build/fuzz/corpus/<target>, so
# a second run goes on from there; the seeds in the tree are only read. A
# crash or a broken round trip stops the run with the input that caused it
# (build/fuzz/crash-*; replay it with build/fuzz/<target> FILE) and fails
# the script.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
dir="$here/build/fuzz"
mkdir -p "$here/build"
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

cmake -S "$here/fuzz" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log" >&2; echo "fuzz.sh: configuring the fuzz targets failed" >&2; exit 1; }
cmake --build "$dir" -j "$jobs"

# The INI target writes a file for every input: a folder in memory when there is one.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=${FUZZ_TMPDIR:-/dev/shm}
fi

status=0
for target in fuzz_ini fuzz_component fuzz_scpi; do
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  echo "=== $target, $seconds s ==="
  # -max_total_time bounds the run; -timeout catches an input that hangs.
  run=0
  (cd "$dir" && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus" "$here/fuzz/corpus/${target#fuzz_}") > "$dir/$target.log" 2>&1 || run=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$dir/$target.log" || true
  if [ "$run" -ne 0 ] || ! grep -q '^stat::number_of_executed_units' "$dir/$target.log"; then
    tail -40 "$dir/$target.log" >&2
    echo "fuzz.sh: $target found a fault (exit $run, see $dir/$target.log)" >&2
    status=1
  fi
done
exit $status
