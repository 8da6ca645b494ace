#include "uSimFixtureDesign.h"

#include "uSimBessel.h"
#include "uSimFft.h"
#include "uSimFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vornik::platform::sim {

namespace {

// The Kaiser window on [0, 1] (shape Beta), not normalised.
double Kaiser01(double u, double Beta)
{
    return BesselI0(2 * Beta * std::sqrt(std::max(0.0, u * (1 - u))));
}

// The Kaiser window's integral over [A, B], inside [0, 1], by Gauss-Legendre
// quadrature of 8 points (the window is smooth, so a short interval is
// integrated to rounding).
double KaiserIntegral(double A, double B, double Beta)
{
    static constexpr double X[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                    0.9602898564975363};
    static constexpr double W[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                    0.1012285362903763};
    const double mid = 0.5 * (A + B), half = 0.5 * (B - A);
    double s = 0;
    for (int i = 0; i < 4; ++i)
        s += W[i] * (Kaiser01(mid - half * X[i], Beta) + Kaiser01(mid + half * X[i], Beta));
    return s * half;
}

// Smooth step from 1 (x <= 0) to 0 (x >= 1) whose slope is a Kaiser window
// over [0, 1]: of all edges of that width it puts the least of its kernel in
// time outside a short span, so that the filter's taps end soon after the
// circuit's own response.
class TKaiserFall
{
public:
    explicit TKaiserFall(double Beta) : FBeta(Beta)
    {
        for (unsigned j = 0; j < Pieces; ++j)
            FBelow[j + 1] =
                FBelow[j] + KaiserIntegral(double(j) / Pieces, double(j + 1) / Pieces, Beta);
    }
    double operator()(double x) const
    {
        if (x <= 0)
            return 1;
        if (x >= 1)
            return 0;
        const unsigned j = std::min(Pieces - 1, unsigned(x * Pieces));
        const double below = FBelow[j] + KaiserIntegral(double(j) / Pieces, x, FBeta);
        return std::max(0.0, 1 - below / FBelow[Pieces]);
    }

private:
    static constexpr unsigned Pieces = 64;
    double FBeta;
    double FBelow[Pieces + 1] = {}; // the integral up to j / Pieces
};

std::complex<double> Exact(const TComponent& Zx, double R, const TSimInputFrontEnd& Load, double Hz)
{
    const std::complex<long double> h =
        LoadedResponse(Zx, R, Load, 2 * std::numbers::pi_v<long double> * Hz);
    return {double(h.real()), double(h.imag())};
}

// The impulse response of N frames whose spectrum is the band-limited
// circuit (Fall over the band's edge, Nyquist: the real value at half the
// rate), delayed by D frames.
std::vector<double> BandLimitedResponse(const TComponent& Zx, double R, double Rate,
                                        const TSimInputFrontEnd& Load, const TKaiserFall& Fall,
                                        std::size_t N, unsigned D)
{
    const double nyquist = std::abs(Exact(Zx, R, Load, Rate / 2));
    TRealFft fft(N);
    std::complex<double>* bins = fft.Bins();
    for (std::size_t k = 0; k <= N / 2; ++k) {
        const double frac = double(k) / double(N); // of the sample rate
        const double w = Fall((frac - FixtureExactBand) / (0.5 - FixtureExactBand));
        std::complex<double> h = w * Exact(Zx, R, Load, frac * Rate) + (1 - w) * nyquist;
        h *= std::polar(1.0, -2 * std::numbers::pi * frac * D);
        if (k == N / 2)
            h = {h.real(), 0};
        bins[k] = h;
    }
    fft.Inverse();
    std::vector<double> x(fft.Values(), fft.Values() + N);
    for (double& v : x)
        v /= double(N);
    return x;
}

} // namespace

TFixtureDesign DesignFixture(const TComponent& Zx, double R, double Rate,
                             const TSimInputFrontEnd& Load)
{
    TFixtureDesign d;
    d.PreDelay = FixturePreDelay;
    const unsigned D = FixturePreDelay;

    // Error budget per tap sum, relative to the smallest response in the band
    // that is measured.
    double minH = 1;
    for (int i = 0; i <= 200; ++i) {
        const double f = Rate / 8192 * std::pow(0.45 * 8192, i / 200.0);
        minH = std::min(minH, std::abs(Exact(Zx, R, Load, f)));
    }
    const double eps = 1e-9 * std::max(minH, 1e-3);

    // Cut at both ends where what is left out sums below the truncation
    // budget (1e-7 of the smallest response, each end half of it: far inside
    // the 1e-5 the response keeps); leading taps of 0 cost the convolver
    // nothing. The edge's kernel in time falls below the budget as soon as
    // it can: the Kaiser window's shape for that attenuation (Kaiser's rule,
    // 0.1102 (A - 8.7) for A dB).
    const double cut = 0.5e-7 * std::max(minH, 1e-3);
    const TKaiserFall fall(0.1102 * (-20 * std::log10(cut) - 8.7));
    std::vector<double> h;
    std::size_t n = 4096;
    double lastTail = 0;
    for (;;) {
        h = BandLimitedResponse(Zx, R, Rate, Load, fall, n, D);
        double tail = 0;
        for (std::size_t i = 3 * n / 4; i < n; ++i)
            tail += std::abs(h[i]);
        // What wraps around beyond the kept span is an error of the taps: a
        // quarter of the truncation budget allows for it. The Kaiser edge's
        // kernel keeps a floor of sidelobes, falling as 1 / t, whose sum over
        // the last quarter stays the same as the transform grows (while what
        // of it wraps into each kept tap falls with the size): once doubling
        // no longer lowers that sum and it is inside the budget, a larger
        // transform would be no better.
        const bool floor = tail <= cut && lastTail > 0 && tail > 0.9 * lastTail;
        lastTail = tail;
        if (tail <= std::max(eps, cut / 4) || floor || n >= (std::size_t(1) << 17))
            break;
        n *= 2;
    }
    std::size_t len = 3 * n / 4;
    double suffix = 0;
    while (len > 0 && suffix + std::abs(h[len - 1]) <= cut) {
        suffix += std::abs(h[len - 1]);
        --len;
    }
    len = std::max<std::size_t>(len, D + 1);
    len = std::min<std::size_t>(len, FixtureMaxTaps);
    double prefix = 0;
    std::size_t first = 0;
    while (first < D && prefix + std::abs(h[first]) <= cut) {
        prefix += std::abs(h[first]);
        ++first;
    }
    d.Taps.assign(len, 0.0);
    for (std::size_t i = first; i < len; ++i)
        d.Taps[i] = h[i];
    return d;
}

} // namespace vornik::platform::sim
