#pragma once

// Two doubles in one register, loaded and stored without any alignment
// asked of the memory.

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

} // namespace vornik::platform::sim
