// Helpers of the ALSA backend tests: a notification recorder standing in
// for the services layer, a message pump, test signals and buffer sets.
#pragma once

#include "mmsystem.h"
#include "uSoundBackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Collects the notifications of a stream or mixer from any thread.
class TRecorder
{
public:
    vornik::platform::TNotify Notify()
    {
        return [this](UINT Msg, LPARAM Param) {
            std::lock_guard Guard(FLock);
            FEvents.emplace_back(Msg, Param);
            FChanged.notify_all();
        };
    }
    // Waits until Count notifications Msg have come; false after Seconds.
    bool WaitCount(UINT Msg, std::size_t Count, double Seconds = 10.0)
    {
        std::unique_lock Guard(FLock);
        return FChanged.wait_for(Guard, std::chrono::duration<double>(Seconds),
                                 [&] { return CountLocked(Msg) >= Count; });
    }
    // Waits until a notification Msg with lParam Param has come.
    bool WaitFor(UINT Msg, LPARAM Param, double Seconds = 10.0)
    {
        std::unique_lock Guard(FLock);
        return FChanged.wait_for(Guard, std::chrono::duration<double>(Seconds), [&] {
            for (auto& E : FEvents)
                if (E.first == Msg && E.second == Param)
                    return true;
            return false;
        });
    }
    std::size_t Count(UINT Msg)
    {
        std::lock_guard Guard(FLock);
        return CountLocked(Msg);
    }
    // The lParams of every notification Msg, in order.
    std::vector<LPARAM> Params(UINT Msg)
    {
        std::lock_guard Guard(FLock);
        std::vector<LPARAM> Out;
        for (auto& E : FEvents)
            if (E.first == Msg)
                Out.push_back(E.second);
        return Out;
    }
    void Clear()
    {
        std::lock_guard Guard(FLock);
        FEvents.clear();
    }

private:
    std::size_t CountLocked(UINT Msg) const
    {
        std::size_t N = 0;
        for (auto& E : FEvents)
            N += E.first == Msg;
        return N;
    }
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::pair<UINT, LPARAM>> FEvents;
};

// Handles device messages until Done() holds; false after Seconds.
inline bool PumpUntil(const std::function<bool()>& Done, double Seconds = 20.0)
{
    QElapsedTimer Timer;
    Timer.start();
    while (!Done()) {
        if (Timer.elapsed() > Seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline WAVEFORMATEX PcmFormat(WORD Channels, DWORD Rate, WORD Bits)
{
    const WORD Align = static_cast<WORD>(Channels * Bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, Channels, Rate, Rate * Align, Align, Bits, 0};
}

// Buffers with their headers, in place for the set's life.
class TBufferSet
{
public:
    TBufferSet(std::size_t Count, std::size_t Bytes) : FData(Count), FHeaders(Count)
    {
        for (std::size_t i = 0; i < Count; ++i) {
            FData[i].assign(Bytes, 0);
            FHeaders[i] = WAVEHDR{};
            FHeaders[i].lpData = FData[i].data();
            FHeaders[i].dwBufferLength = static_cast<DWORD>(Bytes);
            FHeaders[i].dwUser = i;
        }
    }
    WAVEHDR& operator[](std::size_t i) { return FHeaders[i]; }
    std::size_t Size() const { return FHeaders.size(); }
    const std::int16_t* Samples(std::size_t i) const
    {
        return reinterpret_cast<const std::int16_t*>(FData[i].data());
    }
    std::int16_t* Samples(std::size_t i)
    {
        return reinterpret_cast<std::int16_t*>(FData[i].data());
    }
    LPARAM Param(std::size_t i) { return reinterpret_cast<LPARAM>(&FHeaders[i]); }

private:
    std::vector<std::vector<char>> FData;
    std::vector<WAVEHDR> FHeaders;
};

// Stereo 16-bit noise with a period of Frames frames, both channels
// different, peaks below Peak.
inline std::vector<std::int16_t> NoisePeriod(std::size_t Frames, int Peak = 20000)
{
    std::vector<std::int16_t> S(Frames * 2);
    std::uint32_t X = 12345;
    for (auto& V : S) {
        X = X * 1664525u + 1013904223u;
        V = static_cast<std::int16_t>(static_cast<int>((X >> 16) % (2u * Peak + 1)) - Peak);
    }
    return S;
}
