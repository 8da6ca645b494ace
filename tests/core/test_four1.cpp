// Complex operations and the FFT, the FFT checked against a direct DFT.
#include "uComplex.h"
#include "uFour1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using LD = long double;

struct BinaryCase
{
    TComplex A, B, Expected;
};

TEST(Complex, Div_ScaledAndZeroRules)
{
    const BinaryCase cases[] = {
        {{1, 2}, {0, 0}, {0, 0}},
        {{0, 0}, {3, 4}, {0, 0}},
        {{-0.0L, 0}, {3, 4}, {0, 0}},
        {{1, 2}, {-0.0L, -0.0L}, {0, 0}},
        {{1, 2}, {3, 4}, {0.44L, 0.08L}},
        {{1, 2}, {4, 3}, {0.4L, 0.2L}},
        {{1, 1}, {1, 1}, {1, 0}},
        {{2, 0}, {0, 4}, {0, -0.5L}},
        // |B|^2 would overflow; the scaled division does not form it.
        {{1e3000L, 0}, {1e3000L, 1e3000L}, {0.5L, -0.5L}},
    };
    for (const BinaryCase& c : cases) {
        TComplex r{9, 9};
        ComplexDiv(c.A, c.B, r);
        EXPECT_NEAR(double(r.Re), double(c.Expected.Re), 1e-18)
            << double(c.A.Re) << "," << double(c.A.Im) << " / " << double(c.B.Re) << ","
            << double(c.B.Im);
        EXPECT_NEAR(double(r.Im), double(c.Expected.Im), 1e-18)
            << double(c.A.Re) << "," << double(c.A.Im) << " / " << double(c.B.Re) << ","
            << double(c.B.Im);
    }
}

TEST(Complex, Inv_ScaledAndZeroRules)
{
    const struct
    {
        TComplex Z, Expected;
    } cases[] = {
        {{0, 0}, {0, 0}},     {{3, 4}, {0.12L, -0.16L}}, {{0, 2}, {0, -0.5L}},
        {{-0.0L, 0}, {0, 0}}, {{2, 0}, {0.5L, 0}},       {{1, 1}, {0.5L, -0.5L}},
    };
    for (const auto& c : cases) {
        TComplex r{9, 9};
        ComplexInv(c.Z, r);
        EXPECT_NEAR(double(r.Re), double(c.Expected.Re), 1e-18);
        EXPECT_NEAR(double(r.Im), double(c.Expected.Im), 1e-18);
    }
}

TEST(Complex, SmallOperations)
{
    TComplex r;
    ComplexConj({1, -2}, r);
    EXPECT_EQ(r.Re, 1);
    EXPECT_EQ(r.Im, 2);
    EXPECT_EQ(ComplexSqrAbs({3, 4}), 25);
    ComplexAdd({1, 2}, {3, -5}, r);
    EXPECT_EQ(r.Re, 4);
    EXPECT_EQ(r.Im, -3);
    ComplexSub({1, 2}, {3, -5}, r);
    EXPECT_EQ(r.Re, -2);
    EXPECT_EQ(r.Im, 7);
    ComplexScale({1, -2}, 0.5L, r);
    EXPECT_EQ(r.Re, 0.5L);
    EXPECT_EQ(r.Im, -1);
    TComplex copy;
    ComplexCopy({7, 8}, copy);
    EXPECT_EQ(copy.Re, 7);
    EXPECT_EQ(copy.Im, 8);
}

TEST(Complex, Div_ResultMayAliasAnOperand)
{
    TComplex a{1, 2};
    ComplexDiv(a, {3, 4}, a);
    EXPECT_NEAR(double(a.Re), 0.44, 1e-18);
    EXPECT_NEAR(double(a.Im), 0.08, 1e-18);
}

// --- FFT ---------------------------------------------------------------------

// Direct DFT in long double. The exponent's argument is reduced modulo NN and
// every factor exp(ISign 2 pi i r / NN) is taken from a table computed with
// cos and sin directly, so each is accurate to a few units in the last place.
std::vector<LD> DirectDft(const std::vector<LD>& x, int NN, int ISign)
{
    std::vector<LD> cosT(NN), sinT(NN);
    for (int r = 0; r < NN; ++r) {
        const LD a = ISign * TwoPi * static_cast<LD>(r) / NN;
        cosT[r] = std::cos(a);
        sinT[r] = std::sin(a);
    }
    std::vector<LD> X(2 * std::size_t(NN), 0);
    for (int k = 0; k < NN; ++k) {
        LD re = 0, im = 0;
        for (int n = 0; n < NN; ++n) {
            const int r = int((static_cast<long long>(n) * k) % NN);
            const LD c = cosT[r], s = sinT[r];
            re += x[2 * n] * c - x[2 * n + 1] * s;
            im += x[2 * n] * s + x[2 * n + 1] * c;
        }
        X[2 * k] = re;
        X[2 * k + 1] = im;
    }
    return X;
}

std::vector<LD> RandomPoints(int NN, unsigned Seed)
{
    std::mt19937_64 gen(Seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<LD> x(2 * std::size_t(NN));
    for (LD& v : x)
        v = d(gen);
    return x;
}

// Error bound: the largest difference from the direct DFT, relative to the
// RMS magnitude of the exact output (sqrt(NN) times the input's RMS), is at
// most 1e-16 for every NN from 2 up to 4096, about 900 units in the last place of
// long double (epsilon 1.08e-19). The trigonometric recurrence lets the error
// grow roughly with NN; at NN 4096 it is about 9e-18, so the bound leaves a
// margin of ten, while a wrong twiddle factor or permutation gives errors of
// order 1.
TEST(Four1, MatchesDirectDft_UpToNN4096)
{
    for (int NN = 2; NN <= 4096; NN *= 2) {
        for (int sign : {+1, -1}) {
            const std::vector<LD> x = RandomPoints(NN, unsigned(NN * 3 + (sign > 0)));
            const std::vector<LD> ref = DirectDft(x, NN, sign);
            std::vector<LD> y = x;
            Four1(y.data(), NN, sign);
            LD maxErr = 0, sumSq = 0;
            for (std::size_t i = 0; i < y.size(); ++i) {
                maxErr = std::max(maxErr, std::fabs(y[i] - ref[i]));
                sumSq += ref[i] * ref[i];
            }
            const LD rms = std::sqrt(sumSq / NN);
            EXPECT_LE(double(maxErr / rms), 1e-16) << "NN " << NN << " ISign " << sign;
        }
    }
}

struct PointCase
{
    const char* Name;
    std::vector<LD> Input; // 8 complex points
    int Bin;               // bin expected to hold Expected; every other bin holds 0
    TComplex Expected;
    bool OthersZero;
};

TEST(Four1, KnownTransformsAtNN8)
{
    std::vector<LD> impulse(16, 0), ones(16, 0), exp1(16), cos2(16);
    impulse[0] = 1;
    for (int n = 0; n < 8; ++n) {
        ones[2 * n] = 1;
        exp1[2 * n] = std::cos(-TwoPi * n / 8);
        exp1[2 * n + 1] = std::sin(-TwoPi * n / 8);
        cos2[2 * n] = std::cos(TwoPi * 2 * n / 8 + 0.3L);
        cos2[2 * n + 1] = 0;
    }
    // Impulse: (1, 0) everywhere.
    {
        std::vector<LD> y = impulse;
        Four1(y.data(), 8, 1);
        for (int k = 0; k < 8; ++k) {
            EXPECT_NEAR(double(y[2 * k]), 1, 1e-18) << k;
            EXPECT_NEAR(double(y[2 * k + 1]), 0, 1e-18) << k;
        }
    }
    const PointCase cases[] = {
        {"ones", ones, 0, {8, 0}, true},
        {"exp(-2 pi i n/8)", exp1, 1, {8, 0}, true},
        {"cos(2 pi 2n/8 + 0.3)", cos2, 2, {4 * std::cos(0.3L), -4 * std::sin(0.3L)}, false},
    };
    for (const PointCase& c : cases) {
        std::vector<LD> y = c.Input;
        Four1(y.data(), 8, 1);
        EXPECT_NEAR(double(y[2 * c.Bin]), double(c.Expected.Re), 1e-17) << c.Name;
        EXPECT_NEAR(double(y[2 * c.Bin + 1]), double(c.Expected.Im), 1e-17) << c.Name;
        for (int k = 0; k < 8; ++k)
            if (c.OthersZero && k != c.Bin) {
                EXPECT_NEAR(double(y[2 * k]), 0, 1e-17) << c.Name << " bin " << k;
                EXPECT_NEAR(double(y[2 * k + 1]), 0, 1e-17) << c.Name << " bin " << k;
            }
    }
    // The real cosine: bin 2 holds 4 e^{-0.3i} = (3.8213, -1.1821), bin 6 its conjugate.
    std::vector<LD> y = cos2;
    Four1(y.data(), 8, 1);
    EXPECT_NEAR(double(y[4]), 3.8213, 1e-4);
    EXPECT_NEAR(double(y[5]), -1.1821, 1e-4);
    EXPECT_NEAR(double(y[12]), double(y[4]), 1e-17);
    EXPECT_NEAR(double(y[13]), -double(y[5]), 1e-17);
}

TEST(Four1, InverseThenForward_GivesNNTimesInput)
{
    for (int NN : {2, 16, 1024}) {
        const std::vector<LD> x = RandomPoints(NN, 77);
        std::vector<LD> y = x;
        Four1(y.data(), NN, -1);
        Four1(y.data(), NN, +1);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(double(y[i] / NN), double(x[i]), 1e-16) << "NN " << NN << " i " << i;
    }
}

TEST(Four1, ISignZero_LeavesBufferUnchanged)
{
    std::vector<LD> y = RandomPoints(8, 5);
    const std::vector<LD> before = y;
    Four1(y.data(), 8, 0);
    EXPECT_EQ(y, before);
}

// No point or a single one: the transform of one point is the point itself,
// and nothing at all is read or written for none.
TEST(Four1, ZeroOrOnePoint_LeavesBufferUnchanged)
{
    for (std::int32_t NN : {0, 1})
        for (int sign : {+1, -1}) {
            std::vector<LD> y = RandomPoints(2, 5);
            const std::vector<LD> before = y;
            Four1(y.data(), NN, sign);
            EXPECT_EQ(y, before) << "NN " << NN << " ISign " << sign;
        }
}

// A count that is neither 0 nor a power of two is refused before anything is
// read or written (a transform that went ahead would index past 2*NN floats).
TEST(Four1, BadPointCount_ThrowsAndLeavesBufferUnchanged)
{
    for (std::int32_t NN : {-1, -4, 3, 6, 12, 1000, 4095, 4097, INT32_MIN, INT32_MAX}) {
        std::vector<LD> y = RandomPoints(4097, 5);
        const std::vector<LD> before = y;
        EXPECT_THROW(Four1(y.data(), NN, 1), std::out_of_range) << "NN " << NN;
        EXPECT_EQ(y, before) << "NN " << NN;
    }
}

TEST(Four1, TouchesOnlyTwoNNFloats)
{
    std::vector<LD> y = RandomPoints(64, 9);
    y.resize(2 * 64 + 4, 123);
    Four1(y.data(), 64, 1);
    for (std::size_t i = 128; i < y.size(); ++i)
        EXPECT_EQ(y[i], 123);
}

// --- The transform of a few bins --------------------------------------------------

// Bit for bit: equal values of equal sign (a zero's sign included).
bool SameBits(LD a, LD b)
{
    return a == b && std::signbit(a) == std::signbit(b);
}

std::vector<std::int32_t> MeasuringBins()
{
    std::vector<std::int32_t> bins;
    for (int k = 0; k < 10; ++k)
        bins.push_back(1 << k);
    return bins;
}

// Every block length the program records (2048 frames below 75000 frames per
// second, 4096 up to 150000, 8192 above) is transformed as L/2 points.
TEST(Four1Bins, MeasuringBins_BitIdenticalToFour1_AtEveryBlockLength)
{
    for (const int L : {2048, 4096, 8192}) {
        const int NN = L / 2;
        const TFour1Bins bins(NN, MeasuringBins());
        std::vector<std::vector<LD>> inputs;
        for (unsigned seed = 1; seed <= 4; ++seed)
            inputs.push_back(RandomPoints(NN, seed * 1000 + unsigned(L)));
        // Zeros of both signs: a butterfly on them makes signed zeros that a
        // different order of operations would turn round.
        std::vector<LD> zeros(2 * std::size_t(NN), 0.0L);
        for (std::size_t i = 0; i < zeros.size(); i += 3)
            zeros[i] = -0.0L;
        inputs.push_back(zeros);
        for (std::size_t c = 0; c < inputs.size(); ++c) {
            std::vector<LD> full = inputs[c];
            std::vector<LD> pruned = inputs[c];
            std::vector<LD> apart = inputs[c];
            std::vector<LD> work(2 * std::size_t(NN), 7);
            Four1(full.data(), NN, 1);
            bins.Transform(pruned.data());
            bins.Transform(apart.data(), work.data());
            for (const std::int32_t b : bins.Bins()) {
                EXPECT_TRUE(SameBits(pruned[2 * std::size_t(b)], full[2 * std::size_t(b)]))
                    << "L " << L << " input " << c << " bin " << b << " Re";
                EXPECT_TRUE(SameBits(pruned[2 * std::size_t(b) + 1], full[2 * std::size_t(b) + 1]))
                    << "L " << L << " input " << c << " bin " << b << " Im";
                EXPECT_TRUE(SameBits(apart[2 * std::size_t(b)], full[2 * std::size_t(b)]))
                    << "L " << L << " input " << c << " bin " << b << " Re, worked apart";
                EXPECT_TRUE(SameBits(apart[2 * std::size_t(b) + 1], full[2 * std::size_t(b) + 1]))
                    << "L " << L << " input " << c << " bin " << b << " Im, worked apart";
            }
        }
        EXPECT_LT(bins.ButterflyCount(), std::size_t(NN / 2) * std::size_t(std::log2(NN)) / 2)
            << "L " << L;
    }
}

TEST(Four1Bins, AnyBins_BitIdenticalToFour1)
{
    const struct
    {
        int NN;
        std::vector<std::int32_t> Bins;
    } cases[] = {
        {2, {1}},      {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {64, {0, 63}}, {256, {5, 100, 255}},
        {1024, {3}}, // the first stage needs only half of its butterflies
    };
    for (const auto& c : cases) {
        const TFour1Bins bins(c.NN, c.Bins);
        const std::vector<LD> input = RandomPoints(c.NN, unsigned(c.NN));
        std::vector<LD> full = input;
        std::vector<LD> pruned = input;
        std::vector<LD> apart = input;
        std::vector<LD> work(2 * std::size_t(c.NN), 7);
        Four1(full.data(), c.NN, 1);
        bins.Transform(pruned.data());
        bins.Transform(apart.data(), work.data());
        std::vector<bool> isBin(std::size_t(c.NN), false);
        for (const std::int32_t b : c.Bins) {
            isBin[std::size_t(b)] = true;
            EXPECT_TRUE(SameBits(pruned[2 * std::size_t(b)], full[2 * std::size_t(b)]))
                << "NN " << c.NN << " bin " << b;
            EXPECT_TRUE(SameBits(pruned[2 * std::size_t(b) + 1], full[2 * std::size_t(b) + 1]))
                << "NN " << c.NN << " bin " << b;
            EXPECT_TRUE(SameBits(apart[2 * std::size_t(b)], full[2 * std::size_t(b)]))
                << "NN " << c.NN << " bin " << b << ", worked apart";
            EXPECT_TRUE(SameBits(apart[2 * std::size_t(b) + 1], full[2 * std::size_t(b) + 1]))
                << "NN " << c.NN << " bin " << b << ", worked apart";
        }
        // Worked apart, the other points keep their input.
        for (std::size_t p = 0; p < std::size_t(c.NN); ++p)
            if (!isBin[p]) {
                EXPECT_TRUE(SameBits(apart[2 * p], input[2 * p]))
                    << "NN " << c.NN << " point " << p;
                EXPECT_TRUE(SameBits(apart[2 * p + 1], input[2 * p + 1]))
                    << "NN " << c.NN << " point " << p;
            }
    }
}

TEST(Four1Bins, InvalidPlan_Throws)
{
    EXPECT_THROW(TFour1Bins(12, {1}), std::invalid_argument);
    EXPECT_THROW(TFour1Bins(1, {0}), std::invalid_argument);
    EXPECT_THROW(TFour1Bins(16, {16}), std::invalid_argument);
    EXPECT_THROW(TFour1Bins(16, {-1}), std::invalid_argument);
}

} // namespace
