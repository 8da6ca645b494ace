#!/usr/bin/env bash
# Memory of a long vornik-measure run: the simulated card at --speed max for
# MINUTES minutes (default 10), the resident set size every 10 s, and the
# growth after the first minute (goal: under 1 MB).
#
#   bash bench/soak_measure.sh [build folder] [minutes] [extra vornik-measure options]
#   bash bench/soak_measure.sh build/normal 10 --csv
#   bash bench/soak_measure.sh build/normal 10 --json
#
# KILL_AT=S ends the run with SIGKILL after S seconds instead; with
# --json-file PATH among the options the file is then read back: every line
# but an unfinished last one must be a whole display.
#
#   KILL_AT=300 bash bench/soak_measure.sh build/normal 10 --json-file /tmp/soak.json
set -euo pipefail
build=${1:-build/normal}
minutes=${2:-10}
shift $(( $# > 2 ? 2 : $# )) || true
tool="$build/tools/vornik-measure"
[ -x "$tool" ] || { echo "soak: $tool not found (build first)" >&2; exit 2; }
seconds=$((minutes * 60))
kill_at=${KILL_AT:-0}
json_file=
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; ++i)); do
    [ "${args[i]}" = --json-file ] && json_file=${args[i + 1]}
done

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
    if [ "$kill_at" -gt 0 ] && [ "$t" -ge "$kill_at" ]; then
        kill -KILL "$pid"
        echo "killed after ${t} s"
        break
    fi
done
wait "$pid" || true
trap - EXIT
if [ "$at_minute" -gt 0 ]; then
    growth=$((last - at_minute))
    echo "growth after the first minute: ${growth} kB (goal: under 1024 kB)"
fi
if [ -n "$json_file" ]; then
    python3 - "$json_file" <<'PY'
import json, sys
head, *rows = open(sys.argv[1], encoding="utf-8").read().split("\n")
run = json.loads(head + "]}")
whole = 0
for i, row in enumerate(rows):
    try:
        display = json.loads(row.rstrip(",").removesuffix("]}"))
    except ValueError:
        if i < len(rows) - 1:
            sys.exit(f"soak: line {i + 2} of {sys.argv[1]} is not a whole display")
        break  # the display the run did not finish
    if display["display"] != whole + 1:
        sys.exit(f"soak: line {i + 2} holds display {display['display']}, not {whole + 1}")
    whole += 1
print(f"{sys.argv[1]}: {whole} displays read back ({run['component']})")
PY
fi
