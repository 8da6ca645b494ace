#include "uWaveIn.h"

#include "uSoundServices.h"

#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

// The stream's own message: the device was given up; report the close.
constexpr UINT MsgGivenUp = 0x8000 + MM_WIM_CLOSE;

constexpr long double OverloadLevel = 0.99L;
constexpr long double LowLevel = 0.45L;

// Buffers that a device never gave back. The device may still hold their
// addresses, so they stay in place until the program ends.
struct TAbandonedSet
{
    std::vector<WAVEHDR> Headers;
    std::vector<std::unique_ptr<char[]>> Memory;
    std::unique_ptr<WAVEHDR> FalseBuffer;
    std::unique_ptr<char[]> FalseMemory;
};

std::vector<TAbandonedSet>& AbandonedSets()
{
    static auto* sets = new std::vector<TAbandonedSet>;
    return *sets;
}

// Milliseconds as seconds for a log line: "2 s", "0.25 s".
std::string FormatSeconds(std::uint64_t Ms)
{
    char Text[32];
    const auto End = std::to_chars(Text, Text + sizeof Text, static_cast<double>(Ms) / 1000).ptr;
    return std::string(Text, End) + " s";
}

std::string ErrorText(MMRESULT Code)
{
    char text[MAXERRORLENGTH] = {};
    waveInGetErrorTextA(Code, text, MAXERRORLENGTH);
    return std::string(text, strnlen(text, MAXERRORLENGTH));
}

} // namespace

TWaveIn::TWaveIn(QObject* AOwner, bool& Success, TLogEvent AOnLog)
    : TMessageTarget(nullptr), OnLog(std::move(AOnLog)), FOwner(AOwner),
      FFalseBuffer(std::make_unique<WAVEHDR>()), FWatchdog(std::make_unique<QTimer>())
{
    Success = false;
    SetHandler(
        [this](UINT Msg, WPARAM wParam, LPARAM lParam) { HandleMessage(Msg, wParam, lParam); });
    QObject::connect(FWatchdog.get(), &QTimer::timeout, [this] { CheckWatch(); });

    FQueuedCount = 0;
    FHeaders.clear();
    FPosition.wType = TIME_SAMPLES;
    FActive = false;
    FResetting = false;
    FRestartPending = false;
    FBufferCount = 2;
    FBufferLength = 1024;
    InitWaveFormat(FFormat);
    UpdateWaveFormat(FFormat);
    FDeviceId =
        FirstUsableDevice(GetDeviceCount(), [this](int Device) { return IsDeviceUsable(Device); });
    if (FDeviceId == -1) {
        Log("WaveIn devices not found.", false);
        return;
    }
    if (QueryFormat()) {
        ProbeFormat();
        Success = true;
        return;
    }
    std::string name;
    GetDeviceName(FDeviceId, name);
    Log("WaveIn \"" + name + "\": Invalid wave format: " + std::to_string(FCaps.dwFormats), false);
}

TWaveIn::~TWaveIn()
{
    try {
        // OnClosed may open the device again (a calibration step); stop until
        // nothing records any more.
        while (FActive) {
            Close();
            WaitForClose();
        }
    } catch (...) {
        // A destructor must not throw; the release below still runs.
    }
    FWatchdog->stop();
    SetHandler({});
    if (FWaveHandle != nullptr) {
        ReleaseBuffers(false);
        waveInClose(FWaveHandle);
    }
    EndLossRun();
    if (FLostTotal > 0)
        Log("Input lost " + std::to_string(FLostTotal) + " frames in " + std::to_string(FLostRuns) +
                (FLostRuns == 1 ? " run" : " runs") + " in all.",
            true);
}

void TWaveIn::CheckLoss()
{
    if (FDeviceId < 0)
        return;
    const std::uint64_t Now = vornik::platform::WaveInFramesLost(static_cast<UINT>(FDeviceId));
    if (Now > FLostSeen) {
        FLostRun += Now - FLostSeen;
    } else {
        EndLossRun();
    }
    FLostSeen = Now;
}

void TWaveIn::EndLossRun()
{
    if (FLostRun == 0)
        return;
    const DWORD Rate = FFormat.nSamplesPerSec > 0 ? FFormat.nSamplesPerSec : 1;
    Log("Input lost " + std::to_string(FLostRun) + " frames (" +
            std::to_string(FLostRun * 1000 / Rate) +
            " ms): the device or the machine did not keep up.",
        true);
    FLostTotal += FLostRun;
    ++FLostRuns;
    FLostRun = 0;
}

// ---------------------------------------------------------------------------
// Devices and format

int TWaveIn::GetDeviceCount()
{
    return static_cast<int>(waveInGetNumDevs());
}

void TWaveIn::GetDeviceName(int Device, std::string& Name)
{
    FCaps = WAVEINCAPSA{};
    if (Device >= 0)
        waveInGetDevCapsA(static_cast<UINT_PTR>(Device), &FCaps, sizeof(FCaps));
    Name.assign(FCaps.szPname, strnlen(FCaps.szPname, MAXPNAMELEN));
}

void TWaveIn::SetDevice(int Device)
{
    if (FActive || Device < 0 || !IsDeviceUsable(Device))
        return;
    FDeviceId = Device;
    ProbeFormat();
}

bool TWaveIn::IsDeviceUsable(int Device)
{
    if (Device < 0)
        throw std::out_of_range("TWaveIn: negative device number");
    FCaps = WAVEINCAPSA{};
    const MMRESULT r = waveInGetDevCapsA(static_cast<UINT_PTR>(Device), &FCaps, sizeof(FCaps));
    return r == MMSYSERR_NOERROR && FCaps.dwFormats != 0;
}

bool TWaveIn::QueryFormat()
{
    UpdateWaveFormat(FFormat);
    if (!WaveFormatInRange(FFormat) || FDeviceId < 0)
        return false;
    HWAVEIN unused = nullptr;
    return waveInOpen(&unused, static_cast<UINT>(FDeviceId), &FFormat, CallbackArg(), 0,
                      CALLBACK_WINDOW | WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
}

void TWaveIn::ProbeFormat()
{
    if (FActive || FDeviceId < 0 || !IsDeviceUsable(FDeviceId))
        return;
    ProbeRichestFormat(
        FFormat, [this] { return QueryFormat(); }, "TWaveIn");
}

void TWaveIn::SetSampleRate(DWORD Rate)
{
    if (FActive || FDeviceId < 0 || !IsDeviceUsable(FDeviceId))
        return;
    const DWORD previous = FFormat.nSamplesPerSec;
    FFormat.nSamplesPerSec = Rate;
    if (!QueryFormat()) {
        FFormat.nSamplesPerSec = previous;
        UpdateWaveFormat(FFormat);
    }
}

void TWaveIn::SetBufferLength(DWORD Frames)
{
    if (FActive)
        return;
    FBufferLength = Frames;
}

// ---------------------------------------------------------------------------
// Recording

void TWaveIn::Open()
{
    if (FDeviceId < 0 || FActive)
        return;
    UpdateWaveFormat(FFormat);
    FOperation = "Open: waveInOpen";
    Log("Open Input: Channels: " + std::to_string(FFormat.nChannels) +
            ", Sampling: " + std::to_string(FFormat.nSamplesPerSec) + ", Bits: " +
            std::to_string(FFormat.wBitsPerSample) + ", Count: " + std::to_string(FBufferLength),
        true);

    // Sizes first, so that a length the buffers cannot have opens nothing.
    const DWORD rate = FFormat.nSamplesPerSec;
    const DWORD falseLength = rate / 10 + 100;
    const std::uint64_t falseBytes = std::uint64_t(FFormat.nBlockAlign) * falseLength;
    const std::uint64_t blockBytes = std::uint64_t(FFormat.nBlockAlign) * FBufferLength;
    const long double count =
        FBufferLength == 0 ? 0.0L
                           : std::nearbyint(static_cast<long double>(rate) * 0.5L / FBufferLength);
    if (FBufferLength == 0 || FFormat.nBlockAlign == 0 || count > 1e6L ||
        blockBytes > std::numeric_limits<DWORD>::max() ||
        falseBytes > std::numeric_limits<DWORD>::max()) {
        Log("TWaveIn.Open: Invalid buffer length: " + std::to_string(FBufferLength), false);
        return;
    }

    HWAVEIN handle = nullptr;
    CheckResult(waveInOpen(&handle, static_cast<UINT>(FDeviceId), &FFormat, CallbackArg(), 0,
                           CALLBACK_WINDOW));
    if (FLastError != MMSYSERR_NOERROR)
        return;
    FWaveHandle = handle;
    // The device counts its losses from the open on.
    FLostSeen = vornik::platform::WaveInFramesLost(static_cast<UINT>(FDeviceId));
    FQueuedCount = 0;
    FFalseQueued = false;
    FResetting = false;
    FRestartPending = false;
    FClosing = false;

    FFalseBufferLength = falseLength;
    FFalseMemory.reset(new (std::nothrow) char[falseBytes]());
    *FFalseBuffer = WAVEHDR{};
    FFalseBuffer->lpData = FFalseMemory.get();
    FFalseBuffer->dwBufferLength = static_cast<DWORD>(falseBytes);
    FOperation = "Open: waveInPrepareHeader: False Buffer";
    CheckResult(FFalseMemory ? waveInPrepareHeader(FWaveHandle, FFalseBuffer.get(), sizeof(WAVEHDR))
                             : MMSYSERR_NOMEM);
    if (FLastError != MMSYSERR_NOERROR) {
        TidyFailedOpen();
        return;
    }

    FPositionLimit = 0xFFFFFFFFu - 1u - rate / 256u;
    FBufferCount = static_cast<int>(count) + 2;
    FHeaders.assign(static_cast<std::size_t>(FBufferCount), WAVEHDR{});
    FMemory.clear();
    FMemory.resize(FHeaders.size());

    FOperation = "Open: waveInPrepareHeader: Buffers";
    for (std::size_t i = 0; i < FHeaders.size(); ++i) {
        FMemory[i].reset(new (std::nothrow) char[blockBytes]());
        WAVEHDR& h = FHeaders[i];
        h.lpData = FMemory[i].get();
        h.dwBufferLength = static_cast<DWORD>(blockBytes);
        CheckResult(FMemory[i] ? waveInPrepareHeader(FWaveHandle, &h, sizeof(WAVEHDR))
                               : MMSYSERR_NOMEM);
        if (FLastError != MMSYSERR_NOERROR) {
            TidyFailedOpen();
            return;
        }
    }

    FData.assign(FFormat.nChannels, TDataVector(FBufferLength, 0.0L));
    FPeaks.assign(FFormat.nChannels, 0.0L);
    FCorrections.assign(FFormat.nChannels, TSampleCorrection{});
    FActive = (FLastError == MMSYSERR_NOERROR);
    // The device announces the open with MM_WIM_OPEN; recording starts there.
    if (FActive) {
        FOpening = true;
        BeginWatch();
    }
}

void TWaveIn::TidyFailedOpen()
{
    // The device is open but cannot record: give back what was prepared and
    // close it. Its open and close reports then end the run as usual, with
    // "Close Input" and OnClosed.
    const MMRESULT failure = FLastError;
    FActive = true;
    if (!ReleaseBuffers(false)) {
        GiveUp("TWaveIn.Open: The device did not close.");
        FLastError = failure;
        return;
    }
    const MMRESULT r = waveInClose(FWaveHandle);
    if (r != MMSYSERR_NOERROR) {
        GiveUp("TWaveIn.Open: waveInClose: " + ErrorText(r));
        FLastError = failure;
        return;
    }
    FClosing = true;
    BeginWatch();
    FLastError = failure;
}

bool TWaveIn::AddBuffers()
{
    FOperation = "Add buffers: waveInAddBuffer";
    FSilenceWatched = false; // the device's position starts again
    CheckResult(waveInAddBuffer(FWaveHandle, FFalseBuffer.get(), sizeof(WAVEHDR)));
    if (FLastError != MMSYSERR_NOERROR)
        return false;
    FFalseQueued = true;
    FPositionLimit += FFalseBufferLength; // counts modulo 2^32, like the device
    for (WAVEHDR& h : FHeaders) {
        CheckResult(waveInAddBuffer(FWaveHandle, &h, sizeof(WAVEHDR)));
        if (FLastError != MMSYSERR_NOERROR)
            return false;
        FPositionLimit += FBufferLength;
        ++FQueuedCount;
    }
    return true;
}

bool TWaveIn::Start()
{
    const bool added = AddBuffers();
    FOperation = "Start: waveInStart";
    CheckResult(waveInStart(FWaveHandle));
    return added && FLastError == MMSYSERR_NOERROR;
}

void TWaveIn::Close()
{
    if (FResetting || FClosing || FGivingUp)
        return; // a stop is already under way
    if (FQueuedCount > 0 || FFalseQueued) {
        FResetting = true;
        FOperation = "Close: waveInReset";
        CheckResult(waveInReset(FWaveHandle));
        if (FLastError != MMSYSERR_NOERROR)
            GiveUp("TWaveIn.Close: The device did not close.");
        else
            BeginWatch();
        return;
    }
    if (!FActive)
        return;

    FOperation = "Close: waveInUnPrepareHeader";
    if (!ReleaseBuffers(true)) {
        GiveUp("TWaveIn.Close: The device did not close.");
        return;
    }
    FOperation = "Close: waveInClose";
    CheckResult(waveInClose(FWaveHandle));
    if (FLastError != MMSYSERR_NOERROR) {
        GiveUp("TWaveIn.Close: The device did not close.");
        return;
    }
    FClosing = true;
    BeginWatch();
}

void TWaveIn::InvalidateInput(QObject* /*Sender*/)
{
    if (FQueuedCount == 0)
        return;
    FRestartPending = true;
    FOperation = "InvalidateInput: waveInReset";
    CheckResult(waveInReset(FWaveHandle));
    if (FLastError != MMSYSERR_NOERROR)
        GiveUp("TWaveIn.InvalidateInput: The device did not close.");
    else
        BeginWatch();
}

void TWaveIn::CheckResult(MMRESULT Code)
{
    FLastError = Code;
    if (Code != MMSYSERR_NOERROR)
        Log("TWaveIn." + FOperation + ": " + ErrorText(Code), false);
}

bool TWaveIn::PositionPassed(DWORD P, DWORD L)
{
    constexpr std::int64_t Half = 0x7FFFFFFF; // 2^31 - 1
    std::int64_t p = P;
    std::int64_t l = L;
    const std::int64_t d = p - l;
    if (d > Half || d < -Half) {
        p = (p + Half) % 0x100000000LL;
        l = (l + Half) % 0x100000000LL;
    }
    return p > l;
}

// ---------------------------------------------------------------------------
// Message handlers

void TWaveIn::HandleMessage(UINT Msg, WPARAM wParam, LPARAM lParam)
{
    try {
        switch (Msg) {
        case MM_WIM_OPEN:
            WimOpen(reinterpret_cast<HWAVEIN>(wParam));
            break;
        case MM_WIM_DATA:
            WimData(reinterpret_cast<HWAVEIN>(wParam), reinterpret_cast<WAVEHDR*>(lParam));
            break;
        case MM_WIM_CLOSE:
            WimClose(reinterpret_cast<HWAVEIN>(wParam));
            break;
        case MsgGivenUp:
            if (FGivingUp) {
                FGivingUp = false;
                FActive = false;
                if (OnClosed)
                    OnClosed(this);
            }
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        Log(std::string("TWaveIn: ") + e.what(), false);
    } catch (...) {
        Log("TWaveIn: unknown error", false);
    }
}

void TWaveIn::WimOpen(HWAVEIN Device)
{
    if (Device == nullptr || Device != FWaveHandle || FClosing || FGivingUp)
        return;
    FOpening = false;
    if (OnOpened)
        OnOpened(this);
    if (!FActive || FResetting || FClosing || FGivingUp || Device != FWaveHandle)
        return; // stopped from inside OnOpened
    if (!Start())
        Close(); // cannot record: end the run in order
    else
        BeginWatch();
}

void TWaveIn::WimData(HWAVEIN Device, WAVEHDR* Header)
{
    if (Device == nullptr || Device != FWaveHandle || !OwnsHeader(Header))
        return; // a device this stream has already given up
    FLastProgress = std::chrono::steady_clock::now();
    ++FBuffersHome;
    CheckLoss();

    if (Header == FFalseBuffer.get()) {
        FFalseQueued = false;
        if (!(FRestartPending || FResetting) || FQueuedCount > 0)
            return; // its data is thrown away
    } else {
        if (FQueuedCount > 0)
            --FQueuedCount;
    }

    if (FRestartPending || FResetting) {
        if (FQueuedCount > 0 || FFalseQueued)
            return;
        if (FRestartPending) {
            FRestartPending = false;
            if (!Start() && !FResetting) {
                Close(); // the device refuses to record again: stop in order
                return;
            }
        }
        if (FResetting) {
            FResetting = false;
            Close();
        }
        return;
    }

    if (!OnProcess) {
        Close();
        return;
    }

    // Convert every frame of the block into Data, in place, with the reader
    // of the format's sample size, and take each channel's peak on the way;
    // with a correction, the peaks now and the values corrected once the
    // block is kept.
    const bool corrected = bool(OnCorrection);
    if (corrected)
        BlockPeaks(Header->lpData, FBufferLength, FFormat.wBitsPerSample, FData.size(),
                   FPeaks.data());
    else
        ReadBlock(Header->lpData, FBufferLength, FFormat.wBitsPerSample, FData, FPeaks.data());

    std::int32_t r = 0;
    try {
        for (std::size_t ch = 0; ch < FData.size(); ++ch) {
            const long double peak = FPeaks[ch];
            if (peak > OverloadLevel && OnOverload)
                r = OnOverload(static_cast<std::int32_t>(ch));
            if (peak < LowLevel && OnLowLevel)
                r = OnLowLevel(static_cast<std::int32_t>(ch));
        }
        if (r != 0) {
            r = 0; // a level changed: the block is dropped
        } else {
            // (A level callback may have set or cleared the correction.)
            if (OnCorrection) {
                OnCorrection(FCorrections.data(), FCorrections.size());
                ReadBlockCorrected(Header->lpData, FBufferLength, FFormat.wBitsPerSample, FData,
                                   FCorrections.data());
            } else if (corrected) {
                ReadBlock(Header->lpData, FBufferLength, FFormat.wBitsPerSample, FData,
                          FPeaks.data());
            }
            r = OnProcess(FData);
        }
    } catch (const std::exception& e) {
        Log(std::string("TWaveIn.Process: ") + e.what(), false);
        r = 1;
    }
    if (Device != FWaveHandle)
        return; // the device was given up inside a callback

    if (r != 0) {
        if (FQueuedCount == 0 && !FFalseQueued) {
            Close();
        } else if (!FResetting && !FClosing) {
            FResetting = true;
            if (waveInReset(FWaveHandle) != MMSYSERR_NOERROR)
                GiveUp("TWaveIn.Close: The device did not close.");
            else
                BeginWatch();
        }
        return;
    }

    // A stop or a restart asked for inside the callbacks keeps the buffer back.
    if (FResetting || FClosing || FGivingUp)
        return;
    if (FQueuedCount == 0) {
        // The device has run dry: hand it everything again, FalseBuffer first.
        if (!AddBuffers())
            Close();
        return;
    }
    if (FRestartPending)
        return;

    waveInGetPosition(FWaveHandle, &FPosition, sizeof(MMTIME));
    if (PositionPassed(FPosition.u.sample, FPositionLimit)) {
        // Too little buffer space is left ahead of the device for a gap to be
        // ruled out: let the queue drain and start again.
        FRestartPending = true;
        BeginWatch();
        return;
    }
    if (waveInAddBuffer(FWaveHandle, Header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR) {
        ++FQueuedCount;
        FPositionLimit += FBufferLength;
    }
}

void TWaveIn::WimClose(HWAVEIN Device)
{
    if (Device == nullptr || Device != FWaveHandle)
        return;
    FWatchdog->stop();
    FActive = false;
    FOpening = false;
    FClosing = false;
    FResetting = false;
    FRestartPending = false;
    FWaveHandle = nullptr;
    CheckLoss();
    EndLossRun();
    Log("Close Input", true);
    if (OnClosed)
        OnClosed(this);
}

// ---------------------------------------------------------------------------
// Releasing, giving up and waiting

bool TWaveIn::ReleaseBuffers(bool Report)
{
    bool all = true;
    const auto release = [&](WAVEHDR& h, std::unique_ptr<char[]>& memory) {
        if (!h.lpData)
            return;
        if (h.dwFlags & (WHDR_PREPARED | WHDR_INQUEUE)) {
            const MMRESULT r = FWaveHandle == nullptr
                                   ? MMSYSERR_INVALHANDLE
                                   : waveInUnprepareHeader(FWaveHandle, &h, sizeof(WAVEHDR));
            if (r != MMSYSERR_NOERROR) {
                if (all && Report)
                    CheckResult(r);
                all = false;
                return; // still the device's: keep it in place
            }
        }
        memory.reset();
        h.lpData = nullptr;
    };
    for (std::size_t i = 0; i < FHeaders.size(); ++i)
        release(FHeaders[i], FMemory[i]);
    release(*FFalseBuffer, FFalseMemory);
    if (!all) {
        AbandonedSets().push_back(TAbandonedSet{std::move(FHeaders), std::move(FMemory),
                                                std::move(FFalseBuffer), std::move(FFalseMemory)});
        FHeaders.clear();
        FMemory.clear();
        FFalseBuffer = std::make_unique<WAVEHDR>();
    }
    return all;
}

void TWaveIn::GiveUp(const std::string& Line)
{
    if (!Line.empty())
        Log(Line, false);
    FWatchdog->stop();
    FOpening = false;
    ReleaseBuffers(false);
    if (FWaveHandle != nullptr)
        waveInClose(FWaveHandle); // its answer, if any, is no longer looked at
    FWaveHandle = nullptr;
    FQueuedCount = 0;
    FFalseQueued = false;
    FResetting = false;
    FRestartPending = false;
    FClosing = false;
    // Active until the close is reported, so that the report keeps its place
    // after whatever is already queued.
    FActive = true;
    FGivingUp = true;
    if (!PostMessage(Handle(), MsgGivenUp, 0, 0)) {
        FGivingUp = false;
        FActive = false;
    }
}

void TWaveIn::BeginWatch()
{
    FLastProgress = std::chrono::steady_clock::now();
    if (!FWatchdog->isActive()) {
        // At most once a second, as often as the display: a measurement wakes
        // the program for little else than its blocks.
        const auto tick =
            std::clamp<std::chrono::milliseconds::rep>(FCloseWaitBound.count() / 2, 1, 1000);
        FWatchdog->start(static_cast<int>(tick));
    }
}

void TWaveIn::CheckWatch()
{
    if (!FActive || FGivingUp || FWaveHandle == nullptr) {
        FWatchdog->stop();
        return;
    }
    if (FOpening && !Waiting()) {
        // The device has not reported the open.
        if (std::chrono::steady_clock::now() - FLastProgress >= FCloseWaitBound)
            GiveUp("TWaveIn.Open: The device did not answer.");
        return;
    }
    if (!Waiting()) {
        // Recording: a device that has gone away answers no call any more.
        MMTIME position{};
        position.wType = TIME_SAMPLES;
        const MMRESULT r = waveInGetPosition(FWaveHandle, &position, sizeof(MMTIME));
        if (r != MMSYSERR_NOERROR) {
            FOperation = "Record: waveInGetPosition";
            CheckResult(r);
            GiveUp("");
            return;
        }
        // A device that records on but hands no buffer back for the bound's
        // worth of sound has stopped answering.
        const DWORD rate = FFormat.nSamplesPerSec;
        if (position.wType != TIME_SAMPLES || rate == 0)
            return;
        const DWORD at = position.u.sample;
        if (!FSilenceWatched || FBuffersHome != FSilenceBuffers || at < FSilencePosition) {
            FSilenceWatched = true;
            FSilenceBuffers = FBuffersHome;
            FSilencePosition = at;
            return;
        }
        const auto bound = static_cast<std::uint64_t>(FCloseWaitBound.count());
        if (static_cast<std::uint64_t>(at - FSilencePosition) * 1000 >= bound * rate) {
            GiveUp("TWaveIn.Record: The device stopped answering: no block for " +
                   FormatSeconds(bound) + " of recording.");
        }
        return;
    }
    // While a restart drains the queue the buffers come home at the pace of
    // the recording: allow one block and FalseBuffer on top of the bound.
    auto limit = FCloseWaitBound;
    const DWORD rate = FFormat.nSamplesPerSec;
    if (rate > 0) {
        const long double ms =
            1000.0L * (static_cast<long double>(FBufferLength) + FFalseBufferLength) / rate;
        limit += std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
    }
    if (std::chrono::steady_clock::now() - FLastProgress < limit)
        return;
    if (FResetting || FClosing)
        GiveUp("TWaveIn.Close: The device did not close.");
    else
        GiveUp("TWaveIn.Restart: The device did not answer.");
}

void TWaveIn::WaitForClose()
{
    if (Waiting())
        FLastProgress = std::chrono::steady_clock::now();
    while (FActive) {
        ProcessPendingMessages();
        if (!FActive)
            break;
        if (FGivingUp)
            continue; // the close report is queued
        if (!Waiting())
            return; // recording again: a handler reopened the device
        CheckWatch();
        if (FActive && !FGivingUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool TWaveIn::OwnsHeader(const WAVEHDR* Header) const
{
    if (Header == nullptr)
        return false;
    if (FFalseBuffer && Header == FFalseBuffer.get())
        return true;
    return !FHeaders.empty() && Header >= FHeaders.data() &&
           Header < FHeaders.data() + FHeaders.size();
}

void TWaveIn::Log(const std::string& Text, bool Normal)
{
    WriteLog(OnLog, Text, Normal);
}
