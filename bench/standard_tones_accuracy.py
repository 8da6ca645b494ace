#!/usr/bin/env python3
"""Accuracy of the standard tones on the default simulated card.

Measures a capacitor with its ESR and ESL and a coil with its winding
capacitance with --tones standard at 44100, 48000 and 96000 frames per
second, after a full calibration (response, open and load), and holds the
values at 100 Hz, 120 Hz, 1 kHz and 10 kHz (Ls or Cs, |Z|, phase) against
those of the component's own impedance there.

    bench/standard_tones_accuracy.py build/normal/tools/vornik-measure [--response-only]
"""
import cmath
import json
import math
import subprocess
import sys


def capacitor(w):
    return complex(0.05, w * 20e-9 - 1 / (w * 10e-6))


def coil(w):
    a = complex(5, w * 10e-3)
    b = complex(0, -1 / (w * 200e-12))
    return a * b / (a + b)


CASES = [("10uF + 0.05 + 20nH", capacitor, 10), ("(10mH + 5) || 200pF", coil, 100)]
RATES = (44100, 48000, 96000)
SHOWN = (100, 120, 1000, 10000)


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/normal/tools/vornik-measure"
    full = "--response-only" not in sys.argv
    worst = {}
    for component, impedance, r in CASES:
        for rate in RATES:
            args = [exe, "--sim", component, "-R", str(r), "--tones", "standard", "--rate",
                    str(rate), "--speed", "max", "--displays", "3", "--json", "-q"]
            if full:
                args += ["--open-calibration", "--load-calibration", str(r)]
            run = subprocess.run(args, capture_output=True, text=True)
            if run.returncode != 0:
                print(component, rate, "exit", run.returncode, run.stderr.strip()[-200:])
                continue
            display = json.loads(run.stdout)["displays"][-1]
            print(f"{component}  R = {r}  {rate} frames/s  blocks of {display['block_length']}")
            for p in display["points"]:
                f = p["frequency_hz"]
                if f not in SHOWN:
                    continue
                w = 2 * math.pi * f
                z = impedance(w)
                exact = z.imag / w if z.imag > 0 else -1 / (w * z.imag)
                v = p["values"]
                e_element = (v["element_value"] - exact) / exact * 100
                e_abs = (p["abs_ohm"] - abs(z)) / abs(z) * 100
                e_phase = p["phase_deg"] - math.degrees(cmath.phase(z))
                print(f"  {f:>6g} Hz  {v['element']} = {v['element_value']:.6g} "
                      f"({e_element:+.4f} %)  |Z| {e_abs:+.4f} %  phase {e_phase:+.4f} deg")
                worst[component] = max(worst.get(component, 0), abs(e_element), abs(e_abs))
    for component, e in worst.items():
        print(f"worst error of Ls/Cs and |Z|, {component}: {e:.4f} %")


if __name__ == "__main__":
    main()
