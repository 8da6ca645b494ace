// Displays of the impedance estimate built by hand for readout tests: a
// component's exact impedance at the ten frequencies of 44100 frames per
// second and L = 2048, each frequency with weight 1, and the fit computed
// with the estimate's weighted formulas.
#pragma once

#include "uEstimate.h"
#include "uReadout.h"

#include <complex>
#include <functional>
#include <numbers>

namespace displayfixture {

using LD = long double;
using CLD = std::complex<LD>;

// A display at 44100 frames per second and L = 2048 of Zx(omega) against R,
// every frequency valid with weight 1 and the given standard error, and the
// fit of the estimate's formulas (weights W |Y|^2 omega^2 and W |Y|^2 /
// omega^2).
inline TImpedanceDisplay MakeDisplay(const std::function<CLD(LD)>& Zx, LD R = 10, LD Noise = -1)
{
    TImpedanceDisplay D;
    D.BlockCount = 22;
    D.SampleRate = 44100;
    D.BlockLength = 2048;
    D.RefResistance = R;
    D.Peak = {0.8L, 0.7L};
    LD S3 = 0, S4 = 0, S5 = 0, S6 = 0;
    for (int k = 0; k < EstimateFrequencyCount; ++k) {
        D.Frequency[k] = MeasuringFrequency(44100, 2048, k);
        D.Omega[k] = 2 * std::numbers::pi_v<LD> * D.Frequency[k];
        const CLD z = Zx(D.Omega[k]);
        const CLD y = LD(1) / z;
        D.Valid[k] = true;
        D.Weight[k] = 1;
        D.Zx[k] = TComplex{z.real(), z.imag()};
        D.Y[k] = TComplex{y.real(), y.imag()};
        D.NoiseDefined[k] = Noise >= 0;
        D.Noise[k] = Noise >= 0 ? Noise : 0;
        D.NoiseBlocks[k] = Noise >= 0 ? D.BlockCount : 0;
        const LD w = D.Omega[k], m = std::norm(y);
        S3 += m * w * w;
        S4 += y.imag() * w;
        S5 += m / (w * w);
        S6 += y.imag() / w;
    }
    D.ValidCount = EstimateFrequencyCount;
    D.LxDefined = D.CxDefined = true;
    D.Lx = -S4 / S3;
    D.Cx = S5 / S6;
    D.Fit = D.Lx >= 0 ? TFitKind::Inductance : D.Cx >= 0 ? TFitKind::Capacitance : TFitKind::None;
    return D;
}

inline std::function<CLD(LD)> RL(LD Ohm, LD H)
{
    return [=](LD w) { return CLD(Ohm, w * H); };
}
inline std::function<CLD(LD)> RC(LD Ohm, LD F)
{
    return [=](LD w) { return CLD(Ohm, -1 / (w * F)); };
}
// A resistor with a reactance of Fraction of it at every frequency.
inline std::function<CLD(LD)> Resistor(LD Ohm, LD Fraction = 0)
{
    return [=](LD) { return CLD(Ohm, Fraction * Ohm); };
}

} // namespace displayfixture
