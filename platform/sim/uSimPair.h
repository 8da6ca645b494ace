#pragma once

// Two doubles in one register, loaded and stored without any alignment
// asked of the memory; on x86 also four doubles in one 256-bit register, for
// code compiled for AVX and run only where the processor has it.

#include <cstring>

namespace vornik::platform::sim {

using TPair = double __attribute__((vector_size(16)));

inline TPair Load(const void* p)
{
    TPair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(void* p, TPair v)
{
    std::memcpy(p, &v, sizeof v);
}

// The registers the card's transforms and products run on: pairs (SSE2, on
// every x86-64) or quads (AVX). Both do the same operations on every value,
// so they give the same results bit for bit.
enum class TVectorPath { Pairs, Quads };

// Quads where the processor and the system run AVX, else pairs.
TVectorPath FastestVectorPath();

#if defined(__x86_64__) || defined(__i386__)
#define VORNIK_SIM_QUADS 1
// Compiled for AVX without FMA, so that no product and sum is contracted
// into one rounding.
#define VORNIK_SIM_AVX __attribute__((target("avx")))

using TQuad = double __attribute__((vector_size(32)));

VORNIK_SIM_AVX inline TQuad LoadQuad(const void* p)
{
    TQuad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VORNIK_SIM_AVX inline void StoreQuad(void* p, TQuad v)
{
    std::memcpy(p, &v, sizeof v);
}
#endif

} // namespace vornik::platform::sim
