// Copies long double buffers for the transform benchmarks as 64-bit words in
// a plain loop: moving the values through the floating-point unit costs as
// much as a good part of a transform, and the C library's copy is slow on
// some machines, so either would blur the figure of the transform itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void CopyPoints(const long double* Src, long double* Dst, std::size_t Count)
{
    static_assert(sizeof(long double) % sizeof(std::uint64_t) == 0);
    const std::size_t words = Count * (sizeof(long double) / sizeof(std::uint64_t));
    const auto* s = reinterpret_cast<const unsigned char*>(Src);
    auto* d = reinterpret_cast<unsigned char*>(Dst);
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t w;
        std::memcpy(&w, s + i * sizeof w, sizeof w);
        std::memcpy(d + i * sizeof w, &w, sizeof w);
    }
}
