// In-place radix-2 fast Fourier transform on long double.
#pragma once

#include <cstdint>

// 2*pi rounded to long double.
inline constexpr long double TwoPi = 6.283185307179586476925286766559L;

// Replaces the NN complex points at Data (interleaved: Re 0, Im 0, Re 1, ...;
// 2*NN floats, provided by the caller) by
//   X_k = sum_n x_n * exp(ISign * 2*pi*i * n*k / NN),  k = 0 .. NN-1,
// without normalisation. NN must be a power of two of at least 2: any other NN
// throws std::out_of_range before the buffer is touched. ISign is +1 or -1 (0 is
// refused: the buffer is left unchanged). Bit-reversal permutation, then butterfly stages whose twiddle
// factors come from a trigonometric recurrence (two sine calls per stage).
// No allocation, no state; safe to call from any thread on distinct buffers.
void Four1(long double* Data, std::int32_t NN, std::int32_t ISign);
