// Counts the allocations of a test program by replacing the global operator
// new and delete. Counting switches the count on and off; Allocations holds
// the number of allocations made while it was on.
//
// Defines the replacement operators themselves: include this header in ONE
// source file of a program only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloccounter {

inline std::atomic<bool> Counting{false};
inline std::atomic<long> Allocations{0};

inline void* CountedAlloc(std::size_t Size)
{
    if (Counting.load(std::memory_order_relaxed))
        Allocations.fetch_add(1, std::memory_order_relaxed);
    if (Size == 0)
        Size = 1;
    if (void* p = std::malloc(Size))
        return p;
    throw std::bad_alloc();
}

} // namespace alloccounter

void* operator new(std::size_t Size)
{
    return alloccounter::CountedAlloc(Size);
}
void* operator new[](std::size_t Size)
{
    return alloccounter::CountedAlloc(Size);
}
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept
{
    try {
        return alloccounter::CountedAlloc(Size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept
{
    try {
        return alloccounter::CountedAlloc(Size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* P) noexcept
{
    std::free(P);
}
void operator delete[](void* P) noexcept
{
    std::free(P);
}
void operator delete(void* P, std::size_t) noexcept
{
    std::free(P);
}
void operator delete[](void* P, std::size_t) noexcept
{
    std::free(P);
}
