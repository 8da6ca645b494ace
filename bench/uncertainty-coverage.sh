#!/bin/sh
# Coverage of the readings' stated uncertainty on the simulated card as it
# starts (the ordinary card's inputs), after a full calibration (response,
# open and a load step with a resistor equal to R): for each component and
# card noise, how often the true value lies inside "value ± uncertainty" over
# the displays of its runs, the mean half-width of the interval and the rms of
# the actual errors. Each component is calibrated and measured SEEDS times,
# each run with its own realisation of the card's noise (the simulated
# card's --sim-seed), so that the calibration's own errors vary as they do
# from one calibration to the next. The goal: at least 95 % inside over all
# displays of a noise level, and a mean half-width of at most 3 times the rms
# of the errors (both relative to the true values).
#
#   sh bench/uncertainty-coverage.sh [vornik-measure] [displays per run] [seeds]
set -eu
MEASURE=${1:-build/normal/tools/vornik-measure}
DISPLAYS=${2:-5}
SEEDS=${3:-5}

# component | R (ohms) | primary's true value | true Rs (empty: not checked)
COMPONENTS='1mH + 1.5|10|1e-3|1.5
220uH + 2|10|220e-6|2
10mH + 20|100|10e-3|20
100mH + 20|100|100e-3|20
10uF + 0.05|10|10e-6|0.05
1uF + 0.5|100|1e-6|0.5
150nF|1000|150e-9|0
1k|1000|1000|
15nF|10000|15e-9|0'

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

for NOISE in -90 -70; do
    echo "$COMPONENTS" | while IFS='|' read -r COMPONENT R TRUE RS; do
        SEED=1
        while [ "$SEED" -le "$SEEDS" ]; do
            FILE="$OUT/$(echo "$COMPONENT $NOISE $SEED" | tr -c 'A-Za-z0-9' '_').json"
            "$MEASURE" --sim "$COMPONENT" --sim-seed "$((SEED * 7919 + ${#COMPONENT}))" \
                -R "$R" --noise "$NOISE" --no-prompt \
                --speed max --open-calibration --load-calibration "$R" \
                --displays "$DISPLAYS" --json -q >"$FILE"
            printf '%s|%s|%s|%s|%s|%s\n' "$NOISE" "$COMPONENT" "$R" "$TRUE" "$RS" "$FILE"
            SEED=$((SEED + 1))
        done
    done
done >"$OUT/runs"

python3 - "$OUT/runs" <<'PY'
import json, math, sys

runs = [line.rstrip("\n").split("|") for line in open(sys.argv[1])]
# One row per component and noise, over all its runs.
rows, seen = [], {}
for noise, component, r, true, rs, path in runs:
    key = (noise, component)
    if key not in seen:
        seen[key] = [noise, component, r, true, rs, []]
        rows.append(seen[key])
    seen[key][5].append(path)
print(f"{'noise':>6} {'component':<13} {'R':>6}  {'value':<7} {'inside':>8} "
      f"{'half-width':>11} {'rms error':>11} {'ratio':>6}")
totals = {}
for noise, component, r, true, rs, path in rows:
    displays = [d for p in path for d in json.load(open(p))["displays"]]
    checks = [("primary", "primary_value", "primary_uncertainty", float(true))]
    if rs != "":
        checks.append(("Rs", "secondary_value", "secondary_uncertainty", float(rs)))
    for name, value_key, u_key, want in checks:
        inside, widths, errors = 0, [], []
        for d in displays:
            readout = d["readout"]
            value, u = readout[value_key], readout[u_key]
            if value is None or u is None:
                continue
            error = value - want
            inside += abs(error) <= u
            widths.append(u)
            errors.append(error)
        n = len(errors)
        if n == 0:
            print(f"{noise:>6} {component:<13} {r:>6}  {name:<7} no readings")
            continue
        rms = math.sqrt(sum(e * e for e in errors) / n)
        mean_width = sum(widths) / n
        scale = abs(want) if want != 0 else 1
        unit = "%" if want != 0 else "ohm"
        w = mean_width / scale * (100 if want != 0 else 1)
        e = rms / scale * (100 if want != 0 else 1)
        ratio = mean_width / rms if rms > 0 else float("inf")
        print(f"{noise:>6} {component:<13} {r:>6}  {name:<7} {inside:>3}/{n:<4} "
              f"{w:>9.3g} {unit:<1} {e:>9.3g} {unit:<1} {ratio:>6.2f}")
        # Over all components: each display's half-width and error relative
        # to the component's value (to 1 ohm for a value of 0).
        t = totals.setdefault((noise, name), [0, 0, [], []])
        t[0] += inside
        t[1] += n
        t[2] += [w / scale for w in widths]
        t[3] += [e / scale for e in errors]
print()
failed = False
for (noise, name), (inside, n, widths, errors) in sorted(totals.items()):
    share = inside / n if n else 0
    mean_width = sum(widths) / n
    rms = math.sqrt(sum(e * e for e in errors) / n)
    ratio = mean_width / rms if rms > 0 else float("inf")
    ok = share >= 0.95 and ratio <= 3
    failed |= not ok
    print(f"noise {noise} dB, {name}: {inside}/{n} displays inside ({100 * share:.1f} %), "
          f"mean half-width {ratio:.2f} times the rms error: {'ok' if ok else 'NOT MET'}")
sys.exit(1 if failed else 0)
PY
