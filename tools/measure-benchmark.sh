#!/bin/sh
# Accuracy, repeatability and speed of vornik-measure on the simulated card.
#
#   tools/measure-benchmark.sh [path/to/vornik-measure]
#
# 1. 20 displays of 1 mH + 1.5 ohm with R = 10 ohm, the card's default
#    noise and ideal inputs: mean error and standard deviation of the fitted
#    inductance.
# 2. The highest speed factor (of 1, 2, 5, 10, 20, 40, 80, 160) at which the
#    input loses no frame during the measurement, and the wall time of
#    --displays 20 there.
set -eu

MEASURE=${1:-build/tools/vornik-measure}
COMPONENT="1mH + 1.5"
NOMINAL=0.001
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

echo "== accuracy: $COMPONENT, R = 10 ohm, ideal inputs, 20 displays, speed 10"
"$MEASURE" --sim "$COMPONENT" --sim-card ideal -R 10 --speed 10 --displays 20 --json > "$TMP/acc.json" 2> "$TMP/acc.err"
python3 - "$TMP/acc.json" "$NOMINAL" <<'EOF'
import json, statistics, sys
doc = json.load(open(sys.argv[1]))
nominal = float(sys.argv[2])
values = [d["fit_value"] for d in doc["displays"]]
errors = [(v - nominal) / nominal * 100 for v in values]
rs = [d["rs_ohm"] for d in doc["displays"]]
print(f"displays: {len(values)}")
print(f"Lx mean: {statistics.mean(values):.7g} H, mean error {statistics.mean(errors):+.4f} %")
print(f"Lx standard deviation: {statistics.stdev(errors):.4f} % of the nominal value")
print(f"Rs mean: {statistics.mean(rs):.5g} ohm, standard deviation {statistics.stdev(rs):.3g} ohm")
EOF

echo "== speed: highest factor without lost input frames"
BEST=""
for SPEED in 1 2 5 10 20 40 80 160; do
    START=$(date +%s.%N)
    if ! "$MEASURE" --sim "$COMPONENT" --speed "$SPEED" --displays 20 --csv --timeout 120 \
        > "$TMP/s.csv" 2> "$TMP/s.err"; then
        echo "speed $SPEED: no readings"
        break
    fi
    END=$(date +%s.%N)
    LOST=$(sed -n 's/^Simulated card: \([0-9]*\) input frames lost\.$/\1/p' "$TMP/s.err")
    WALL=$(echo "$END - $START" | bc)
    KEPT=$(sed -n 's/^Simulated card: \([0-9]* of [0-9]*\) blocks estimated\.$/\1/p' "$TMP/s.err")
    echo "speed $SPEED: $LOST input frames lost, $KEPT blocks estimated, wall time $WALL s"
    [ "$LOST" = 0 ] || break
    BEST="$SPEED ($WALL s)"
done
echo "highest speed factor keeping every block: ${BEST:-none}"

echo "== speed max (the card's clock follows the program)"
START=$(date +%s.%N)
"$MEASURE" --sim "$COMPONENT" --speed max --displays 20 --csv > "$TMP/m.csv" 2> "$TMP/m.err"
END=$(date +%s.%N)
echo "speed max: $(sed -n 's/^Simulated card: \([0-9]*\) input frames lost\.$/\1/p' "$TMP/m.err") input frames lost, wall time $(echo "$END - $START" | bc) s"
