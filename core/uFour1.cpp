#include "uFour1.h"

#include <cmath>
#include <utility>

void Four1(long double* Data, std::int32_t NN, std::int32_t ISign)
{
    if (NN < 2 || ISign == 0)
        return;
    // The points are numbered from 0 here: Data[2p] is Re and Data[2p+1] Im of
    // point p (one-based e[2p+1], e[2p+2]).
    long double* const e = Data;
    const std::int64_t n = 2 * std::int64_t(NN);

    // Bit-reversal permutation.
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < n; i += 2) {
        if (j > i) {
            std::swap(e[j], e[i]);
            std::swap(e[j + 1], e[i + 1]);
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
                const std::int64_t k = i + mmax;
                const long double tr = wr * e[k] - wi * e[k + 1];
                const long double ti = wr * e[k + 1] + wi * e[k];
                e[k] = e[i] - tr;
                e[k + 1] = e[i + 1] - ti;
                e[i] = e[i] + tr;
                e[i + 1] = e[i + 1] + ti;
            }
            const long double wtemp = wr;
            wr = wr * wpr - wi * wpi + wr;
            wi = wi * wpr + wtemp * wpi + wi;
        }
        mmax = istep;
    }
}
