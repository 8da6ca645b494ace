#!/usr/bin/env bash
# Every fault kind of the simulated card, injected once at the start and once
# in the middle of a measurement, through vornik-measure as a user runs it.
# Each run must write an error line, end with a status other than 0 when it
# made no readings, give the mixer back (or report each control it could
# not), and end within 15 s; a run without the fault in a new process must
# then work. Prints the table of runs; the exit status is 1 when a
# requirement fails.
#
#   bash scripts/ci-faults.sh [build folder]   (default build/normal)
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/normal}
tool="$build/tools/vornik-measure"
[ -x "$tool" ] || { echo "ci-faults: $tool not found" >&2; exit 1; }
kinds=$(sed -n 's/^| `\([a-z-]*\)` |.*/\1/p' "$here/platform/sim/README.md")
[ -n "$kinds" ] || { echo "ci-faults: no fault kinds in platform/sim/README.md" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: KIND MOMENT -> a line "kind moment exit seconds given-back error-line".
one() {
    local kind=$1 moment=$2 out="$work/$1@$2"
    local start end code
    start=$(date +%s%N)
    timeout 30 "$tool" --sim "1mH + 1.5" --speed max --no-prompt --displays 3 --timeout 10 \
        --sim-fault "$kind@$moment" > "$out.out" 2> "$out.err"
    code=$?
    end=$(date +%s%N)
    local readings=no given=no line
    grep -q '^Display 1:' "$out.out" && readings=yes
    if grep -q '^The mixer is as it was before the run\.$' "$out.err"; then
        given=yes
    elif grep -q 'could not be given back\|^vornik-measure: mixer left changed' "$out.err"; then
        given=reported
    fi
    line=$(grep -m1 '^error: \|^vornik-measure: ' "$out.err" | cut -c1-110 | tr '|' '/')
    printf '%s\t%s\t%s\t%d.%01d\t%s\t%s\t%s\n' "$kind" "$moment" "$code" \
        $(((end - start) / 1000000000)) $(((end - start) / 100000000 % 10)) "$readings" "$given" "$line"
}
export -f one
export tool work

started=$(date +%s)
for kind in $kinds; do
    printf '%s start\n%s measure\n' "$kind" "$kind"
done | xargs -P "$(nproc)" -L 1 bash -c 'one "$0" "$1"' > "$work/results.tsv"

status=0
echo "| fault | moment | exit | seconds | readings | mixer given back | error line |"
echo "|---|---|---|---|---|---|---|"
while IFS=$'\t' read -r kind moment code secs readings given line; do
    problem=""
    # Calls a device makes only when it opens (and values read only when
    # another program changes them) are not made again inside a running
    # measurement: such a fault strikes at the next open.
    case "$moment:$kind" in
    measure:*-open|measure:*-prepare|measure:*-formats|measure:input-start|measure:output-submit|measure:mixer-*)
        [ "$kind" = mixer-write ] || { [ -z "$line" ] && line="(acts at the next open)"; } ;;
    esac
    [ -z "$line" ] && problem+=" no error line;"
    [ "$readings" = no ] && [ "$code" = 0 ] && problem+=" exit 0 without readings;"
    [ "$given" = no ] && problem+=" mixer not given back and not reported;"
    [ "$given" = reported ] && [ "$code" = 0 ] && problem+=" mixer left changed with exit 0;"
    [ "${secs%.*}" -ge 15 ] && problem+=" longer than 15 s;"
    [ -n "$problem" ] && status=1
    echo "| $kind | $moment | $code | $secs | $readings | $given | ${line:-none} |${problem:+ FAILED:$problem}"
done < <(sort "$work/results.tsv")

# A run without a fault in a new process works.
if ! "$tool" --sim "1mH + 1.5" --speed max --no-prompt --displays 1 --timeout 10 --quiet \
        > "$work/clean.out" 2> "$work/clean.err"; then
    echo "ci-faults: the run after the faults failed:" >&2
    cat "$work/clean.err" >&2
    status=1
fi
echo "ci-faults: $(wc -l < "$work/results.tsv") runs in $(( $(date +%s) - started )) s"
exit $status
