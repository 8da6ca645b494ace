#include "uFour1.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

void Four1(long double* Data, std::int32_t NN, std::int32_t ISign)
{
    // Any other NN would make the bit-reversal index run past the 2*NN floats.
    if (NN < 2 || (NN & (NN - 1)) != 0)
        throw std::out_of_range("Four1: the number of points (" + std::to_string(NN) +
                                ") must be a power of two of at least 2");
    if (ISign == 0)
        return;
    // The points are numbered from 0 here: Data[2p] is Re and Data[2p+1] Im of
    // point p (one-based e[2p+1], e[2p+2]).
    long double* const e = Data;
    const std::int64_t n = 2 * std::int64_t(NN);

    // Bit-reversal permutation.
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < n; i += 2) {
        if (j > i) {
            // Swap the two points as raw bytes: moving 80-bit values through
            // the floating-point unit costs several times more, and a swap
            // needs no arithmetic.
            unsigned char t[2 * sizeof(long double)];
            std::memcpy(t, e + j, sizeof t);
            std::memcpy(e + j, e + i, sizeof t);
            std::memcpy(e + i, t, sizeof t);
        }
        std::int64_t m = n / 2;
        while (m >= 2 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }

    // Butterfly stages.
    std::int64_t mmax = 2;
    while (n > mmax) {
        const std::int64_t istep = 2 * mmax;
        const long double theta = TwoPi / static_cast<long double>(ISign * std::int32_t(mmax));
        const long double s = std::sin(theta / 2);
        const long double wpr = -2 * s * s;
        const long double wpi = std::sin(theta);
        long double wr = 1;
        long double wi = 0;
        for (std::int64_t m = 0; m < mmax; m += 2) {
            for (std::int64_t i = m; i < n; i += istep) {
                // Each value is loaded once: loads and stores of 80-bit
                // values dominate the time.
                const std::int64_t k = i + mmax;
                const long double xr = e[k], xi = e[k + 1];
                const long double ar = e[i], ai = e[i + 1];
                const long double tr = wr * xr - wi * xi;
                const long double ti = wr * xi + wi * xr;
                e[k] = ar - tr;
                e[k + 1] = ai - ti;
                e[i] = ar + tr;
                e[i + 1] = ai + ti;
            }
            const long double wtemp = wr;
            wr = wr * wpr - wi * wpi + wr;
            wi = wi * wpr + wtemp * wpi + wi;
        }
        mmax = istep;
    }
}
