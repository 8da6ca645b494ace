#include "uWaveOut.h"

#include "uSignalGen.h"
#include "uSoundServices.h"

#include <QTimer>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

// Buffer sets that a device never gave back (it stopped answering before it
// returned them). The device may still hold their addresses, so they are kept
// in place until the program ends instead of being freed.
struct TAbandonedSet
{
    std::vector<WAVEHDR> Headers;
    std::vector<std::unique_ptr<char[]>> Memory;
};

std::vector<TAbandonedSet>& AbandonedSets()
{
    static auto* sets = new std::vector<TAbandonedSet>;
    return *sets;
}

std::string ErrorText(MMRESULT Code)
{
    char text[MAXERRORLENGTH] = {};
    waveOutGetErrorTextA(Code, text, MAXERRORLENGTH);
    return std::string(text, strnlen(text, MAXERRORLENGTH));
}

} // namespace

TWaveOut::TWaveOut(QObject* AOwner, bool& Success, TLogEvent AOnLog)
    : TMessageTarget(nullptr), OnLog(std::move(AOnLog)), FOwner(AOwner),
      FWatch(std::make_unique<QTimer>())
{
    Success = false;
    SetHandler(
        [this](UINT Msg, WPARAM wParam, LPARAM lParam) { HandleMessage(Msg, wParam, lParam); });
    QObject::connect(FWatch.get(), &QTimer::timeout, [this] { CheckDevice(); });

    FBufferLength = 1024;
    InitWaveFormat(FFormat);
    UpdateWaveFormat(FFormat);
    FDeviceId =
        FirstUsableDevice(GetDeviceCount(), [this](int Device) { return IsDeviceUsable(Device); });

    if (FDeviceId == -1) {
        Log("WaveOut devices not found.", false);
    } else if (QueryFormat()) {
        ProbeFormat();
        Success = true;
    } else {
        std::string name;
        GetDeviceName(FDeviceId, name);
        Log("WaveOut \"" + name + "\": Invalid wave format.", false);
    }
    Log("WaveOut creation is done.", true);
}

TWaveOut::~TWaveOut()
{
    try {
        // A generator may open the device again from a handler that runs
        // inside the wait; stop until nothing plays any more.
        while (FActive) {
            Close();
            WaitForClose("Destroy");
        }
    } catch (...) {
        // A destructor must not throw; the release below still runs.
    }
    SetHandler({});
    ReleaseBuffers();
}

// ---------------------------------------------------------------------------
// Devices

int TWaveOut::GetDeviceCount()
{
    return static_cast<int>(waveOutGetNumDevs());
}

void TWaveOut::GetDeviceName(int Id, std::string& Name)
{
    FCaps = WAVEOUTCAPSA{};
    if (Id >= 0)
        waveOutGetDevCapsA(static_cast<UINT_PTR>(Id), &FCaps, sizeof(FCaps));
    Name.assign(FCaps.szPname, strnlen(FCaps.szPname, MAXPNAMELEN));
}

bool TWaveOut::IsDeviceUsable(int Id)
{
    if (Id < 0)
        throw std::out_of_range("TWaveOut: negative device number");
    FCaps = WAVEOUTCAPSA{};
    const MMRESULT r = waveOutGetDevCapsA(static_cast<UINT_PTR>(Id), &FCaps, sizeof(FCaps));
    return r == MMSYSERR_NOERROR && FCaps.dwFormats != 0;
}

void TWaveOut::SetDevice(int Id)
{
    if (FActive || Id < 0 || !IsDeviceUsable(Id))
        return;
    FDeviceId = Id;
    ProbeFormat();
}

// ---------------------------------------------------------------------------
// Format

void TWaveOut::SetChannels(WORD Value)
{
    if (FActive)
        return;
    FFormat.nChannels = Value;
}

void TWaveOut::SetSampleRate(DWORD Value)
{
    if (FActive)
        return;
    FFormat.nSamplesPerSec = Value;
}

bool TWaveOut::QueryFormat()
{
    UpdateWaveFormat(FFormat);
    if (!WaveFormatInRange(FFormat) || FDeviceId < 0)
        return false;
    HWAVEOUT unused = nullptr;
    return waveOutOpen(&unused, static_cast<UINT>(FDeviceId), &FFormat, CallbackArg(), 0,
                       WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC | CALLBACK_WINDOW) == MMSYSERR_NOERROR;
}

void TWaveOut::ProbeFormat()
{
    if (FActive || FDeviceId < 0 || !IsDeviceUsable(FDeviceId))
        return;
    ProbeRichestFormat(
        FFormat, [this] { return QueryFormat(); }, "TWaveOut");
}

// ---------------------------------------------------------------------------
// Buffers and playback

bool TWaveOut::AllocateBuffers(int Count, DWORD Length)
{
    if (FActive)
        return false; // the buffers belong to the device
    UpdateWaveFormat(FFormat);
    ReleaseBuffers();
    if (Count < 0)
        Count = 0;
    FHeaders.assign(static_cast<std::size_t>(Count), WAVEHDR{});
    FMemory.clear();
    FMemory.resize(static_cast<std::size_t>(Count));
    FBufferLength = Length;

    const std::uint64_t bytes = std::uint64_t(FFormat.nBlockAlign) * Length;
    for (std::size_t i = 0; i < FHeaders.size(); ++i) {
        WAVEHDR& h = FHeaders[i];
        if (bytes > std::numeric_limits<DWORD>::max()) {
            Log("Cannot allocate buffers for: " + FOperation, false);
            return false;
        }
        FMemory[i].reset(new (std::nothrow) char[bytes == 0 ? 1 : bytes]());
        if (!FMemory[i]) {
            Log("Cannot allocate buffers for: " + FOperation, false);
            return false;
        }
        h.lpData = FMemory[i].get();
        h.dwBufferLength = static_cast<DWORD>(bytes);
        h.dwFlags = 0;
        h.dwLoops = 0xFFFFFFFF;
        if (i == 0)
            h.dwFlags = WHDR_BEGINLOOP;
        if (i + 1 == FHeaders.size())
            h.dwFlags |= WHDR_ENDLOOP;
    }
    return true;
}

void TWaveOut::Open()
{
    if (FDeviceId < 0 || FActive)
        return;
    UpdateWaveFormat(FFormat);
    FOperation = "WaveOutOpen";
    Log("Open Output: Channels: " + std::to_string(FFormat.nChannels) +
            ", Sampling: " + std::to_string(FFormat.nSamplesPerSec) + ", Bits: " +
            std::to_string(FFormat.wBitsPerSample) + ", Count: " + std::to_string(FBufferLength),
        true);

    HWAVEOUT handle = nullptr;
    CheckResult(waveOutOpen(&handle, static_cast<UINT>(FDeviceId), &FFormat, CallbackArg(), 0,
                            CALLBACK_WINDOW | WAVE_ALLOWSYNC));
    FActive = (FLastError == MMSYSERR_NOERROR);
    if (!FActive)
        return;
    FWaveHandle = handle;
    ++FOpenSerial;
    FResetting = false;
    FClosing = false;
    ApplyGain(false); // before the first frame is queued

    for (WAVEHDR& h : FHeaders) {
        FOperation = "waveOutPrepareHeader";
        CheckResult(waveOutPrepareHeader(FWaveHandle, &h, sizeof(WAVEHDR)));
        if (FLastError != MMSYSERR_NOERROR)
            return;
        FOperation = "waveOutWrite";
        CheckResult(waveOutWrite(FWaveHandle, &h, sizeof(WAVEHDR)));
        if (FLastError != MMSYSERR_NOERROR)
            return;
        ++FQueuedCount;
    }
    FActive = true;
    WatchDevice();
}

void TWaveOut::SetGain(int Channel, double Gain)
{
    if (Channel < 0 || Channel > 1)
        return;
    FGain[Channel] = Gain > 0 ? std::min(Gain, 1.0) : 0.0;
    // A stream whose close is under way has no handle any more; the next
    // open takes the gain.
    if (FActive && FWaveHandle && !FClosing)
        ApplyGain(true);
}

double TWaveOut::Gain(int Channel) const
{
    return Channel == 0 || Channel == 1 ? FGain[Channel] : 1.0;
}

void TWaveOut::ApplyGain(bool Always)
{
    if (!Always && FGain[0] == 1 && FGain[1] == 1)
        return; // a new stream plays at unity
    const MMRESULT R = vornik::platform::SetWaveOutGain(FWaveHandle, FGain[0], FGain[1]);
    if (R != MMSYSERR_NOERROR)
        Log("TWaveOut.SetGain: " + ErrorText(R), false);
}

void TWaveOut::Close()
{
    if (FResetting || FClosing)
        return; // a stop is already under way
    if (FQueuedCount > 0) {
        FResetting = true;
        const MMRESULT r = waveOutReset(FWaveHandle);
        if (r != MMSYSERR_NOERROR) {
            // The buffers will not come home: give the device up now.
            FOperation = "Close: waveOutReset";
            Log("TWaveOut." + FOperation + ": " + ErrorText(r), false);
            ForceRelease("TWaveOut.Close: The device did not close.");
        }
        return;
    }
    if (!FActive)
        return;

    MMRESULT refused = MMSYSERR_NOERROR;
    const char* step = "";
    for (std::size_t i = 0; i < FHeaders.size(); ++i) {
        WAVEHDR& h = FHeaders[i];
        if (!h.lpData)
            continue;
        if (h.dwFlags & WHDR_PREPARED) {
            const MMRESULT r = waveOutUnprepareHeader(FWaveHandle, &h, sizeof(WAVEHDR));
            if (r != MMSYSERR_NOERROR) {
                if (refused == MMSYSERR_NOERROR) {
                    refused = r;
                    step = "Close: waveOutUnprepareHeader";
                }
                continue; // still the device's; keep it in place
            }
        }
        FMemory[i].reset();
        h.lpData = nullptr;
    }
    FResetting = false;
    if (refused == MMSYSERR_NOERROR) {
        refused = waveOutClose(FWaveHandle);
        step = "Close: waveOutClose";
    }
    if (refused != MMSYSERR_NOERROR) {
        FOperation = step;
        Log("TWaveOut." + FOperation + ": " + ErrorText(refused), false);
        ForceRelease("TWaveOut.Close: The device did not close.");
        return;
    }
    FClosing = true;
}

void TWaveOut::CheckResult(MMRESULT Code)
{
    FLastError = Code;
    if (Code != MMSYSERR_NOERROR)
        Log("TWaveOut." + FOperation + ": " + ErrorText(Code), false);
}

// ---------------------------------------------------------------------------
// Message handlers

void TWaveOut::HandleMessage(UINT Msg, WPARAM wParam, LPARAM lParam)
{
    try {
        if (Msg == MM_WOM_DONE)
            WomDone(reinterpret_cast<HWAVEOUT>(wParam), reinterpret_cast<WAVEHDR*>(lParam));
        else if (Msg == MM_WOM_CLOSE)
            WomClose(reinterpret_cast<HWAVEOUT>(wParam));
    } catch (...) {
        // Nothing here throws but the sink; a failing sink cannot be told.
    }
}

void TWaveOut::WomDone(HWAVEOUT Device, WAVEHDR* Header)
{
    if (Device == nullptr || Device != FWaveHandle || !OwnsHeader(Header))
        return; // a device this stream has already given up
    if (FResetting) {
        if (FQueuedCount > 0)
            --FQueuedCount;
        if (FQueuedCount == 0) {
            FResetting = false;
            Close();
        }
        return;
    }
    // Outside a stop: straight back to the device. A refused re-write means
    // the buffer is no longer queued, so it no longer counts.
    if (waveOutWrite(Device, Header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR && FQueuedCount > 0)
        --FQueuedCount;
}

void TWaveOut::WomClose(HWAVEOUT Device)
{
    if (Device == nullptr || Device != FWaveHandle)
        return;
    FActive = false;
    FClosing = false;
    FResetting = false;
    FQueuedCount = 0;
    FWaveHandle = nullptr;
    Log("Close Output", true);
}

// ---------------------------------------------------------------------------
// Generators

bool TWaveOut::StopForGenerator(const char* Caller)
{
    const unsigned serial = FOpenSerial;
    Close();
    WaitForClose(Caller);
    // A handler that ran inside the wait may have started a newer signal; that
    // request replaces this one.
    return !FActive && serial == FOpenSerial;
}

void TWaveOut::MultiSin(int HighIndex, int Step, int NominalLength)
{
    if (!StopForGenerator("MultiSin"))
        return;
    FOperation = "TWaveOut.MultiSin";
    SetChannels(2);
    const DWORD length = MultiSinLength(FFormat.nSamplesPerSec);
    if (!AllocateBuffers(2, length))
        return;
    const std::size_t bytes = FHeaders[0].dwBufferLength;
    if (!FillMultiSin(FHeaders[0].lpData, bytes, FFormat, HighIndex, Step, NominalLength,
                      FOperation, OnLog))
        return;
    std::memcpy(FHeaders[1].lpData, FHeaders[0].lpData, bytes);
    Open();
}

void TWaveOut::ToneSignal(TToneSet Set)
{
    if (Set == TToneSet::Octave) {
        MultiSin(9, 1, 1024);
        return;
    }
    if (!StopForGenerator("StandardTones"))
        return;
    FOperation = "TWaveOut.StandardTones";
    SetChannels(2);
    const DWORD length = ToneBlockLength(Set, FFormat.nSamplesPerSec);
    if (length == 0) {
        // No period exists at this rate; the fill says so.
        FillToneSignal(nullptr, 0, FFormat, Set, FOperation, OnLog);
        return;
    }
    if (!AllocateBuffers(2, length))
        return;
    const std::size_t bytes = FHeaders[0].dwBufferLength;
    if (!FillToneSignal(FHeaders[0].lpData, bytes, FFormat, Set, FOperation, OnLog))
        return;
    std::memcpy(FHeaders[1].lpData, FHeaders[0].lpData, bytes);
    Open();
}

void TWaveOut::Trapezium(long double RiseTime, long double HoldTime)
{
    if (!StopForGenerator("Trapezium"))
        return;
    FOperation = "TWaveOut.Trapezium";
    SetChannels(2);
    UpdateWaveFormat(FFormat);
    TTrapeziumShape shape;
    if (!TrapeziumShape(RiseTime, HoldTime, FFormat.nSamplesPerSec, shape)) {
        // No period exists for these times; the fill reports it.
        FillTrapezium(nullptr, 0, FFormat, RiseTime, HoldTime, FOperation, OnLog);
        return;
    }
    if (!AllocateBuffers(2, shape.Length))
        return;
    const std::size_t bytes = FHeaders[0].dwBufferLength;
    if (!FillTrapezium(FHeaders[0].lpData, bytes, FFormat, RiseTime, HoldTime, FOperation, OnLog))
        return;
    std::memcpy(FHeaders[1].lpData, FHeaders[0].lpData, bytes);
    Open();
}

// ---------------------------------------------------------------------------
// Waiting and releasing

bool TWaveOut::WaitForClose(const char* Caller)
{
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();
    DWORD queued = FQueuedCount;
    bool resetting = FResetting;
    bool closing = FClosing;
    while (FActive) {
        ProcessPendingMessages();
        if (!FActive)
            break;
        if (FQueuedCount != queued || FResetting != resetting || FClosing != closing) {
            queued = FQueuedCount;
            resetting = FResetting;
            closing = FClosing;
            lastProgress = Clock::now();
            continue;
        }
        if (!FResetting && !FClosing) {
            // Playing again (the stop completed and a handler reopened, or
            // nothing asked for the stop): nothing to wait for here.
            return false;
        }
        if (Clock::now() - lastProgress >= FCloseWaitBound) {
            ForceRelease(std::string("TWaveOut.") + Caller + ": The device did not close.");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TWaveOut::ForceRelease(const std::string& Line)
{
    if (!Line.empty())
        Log(Line, false);
    FWatch->stop();
    bool keep = false;
    for (std::size_t i = 0; i < FHeaders.size(); ++i) {
        WAVEHDR& h = FHeaders[i];
        if (!h.lpData)
            continue;
        if ((h.dwFlags & (WHDR_PREPARED | WHDR_INQUEUE)) &&
            (FWaveHandle == nullptr ||
             waveOutUnprepareHeader(FWaveHandle, &h, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)) {
            keep = true;
            continue;
        }
        FMemory[i].reset();
        h.lpData = nullptr;
    }
    if (keep) {
        // Move the set as a whole: moving a vector keeps its elements in place.
        AbandonedSets().push_back(TAbandonedSet{std::move(FHeaders), std::move(FMemory)});
        FHeaders.clear();
        FMemory.clear();
    }
    if (FWaveHandle != nullptr)
        waveOutClose(FWaveHandle);
    FWaveHandle = nullptr;
    FQueuedCount = 0;
    FResetting = false;
    FClosing = false;
    FActive = false;
}

void TWaveOut::WatchDevice()
{
    // At most once a second while playing, as often as the display: a
    // measurement wakes the program for nothing else.
    const auto tick =
        std::clamp<std::chrono::milliseconds::rep>(FCloseWaitBound.count() / 2, 1, 1000);
    FWatch->start(static_cast<int>(tick));
}

std::optional<DWORD> TWaveOut::PlayedFrames() const
{
    if (!FActive || FWaveHandle == nullptr)
        return std::nullopt;
    MMTIME position{};
    position.wType = TIME_SAMPLES;
    if (waveOutGetPosition(FWaveHandle, &position, sizeof(MMTIME)) != MMSYSERR_NOERROR ||
        position.wType != TIME_SAMPLES)
        return std::nullopt;
    return position.u.sample;
}

void TWaveOut::CheckDevice()
{
    if (!FActive || FWaveHandle == nullptr) {
        FWatch->stop();
        return;
    }
    if (FResetting || FClosing)
        return; // a stop is under way; the waits watch it
    // A device that has gone away answers no call any more.
    MMTIME position{};
    position.wType = TIME_SAMPLES;
    const MMRESULT r = waveOutGetPosition(FWaveHandle, &position, sizeof(MMTIME));
    if (r != MMSYSERR_NOERROR) {
        FOperation = "Play: waveOutGetPosition";
        Log("TWaveOut." + FOperation + ": " + ErrorText(r), false);
        ForceRelease("");
    }
}

void TWaveOut::ReleaseBuffers()
{
    // Only called while no device holds the buffers.
    FHeaders.clear();
    FMemory.clear();
}

bool TWaveOut::OwnsHeader(const WAVEHDR* Header) const
{
    return !FHeaders.empty() && Header >= FHeaders.data() &&
           Header < FHeaders.data() + FHeaders.size();
}

void TWaveOut::Log(const std::string& Text, bool Normal)
{
    WriteLog(OnLog, Text, Normal);
}
