// Fixed-width integer types with the names the sound-card services use, and
// the PCM wave format record shared by the core and the device layer.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using CHAR = char;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

inline constexpr WORD WAVE_FORMAT_PCM = 1;

#pragma pack(push, 1)
// PCM sample format of a wave stream: 18 bytes, packed, fields in this order.
struct WAVEFORMATEX
{
    WORD wFormatTag;       // 1: PCM
    WORD nChannels;        // channels per frame
    DWORD nSamplesPerSec;  // frames per second
    DWORD nAvgBytesPerSec; // derived: nSamplesPerSec * nBlockAlign
    WORD nBlockAlign;      // derived: bytes per frame
    WORD wBitsPerSample;   // 8 or 16
    WORD cbSize;           // extra bytes after the record: 0
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX must be packed to 18 bytes");
using LPWAVEFORMATEX = WAVEFORMATEX*;
