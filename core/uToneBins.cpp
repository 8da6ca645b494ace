/*
 * Evaluates chosen bins of a discrete Fourier transform by direct summation, with the positive
 * exponent sign and no scaling. The constructor tabulates one period of cosine and sine; Transform
 * only reads those tables, spending Length steps per bin, so Length need not be a power of two.
 */
#include "uToneBins.h"

#include "uFour1.h"

#include <cmath>
#include <stdexcept>

TToneBins::TToneBins(std::uint32_t Length, const std::vector<std::uint32_t>& Cycles)
    : FLength(Length), FCycles(Cycles)
{
    if (Length == 0)
        throw std::invalid_argument("TToneBins: the block length must be above 0");
    for (const std::uint32_t c : Cycles)
        if (c >= Length)
            throw std::invalid_argument("TToneBins: a bin at or above the block length");
    // Half the table from the library's functions, the rest mirrored, so
    // that cos(2 pi (L - j) / L) = cos and sin = -sin exactly.
    FCos.assign(Length, 0);
    FSin.assign(Length, 0);
    const long double L = static_cast<long double>(Length);
    for (std::uint32_t j = 0; 2 * j <= Length; ++j) {
        const long double a = TwoPi * static_cast<long double>(j) / L;
        FCos[j] = std::cos(a);
        FSin[j] = std::sin(a);
        if (j != 0) {
            FCos[Length - j] = FCos[j];
            FSin[Length - j] = -FSin[j];
        }
    }
    // The computed sine of pi is not exactly 0, and this middle entry is its own mirror image.
    if (Length % 2 == 0)
        FSin[Length / 2] = 0;
}

void TToneBins::Transform(const long double* Data, TComplex* Out) const
{
    const std::uint32_t L = FLength;
    const long double* const c = FCos.data();
    const long double* const s = FSin.data();
    for (std::size_t b = 0; b < FCycles.size(); ++b) {
        const std::uint32_t step = FCycles[b];
        long double re = 0, im = 0;
        std::uint32_t j = 0; // (step * n) mod L
        for (std::uint32_t n = 0; n < L; ++n) {
            re += Data[n] * c[j];
            im += Data[n] * s[j];
            // Both j and step are below L, so one subtraction replaces a modulo: L 8 and step 3
            // visit 0, 3, 6, 1, 4.
            j += step;
            if (j >= L)
                j -= L;
        }
        Out[b] = TComplex{re, im};
    }
}
