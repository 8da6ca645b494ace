#!/bin/sh
# Readings without a Load step on the simulated card as it starts (its inputs
# load R with 20 kOhm || 100 pF), over R from 1 ohm to 10 kOhm with a
# component near each R: the primary value's actual error (a resistor read as
# a coil: its Rs), the shift the
# note states for a 10 kOhm input, and whether the note was shown (in the
# JSON and on standard error). A reading off by more than 1 % without its
# note fails.
#
#   sh bench/input-load-note.sh [vornik-measure]
set -eu
MEASURE=${1:-build/normal/tools/vornik-measure}

# component | R (ohms) | primary's true value
COMPONENTS='100uH + 0.5|1|100e-6
1mH + 1.5|10|1e-3
10mH + 20|100|10e-3
150nF|1000|150e-9
1k|1000|1000
4.7k|4700|4700
15nF|10000|15e-9
10k|10000|10000'

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
echo "$COMPONENTS" | while IFS='|' read -r COMPONENT R TRUE; do
    "$MEASURE" --sim "$COMPONENT" -R "$R" --no-prompt --speed max --displays 2 --json \
        >"$OUT/run.json" 2>"$OUT/log.txt"
    LINES=$(grep -c "a card input of 10 k" "$OUT/log.txt" || true)
    python3 - "$OUT/run.json" "$COMPONENT" "$R" "$TRUE" "$LINES" <<'PY'
import json, sys
path, component, r, true, lines = sys.argv[1:]
readout = json.load(open(path))["displays"][-1]["readout"]
# A resistor that the input's capacitance makes read as a coil: its Rs.
resistor = not any(u in component for u in "HF")
value = readout["primary_value"]
if resistor and readout["primary"] != "R":
    value = readout["secondary_value"]
error = value / float(true) - 1
note = readout["input_load_note"]
ok = abs(error) <= 0.01 or (note is not None and int(lines) > 0)
shown = readout["primary"] + (" (its Rs)" if value is not readout["primary_value"] else "")
print(f"{component:<12} R = {r:>5}  {shown:<12} error {100 * error:+8.3f} %  "
      f"stated shift {100 * readout['input_load_shift']:+7.3f} %  note: "
      f"{'yes' if note else 'no '} (log lines {lines})  {'ok' if ok else 'SILENT ERROR'}")
if note:
    print(f"    {note}")
sys.exit(0 if ok else 1)
PY
done
