#!/usr/bin/env bash
# Memory of a long vornik-measure run: the simulated card at --speed max for
# MINUTES minutes (default 10), the resident set size every 10 s, and the
# growth after the first minute (goal: under 1 MB).
#
#   bash bench/soak_measure.sh [build folder] [minutes] [extra vornik-measure options]
#   bash bench/soak_measure.sh build/normal 10 --csv
set -euo pipefail
build=${1:-build/normal}
minutes=${2:-10}
shift $(( $# > 2 ? 2 : $# )) || true
tool="$build/tools/vornik-measure"
[ -x "$tool" ] || { echo "soak: $tool not found (build first)" >&2; exit 2; }
seconds=$((minutes * 60))

"$tool" --sim "1mH + 1.5" --speed max --no-prompt --quiet --displays 1000000000 \
    --timeout "$seconds" "$@" > /dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0; }
printf '%8s %10s\n' seconds rss_kB
at_minute=0
last=0
for ((t = 10; t <= seconds; t += 10)); do
    sleep 10
    kill -0 "$pid" 2>/dev/null || { echo "soak: the program ended after ${t} s" >&2; break; }
    last=$(rss)
    printf '%8d %10d\n' "$t" "$last"
    [ "$t" -eq 60 ] && at_minute=$last
done
wait "$pid" || true
trap - EXIT
if [ "$at_minute" -gt 0 ]; then
    growth=$((last - at_minute))
    echo "growth after the first minute: ${growth} kB (goal: under 1024 kB)"
fi
