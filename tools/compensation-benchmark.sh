#!/bin/sh
# Accuracy of vornik-measure on the simulated card with and without the
# channel corrections (response, open, load).
#
#   tools/compensation-benchmark.sh [path/to/vornik-measure] [displays]
#
# The card is the simulated card as it starts (its input front ends those
# of an ordinary card unless the settings say otherwise). Every case is
# measured once uncorrected (--no-corrections) and once with the corrections:
# the response (always part of the calibration) and, where the case needs
# them, the open and load steps (the load step with a known resistor of R).
# Of each run the mean over its displays is taken: fitted L or C and Rs
# against the nominal values, Q or D, and the worst error of a single tone's
# Zx as a fraction of |Zx|, on the upper eight tones and on the two lowest.
# The goals with corrections: L and C within 0.1 %, Rs within 1 % + 5 mOhm,
# D within 0.0005, a tone within 0.2 % (upper eight) and 1 % (two lowest).
set -eu

MEASURE=${1:-build/normal/tools/vornik-measure}
DISPLAYS=${2:-6}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# name|component|R|kind|value|Rs|corrected options
CASES='1mH+1.5 R=10|1mH + 1.5|10|L|1e-3|1.5|
100uH+0.1 R=10|100uH + 0.1|10|L|100e-6|0.1|
10uF+0.05 R=10|10uF + 0.05|10|C|10e-6|0.05|
47nF R=1k|47nF|1000|C|47e-9|0|
47nF R=1k|47nF|1000|C|47e-9|0|--open-calibration --load-calibration 1000
100mH+20 R=100|100mH + 20|100|L|100e-3|20|
100mH+20 R=100|100mH + 20|100|L|100e-3|20|--open-calibration --load-calibration 100'

echo "$CASES" > "$TMP/cases"
n=0
while IFS='|' read -r NAME COMP R KIND VALUE RS EXTRA; do
    n=$((n + 1))
    # shellcheck disable=SC2086 # EXTRA holds separate options
    if [ -z "$EXTRA" ]; then
        "$MEASURE" --sim "$COMP" -R "$R" --speed max --displays "$DISPLAYS" --no-corrections \
            --json > "$TMP/u$n.json" 2> "$TMP/u$n.err" || { cat "$TMP/u$n.err" >&2; exit 1; }
    fi
    "$MEASURE" --sim "$COMP" -R "$R" --speed max --displays "$DISPLAYS" $EXTRA \
        --json > "$TMP/c$n.json" 2> "$TMP/c$n.err" || { cat "$TMP/c$n.err" >&2; exit 1; }
    grep -h '^Response calibration: \|^Open calibration: \|^Load calibration: ' "$TMP/c$n.err" \
        | sed "s/^/[$NAME] /" >> "$TMP/log"
done < "$TMP/cases"

python3 - "$TMP" <<'EOF'
import cmath, json, math, os, sys

tmp = sys.argv[1]
cases = [line.rstrip("\n").split("|") for line in open(os.path.join(tmp, "cases"))]


def nominal_z(kind, value, rs, f):
    w = 2 * math.pi * f
    return complex(rs, w * value) if kind == "L" else complex(rs, -1 / (w * value))


def summary(path, kind, value, rs):
    doc = json.load(open(path))
    ds = doc["displays"]
    mean = lambda xs: sum(xs) / len(xs)
    fit = mean([d["fit_value"] for d in ds])
    rsm = mean([d["rs_ohm"] for d in ds])
    fref = ds[-1]["ref_frequency_hz"]
    w = 2 * math.pi * fref
    if kind == "L":
        qd = mean([d["q"] for d in ds])
        qd_nom = w * value / rs
    else:
        qd = mean([d["d"] for d in ds])
        qd_nom = w * value * rs
    tones = []
    for k in range(10):
        zs = [complex(d["points"][k]["re_ohm"], d["points"][k]["im_ohm"]) for d in ds]
        z = mean(zs)
        zn = nominal_z(kind, value, rs, ds[0]["points"][k]["frequency_hz"])
        tones.append(abs(z - zn) / abs(zn) * 100)
    corr = ds[-1]["corrections"]
    names = "+".join(n for n in ("response", "open", "load") if corr[n]) or "none"
    return {
        "fit_err": (fit - value) / value * 100,
        "rs": rsm,
        "rs_err": rsm - rs,
        "qd": qd,
        "qd_nom": qd_nom,
        "low": max(tones[:2]),
        "high": max(tones[2:]),
        "corr": names,
        "fref": fref,
    }


def table(title, prefix):
    print(f"== {title}")
    print(f"{'case':<16} {'corrections':<19} {'L/C err %':>10} {'Rs (ohm)':>11} {'Rs err':>11}"
          f" {'Q or D':>10} {'nominal':>10} {'hi8 max %':>10} {'lo2 max %':>10}  goals")
    for n, (name, comp, r, kind, value, rs, extra) in enumerate(cases, 1):
        path = os.path.join(tmp, f"{prefix}{n}.json")
        if not os.path.exists(path):
            continue
        s = summary(path, kind, float(value), float(rs))
        rs_nom = float(rs)
        misses = []
        if abs(s["fit_err"]) > 0.1:
            misses.append(kind)
        if abs(s["rs_err"]) > 0.01 * rs_nom + 0.005:
            misses.append("Rs")
        if kind == "C" and abs(s["qd"] - s["qd_nom"]) > 0.0005:
            misses.append("D")
        if s["high"] > 0.2:
            misses.append("hi8")
        if s["low"] > 1.0:
            misses.append("lo2")
        qd = "Q" if kind == "L" else "D"
        print(f"{name:<16} {s['corr']:<19} {s['fit_err']:>+10.4f} {s['rs']:>11.5f}"
              f" {s['rs_err']:>+11.5f} {qd}={s['qd']:>8.5g} {s['qd_nom']:>10.5g}"
              f" {s['high']:>10.4f} {s['low']:>10.4f}  {'met' if not misses else 'missed: ' + ','.join(misses)}")
    print()


table("uncorrected (--no-corrections)", "u")
table("corrected", "c")
EOF
echo "== what the calibrations found"
cat "$TMP/log"
