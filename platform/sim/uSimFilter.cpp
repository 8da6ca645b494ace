#include "uSimFilter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vornik::platform::sim {

void Fft(std::vector<std::complex<double>>& a, bool Inverse)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = 2 * std::numbers::pi / double(len) * (Inverse ? 1 : -1);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            // Twiddles from the exact angle every 32 steps keep the error low
            // for long transforms.
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                if ((k & 31) == 0)
                    w = std::polar(1.0, ang * double(k));
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
    if (Inverse)
        for (auto& x : a)
            x /= double(n);
}

namespace {

// Smooth step from 1 (x <= 0) to 0 (x >= 1): a Gaussian-smoothed edge at
// x = 0.5 (seven standard deviations each side), scaled to meet its limits
// exactly. Its kernel in time is a Gaussian a few tens of frames wide, so the
// design delay holds what comes before the impulse.
double SmoothFall(double x)
{
    if (x <= 0)
        return 1;
    if (x >= 1)
        return 0;
    constexpr double k = 14 / std::numbers::sqrt2;
    const double lo = 0.5 * std::erfc(0.5 * k), hi = 0.5 * std::erfc(-0.5 * k);
    return (0.5 * std::erfc((x - 0.5) * k) - lo) / (hi - lo);
}

std::complex<double> Exact(const TComponent& Zx, double R, double Hz)
{
    long double re = 0, im = 0;
    Zx.Response(2 * std::numbers::pi_v<long double> * Hz, R, re, im);
    return {double(re), double(im)};
}

} // namespace

TFixtureDesign DesignFixture(const TComponent& Zx, double R, double Rate)
{
    TFixtureDesign d;
    d.PreDelay = FixturePreDelay;
    const unsigned D = FixturePreDelay;

    // Error budget per tap sum, relative to the smallest response in the band
    // that is measured.
    double minH = 1;
    for (int i = 0; i <= 200; ++i) {
        const double f = Rate / 8192 * std::pow(0.45 * 8192, i / 200.0);
        minH = std::min(minH, std::abs(Exact(Zx, R, f)));
    }
    const double eps = 1e-9 * std::max(minH, 1e-3);

    const std::complex<double> nyq = Exact(Zx, R, Rate / 2);
    const double c = std::abs(nyq);
    std::vector<std::complex<double>> spec;
    size_t n = 4096;
    for (;;) {
        spec.assign(n, {});
        for (size_t k = 0; k <= n / 2; ++k) {
            const double frac = double(k) / double(n); // of the sample rate
            const double w = SmoothFall((frac - FixtureExactBand) / (0.5 - FixtureExactBand));
            std::complex<double> h = w * Exact(Zx, R, frac * Rate) + (1 - w) * c;
            h *= std::polar(1.0, -2 * std::numbers::pi * frac * D);
            if (k == n / 2)
                h = {h.real(), 0};
            spec[k] = h;
            if (k > 0 && k < n / 2)
                spec[n - k] = std::conj(h);
        }
        Fft(spec, true);
        double tail = 0;
        for (size_t i = 3 * n / 4; i < n; ++i)
            tail += std::abs(spec[i].real());
        if (tail <= eps || n >= (size_t(1) << 17))
            break;
        n *= 2;
    }
    // Cut where what follows sums below the budget.
    const size_t limit = 3 * n / 4;
    double suffix = 0;
    size_t len = limit;
    while (len > 0 && suffix + std::abs(spec[len - 1].real()) <= eps) {
        suffix += std::abs(spec[len - 1].real());
        --len;
    }
    len = std::max<size_t>(len, D + 1);
    len = (len + FixtureBlock - 1) / FixtureBlock * FixtureBlock;
    len = std::min<size_t>(len, FixtureMaxTaps);
    d.Taps.resize(len);
    for (size_t i = 0; i < len; ++i)
        d.Taps[i] = spec[i].real();
    return d;
}

void TBlockConvolver::SetTaps(const std::vector<double>& Taps)
{
    const unsigned B = FixtureBlock;
    const unsigned parts = unsigned((Taps.size() + B - 1) / B);
    FH.assign(parts, std::vector<std::complex<double>>(2 * B));
    for (unsigned p = 0; p < parts; ++p) {
        auto& h = FH[p];
        for (unsigned i = 0; i < B && p * B + i < Taps.size(); ++i)
            h[i] = Taps[p * B + i];
        Fft(h, false);
    }
    if (parts > FFdl.size()) {
        // Older blocks than were kept count as silence.
        std::vector<std::vector<std::complex<double>>> fdl(
            parts, std::vector<std::complex<double>>(2 * B));
        for (unsigned i = 0; i < FFdl.size(); ++i)
            fdl[i] = FFdl[(FHead + FFdl.size() - i) % FFdl.size()];
        // fdl[i] is i blocks old; store so that FHead indexes the newest.
        FFdl.assign(parts, std::vector<std::complex<double>>(2 * B));
        for (unsigned i = 0; i < parts; ++i)
            FFdl[(parts - i) % parts] = fdl[i];
        FHead = 0;
    }
    FParts = parts;
    FWork.resize(2 * B);
    FAcc.resize(2 * B);
}

void TBlockConvolver::Clear()
{
    for (auto& s : FFdl)
        std::fill(s.begin(), s.end(), std::complex<double>());
    std::fill(FPrev.begin(), FPrev.end(), 0.0);
    FHead = 0;
}

void TBlockConvolver::Process(const double* In, double* Out)
{
    const unsigned B = FixtureBlock;
    if (FParts == 0) {
        std::fill(Out, Out + B, 0.0);
        return;
    }
    for (unsigned i = 0; i < B; ++i) {
        FWork[i] = FPrev[i];
        FWork[B + i] = In[i];
        FPrev[i] = In[i];
    }
    Fft(FWork, false);
    const unsigned slots = unsigned(FFdl.size());
    FHead = (FHead + 1) % slots;
    FFdl[FHead] = FWork;
    std::fill(FAcc.begin(), FAcc.end(), std::complex<double>());
    for (unsigned p = 0; p < FParts; ++p) {
        const auto& x = FFdl[(FHead + slots - p) % slots];
        const auto& h = FH[p];
        for (unsigned k = 0; k < 2 * B; ++k)
            FAcc[k] += x[k] * h[k];
    }
    Fft(FAcc, true);
    for (unsigned i = 0; i < B; ++i)
        Out[i] = FAcc[B + i].real();
}

} // namespace vornik::platform::sim
