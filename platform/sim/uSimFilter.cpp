#include "uSimFilter.h"

#include "uSimFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vornik::platform::sim {

namespace {

// Complex product written out (no checks for infinities on this path).
inline std::complex<double> Mul(std::complex<double> a, std::complex<double> b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

} // namespace

TFftPlan::TFftPlan(size_t N) : FN(N)
{
    for (size_t i = 1, j = 0; i < N; ++i) {
        size_t bit = N >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            FSwaps.emplace_back(unsigned(i), unsigned(j));
    }
    FW.resize(N / 2);
    for (size_t k = 0; k < N / 2; ++k)
        FW[k] = std::polar(1.0, -2 * std::numbers::pi * double(k) / double(N));
}

void TFftPlan::Run(std::complex<double>* Data, bool Inverse) const
{
    const size_t n = FN;
    for (const auto& [i, j] : FSwaps)
        std::swap(Data[i], Data[j]);
    // Plain doubles, (re, im) pairs: the loops below then stay in registers.
    double* a = reinterpret_cast<double*>(Data);
    const double* w = reinterpret_cast<const double*>(FW.data());
    const double sign = Inverse ? -1.0 : 1.0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const double ur = a[2 * i], ui = a[2 * i + 1], vr = a[2 * i + 2], vi = a[2 * i + 3];
        a[2 * i] = ur + vr;
        a[2 * i + 1] = ui + vi;
        a[2 * i + 2] = ur - vr;
        a[2 * i + 3] = ui - vi;
    }
    for (size_t len = 4; len <= n; len <<= 1) {
        const size_t half = len / 2, step = n / len;
        for (size_t i = 0; i < n; i += len) {
            double* __restrict p = a + 2 * i;
            double* __restrict q = p + 2 * half; // the two halves do not overlap
            for (size_t k = 0; k < half; ++k) {
                const double wr = w[2 * k * step], wi = sign * w[2 * k * step + 1];
                const double xr = q[2 * k], xi = q[2 * k + 1];
                const double vr = xr * wr - xi * wi, vi = xr * wi + xi * wr;
                const double ur = p[2 * k], ui = p[2 * k + 1];
                p[2 * k] = ur + vr;
                p[2 * k + 1] = ui + vi;
                q[2 * k] = ur - vr;
                q[2 * k + 1] = ui - vi;
            }
        }
    }
}

void Fft(std::vector<std::complex<double>>& a, bool Inverse)
{
    TFftPlan(a.size()).Run(a.data(), Inverse);
    if (Inverse)
        for (auto& x : a)
            x /= double(a.size());
}

void TGaussNoise::Reseed(std::uint64_t Seed)
{
    // splitmix64 spreads the seed over the state (never all zero).
    for (auto& s : FS) {
        Seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = Seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        s = z ^ (z >> 31);
    }
}

std::uint64_t TGaussNoise::Next()
{
    const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t r = rotl(FS[0] + FS[3], 23) + FS[0];
    const std::uint64_t t = FS[1] << 17;
    FS[2] ^= FS[0];
    FS[3] ^= FS[1];
    FS[1] ^= FS[2];
    FS[0] ^= FS[3];
    FS[2] ^= t;
    FS[3] = rotl(FS[3], 45);
    return r;
}

namespace {

// Ziggurat of 128 layers for the normal density (Marsaglia and Tsang, in
// Doornik's form): X[i] the layer edges, from the base strip X[0] up to
// X[128] = 0; Ratio[i] = X[i + 1] / X[i].
struct TZiggurat
{
    static constexpr int Layers = 128;
    static constexpr double TailStart = 3.442619855899;
    static constexpr double Volume = 9.91256303526217e-3;
    double X[Layers + 1];
    double Ratio[Layers];
    TZiggurat()
    {
        double f = std::exp(-0.5 * TailStart * TailStart);
        X[0] = Volume / f;
        X[1] = TailStart;
        X[Layers] = 0;
        for (int i = 2; i < Layers; ++i) {
            X[i] = std::sqrt(-2 * std::log(Volume / X[i - 1] + f));
            f = std::exp(-0.5 * X[i] * X[i]);
        }
        for (int i = 0; i < Layers; ++i)
            Ratio[i] = X[i + 1] / X[i];
    }
};

const TZiggurat& Ziggurat()
{
    static const TZiggurat z;
    return z;
}

} // namespace

double TGaussNoise::operator()()
{
    static const TZiggurat& z = Ziggurat();
    // In (0, 1], for the logarithms of the tail.
    const auto open01 = [this] { return (double(Next() >> 11) + 1) * 0x1.0p-53; };
    for (;;) {
        const std::uint64_t r = Next();
        const double u = double(r >> 11) * 0x1.0p-52 - 1.0; // [-1, 1)
        const int i = int(r & (TZiggurat::Layers - 1));
        if (std::abs(u) < z.Ratio[i])
            return u * z.X[i]; // inside the layer's rectangle: nearly always
        if (i == 0) {
            // The tail beyond TailStart.
            double x, y;
            do {
                x = std::log(open01()) / TZiggurat::TailStart;
                y = std::log(open01());
            } while (-2 * y < x * x);
            return u < 0 ? x - TZiggurat::TailStart : TZiggurat::TailStart - x;
        }
        const double x = u * z.X[i];
        const double f0 = std::exp(-0.5 * (z.X[i] * z.X[i] - x * x));
        const double f1 = std::exp(-0.5 * (z.X[i + 1] * z.X[i + 1] - x * x));
        if (f1 + (double(Next() >> 11) * 0x1.0p-53) * (f0 - f1) < 1.0)
            return x;
    }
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

std::complex<double> Exact(const TComponent& Zx, double R, const TSimInputFrontEnd& Load, double Hz)
{
    const std::complex<long double> h =
        LoadedResponse(Zx, R, Load, 2 * std::numbers::pi_v<long double> * Hz);
    return {double(h.real()), double(h.imag())};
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

    const std::complex<double> nyq = Exact(Zx, R, Load, Rate / 2);
    const double c = std::abs(nyq);
    std::vector<std::complex<double>> spec;
    size_t n = 4096;
    for (;;) {
        spec.assign(n, {});
        for (size_t k = 0; k <= n / 2; ++k) {
            const double frac = double(k) / double(n); // of the sample rate
            const double w = SmoothFall((frac - FixtureExactBand) / (0.5 - FixtureExactBand));
            std::complex<double> h = w * Exact(Zx, R, Load, frac * Rate) + (1 - w) * c;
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

// Both work on plain (re, im) pairs of doubles: complex temporaries would
// pass through memory here and stall.
void TBlockConvolver::RealForward(const double* In, std::complex<double>* Out)
{
    const unsigned M = FixtureBlock;
    if (FTwiddle.empty())
        for (unsigned k = 0; k < Bins; ++k)
            FTwiddle.push_back(std::polar(1.0, -std::numbers::pi * double(k) / double(M)));
    double* z = reinterpret_cast<double*>(FWork.data());
    std::copy_n(In, 2 * M, z); // even frames as real parts, odd ones as imaginary
    FPlan.Run(FWork.data(), false);
    const double* t = reinterpret_cast<const double*>(FTwiddle.data());
    double* o = reinterpret_cast<double*>(Out);
    for (unsigned k = 0; k < Bins; ++k) {
        const unsigned a = k % M, b = (M - k) % M;
        const double zr = z[2 * a], zi = z[2 * a + 1], cr = z[2 * b], ci = -z[2 * b + 1];
        const double er = 0.5 * (zr + cr), ei = 0.5 * (zi + ci);
        const double orr = 0.5 * (zi - ci), oi = -0.5 * (zr - cr); // (z - zc) / 2i
        const double tr = t[2 * k], ti = t[2 * k + 1];
        o[2 * k] = er + (tr * orr - ti * oi);
        o[2 * k + 1] = ei + (tr * oi + ti * orr);
    }
}

void TBlockConvolver::RealInverse(const std::complex<double>* In, double* Out)
{
    const unsigned M = FixtureBlock;
    const double* y = reinterpret_cast<const double*>(In);
    const double* t = reinterpret_cast<const double*>(FTwiddle.data());
    double* z = reinterpret_cast<double*>(FWork.data());
    for (unsigned k = 0; k < M; ++k) {
        const double yr = y[2 * k], yi = y[2 * k + 1];
        const double cr = y[2 * (M - k)], ci = -y[2 * (M - k) + 1];
        const double er = yr + cr, ei = yi + ci;
        const double dr = yr - cr, di = yi - ci;
        const double tr = t[2 * k], ti = -t[2 * k + 1]; // conjugate twiddle
        const double orr = dr * tr - di * ti, oi = dr * ti + di * tr;
        z[2 * k] = er - oi; // even + i odd
        z[2 * k + 1] = ei + orr;
    }
    FPlan.Run(FWork.data(), true);
    std::copy_n(z, 2 * M, Out);
}

void TBlockConvolver::SetTaps(const std::vector<double>& Taps)
{
    const unsigned B = FixtureBlock;
    const unsigned parts = unsigned((Taps.size() + B - 1) / B);
    // The inverse transform's 1/N is taken into the partitions.
    const double scale = 1.0 / (2 * B);
    FH.assign(size_t(parts) * Bins, {});
    for (unsigned p = 0; p < parts; ++p) {
        std::fill(FReal.begin(), FReal.end(), 0.0);
        for (unsigned i = 0; i < B && p * B + i < Taps.size(); ++i)
            FReal[i] = Taps[p * B + i] * scale;
        RealForward(FReal.data(), FH.data() + size_t(p) * Bins);
    }
    if (parts > FSlots) {
        // Older blocks than were kept count as silence. Block i old goes
        // to slot (parts - i) % parts, so that FHead = 0 is the newest.
        std::vector<std::complex<double>> fdl(size_t(parts) * Bins);
        for (unsigned i = 0; i < FSlots; ++i) {
            const unsigned from = (FHead + FSlots - i) % FSlots, to = (parts - i) % parts;
            std::copy_n(FFdl.begin() + std::ptrdiff_t(from) * Bins, Bins,
                        fdl.begin() + std::ptrdiff_t(to) * Bins);
        }
        FFdl = std::move(fdl);
        FSlots = parts;
        FHead = 0;
    }
    FParts = parts;
}

void TBlockConvolver::Clear()
{
    std::fill(FFdl.begin(), FFdl.end(), std::complex<double>());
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
    std::copy_n(FPrev.begin(), B, FReal.begin());
    std::copy_n(In, B, FReal.begin() + B);
    std::copy_n(In, B, FPrev.begin());
    FHead = (FHead + 1) % FSlots;
    RealForward(FReal.data(), FFdl.data() + size_t(FHead) * Bins);
    // Bin by bin over the partitions, so that the sums stay in registers.
    FSlotOrder.resize(FParts);
    for (unsigned p = 0; p < FParts; ++p)
        FSlotOrder[p] = reinterpret_cast<const double*>(
            FFdl.data() + size_t((FHead + FSlots - p) % FSlots) * Bins);
    std::complex<double>* acc = FAcc.data();
    double* a = reinterpret_cast<double*>(acc);
    const double* h0 = reinterpret_cast<const double*>(FH.data());
    for (unsigned k = 0; k < 2 * Bins; k += 2) {
        double re = 0, im = 0;
        const double* h = h0 + k;
        for (unsigned p = 0; p < FParts; ++p, h += 2 * Bins) {
            const double* x = FSlotOrder[p] + k;
            re += x[0] * h[0] - x[1] * h[1];
            im += x[0] * h[1] + x[1] * h[0];
        }
        a[k] = re;
        a[k + 1] = im;
    }
    RealInverse(acc, FReal.data());
    std::copy_n(FReal.begin() + B, B, Out);
}

} // namespace vornik::platform::sim
