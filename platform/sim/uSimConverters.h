// The simulated card's converters: the output converter reading queued
// frames into the generator node, and the input converter recording the
// analog inputs with its faults (offset, gain, noise, quantisation,
// clipping). Plain functions on the caller's data; the card holds its lock.
#pragma once

#include "mmsystem.h"
#include "uSimNoise.h"

#include <cstdint>

namespace vornik::platform::sim {

inline constexpr WORD WaveFormatIeeeFloat = 3;

// Count frames of format F at P into Line, the generator node: both outputs
// joined there, each through its playback gain G (a mono frame drives both).
void JoinOutputFrames(const WAVEFORMATEX& F, const double G[2], const char* P, std::uint64_t Count,
                      double* Line);

// What the input converter does to the analog values.
struct TInputConverter
{
    double Gain[2] = {1, 1}, Offset[2] = {}, Recording[2] = {1, 1};
    double Sigma = 0; // rms noise; 0: none
    bool Clip = false;
    double ClipLevel = 1;
    bool Quantise = false; // float formats: to 24 bits
};

// Count frames of both analog inputs (A[0], A[1]) into P as the converter
// records them in format F (1 or 2 channels of 8 or 16 bits, or float);
// the noise is drawn channel by channel, frame by frame.
void RecordFrames(const TInputConverter& C, TGaussNoise& Noise, const WAVEFORMATEX& F,
                  const double* const A[2], unsigned Count, char* P);

} // namespace vornik::platform::sim
