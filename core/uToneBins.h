// The spectrum of a real block at a few whole-cycle bins, for blocks of any
// length (the standard tone set's 4410, 4800, 9600 or 10000 frames):
//   X_c = sum_{n=0}^{L-1} x_n exp(+2 pi i c n / L)
// with the positive exponent of Four1(.., +1), so a cosine of c cycles per
// block and phase phi gives (L/2) e^{-i phi} at bin c: the same conjugated
// phasor convention as the octave set's transform, which the estimate undoes.
//
// A direct sum per bin over one table of cos and sin of 2 pi j / L (made once
// by the constructor, which allocates); each bin costs two multiply-adds per
// sample. Transform allocates nothing and keeps no state, so one object may
// serve several threads.
#pragma once

#include "uComplex.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class TToneBins
{
public:
    // Length above 0; every cycle count below Length. Throws
    // std::invalid_argument otherwise.
    TToneBins(std::uint32_t Length, const std::vector<std::uint32_t>& Cycles);

    // Out[b] := X of bin Cycles[b], from the Length samples at Data (left
    // unchanged). Out has room for BinCount() values.
    void Transform(const long double* Data, TComplex* Out) const;

    std::uint32_t Length() const { return FLength; }
    std::size_t BinCount() const { return FCycles.size(); }
    const std::vector<std::uint32_t>& Cycles() const { return FCycles; }

private:
    std::uint32_t FLength;
    std::vector<std::uint32_t> FCycles;
    std::vector<long double> FCos, FSin; // cos, sin of 2 pi j / L, j < L
};
