// Test devices for the wave stream suites.
//
// TJournal: one ordered record of what a test's stream did, the device calls
// that reached a backend and the lines the stream wrote, so that a test can
// check their order.
//
// TJournalBackend: the simulated card (stepped clock) behind a thin layer that
// writes every device call into a journal; the card's own fault injection
// stays available through Card().
//
// TScriptBackend: one input device whose buffers the test fills by hand, sample
// by sample, and whose recording position the test may set. It behaves like a
// device in what the stream relies on (queue order, reset hands every buffer
// back in order, close refused while buffers are queued, the three messages),
// so level tests and position tests are exact.
//
// Everything runs on the test (GUI) thread; nothing here has a thread.
#pragma once

#include "mmsystem.h"
#include "sim/uSimCard.h"
#include "uMessageTarget.h"
#include "uPlatformTesting.h"
#include "uSoundBackend.h"
#include "uWaveQueue.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wavetest {

using namespace vornik::platform;

// Handles pending messages, including those that handlers post in turn (a
// reset's buffers, then the close, then a reopen), for a few rounds.
inline void Pump(int Rounds = 10)
{
    for (int i = 0; i < Rounds; ++i)
        ProcessPendingMessages();
}

// Entries come from the test thread and, on a card that keeps real time, from
// the device thread (the posted notifications): one lock guards them. Tests on a
// stepped card may read Entries directly.
struct TJournal
{
    std::vector<std::string> Entries;
    bool Quiet = false; // records nothing (for allocation counts)
    mutable std::mutex Lock;

    void Add(std::string Entry)
    {
        const std::lock_guard l(Lock);
        if (!Quiet)
            Entries.push_back(std::move(Entry));
    }
    // Entries that begin with Prefix.
    int Count(const std::string& Prefix) const
    {
        const std::lock_guard l(Lock);
        int n = 0;
        for (const auto& e : Entries)
            if (e.rfind(Prefix, 0) == 0)
                ++n;
        return n;
    }
    // Index of the first entry from From on that begins with Prefix, or -1.
    int Find(const std::string& Prefix, size_t From = 0) const
    {
        const std::lock_guard l(Lock);
        for (size_t i = From; i < Entries.size(); ++i)
            if (Entries[i].rfind(Prefix, 0) == 0)
                return static_cast<int>(i);
        return -1;
    }
    // Entries from From on whose first word is one of Kinds (e.g. "reset").
    std::vector<std::string> Only(const std::vector<std::string>& Kinds, size_t From = 0) const
    {
        const std::lock_guard l(Lock);
        std::vector<std::string> out;
        for (size_t i = From; i < Entries.size(); ++i)
            for (const auto& k : Kinds)
                if (Entries[i].rfind(k, 0) == 0) {
                    out.push_back(Entries[i]);
                    break;
                }
        return out;
    }
    // The sink a stream writes through: "log <text>" or "error <text>".
    std::function<void(const std::string&, bool)> Sink()
    {
        return [this](const std::string& Text, bool Normal) {
            Add((Normal ? "log " : "error ") + Text);
        };
    }
};

inline std::string MessageName(UINT Msg)
{
    switch (Msg) {
    case MM_WOM_OPEN:
        return "WOM_OPEN";
    case MM_WOM_DONE:
        return "WOM_DONE";
    case MM_WOM_CLOSE:
        return "WOM_CLOSE";
    case MM_WIM_OPEN:
        return "WIM_OPEN";
    case MM_WIM_DATA:
        return "WIM_DATA";
    case MM_WIM_CLOSE:
        return "WIM_CLOSE";
    default:
        return std::to_string(Msg);
    }
}

// The system's text for a result code, as the streams fetch it.
inline std::string WaveOutText(MMRESULT Code)
{
    char text[MAXERRORLENGTH] = {};
    waveOutGetErrorTextA(Code, text, MAXERRORLENGTH);
    return text;
}
inline std::string WaveInText(MMRESULT Code)
{
    char text[MAXERRORLENGTH] = {};
    waveInGetErrorTextA(Code, text, MAXERRORLENGTH);
    return text;
}

// ---- the journaling layer over the simulated card ----------------------------

class TJournalStream : public TWaveStreamImpl
{
public:
    TJournalStream(std::unique_ptr<TWaveStreamImpl> Inner, TWaveQueue& Queue, TJournal& J)
        : TWaveStreamImpl(Queue), FInner(std::move(Inner)), FJ(J)
    {
    }
    MMRESULT Prepare(WAVEHDR* Hdr) override { return Note("prepare", FInner->Prepare(Hdr)); }
    MMRESULT Unprepare(WAVEHDR* Hdr) override { return Note("unprepare", FInner->Unprepare(Hdr)); }
    MMRESULT Submit(WAVEHDR* Hdr) override { return Note("submit", FInner->Submit(Hdr)); }
    MMRESULT Start() override { return Note("start", FInner->Start()); }
    MMRESULT Stop() override { return Note("stop", FInner->Stop()); }
    MMRESULT Reset() override
    {
        FJ.Add("reset");
        return FInner->Reset();
    }
    MMRESULT GetPosition(MMTIME* Time) override { return FInner->GetPosition(Time); }
    MMRESULT Close() override { return Note("close", FInner->Close()); }

private:
    MMRESULT Note(const char* What, MMRESULT R)
    {
        FJ.Add(std::string(What) + (R == MMSYSERR_NOERROR ? "" : " refused"));
        return R;
    }
    std::unique_ptr<TWaveStreamImpl> FInner;
    TJournal& FJ;
};

class TJournalDevice : public TWaveDeviceImpl
{
public:
    TJournalDevice(TWaveDeviceImpl* Inner, TJournal& J) : FInner(Inner), FJ(J) {}
    std::string Name() const override { return FInner->Name(); }
    DWORD Formats() const override { return NoFormats ? 0 : FInner->Formats(); }
    WORD Channels() const override { return FInner->Channels(); }
    MMRESULT QueryFormat(const WAVEFORMATEX& Format) override
    {
        FJ.Add("query");
        return FInner->QueryFormat(Format);
    }
    MMRESULT Open(const WAVEFORMATEX& Format, TWaveQueue& Queue,
                  std::unique_ptr<TWaveStreamImpl>& Stream) override
    {
        TJournal* j = &FJ;
        // Notifications are journaled when the device posts them.
        TNotify Notify = Queue.Notifier();
        Queue.SetNotifier([j, Notify](UINT Msg, LPARAM l) {
            j->Add("post " + MessageName(Msg));
            Notify(Msg, l);
        });
        FJ.Add("open");
        std::unique_ptr<TWaveStreamImpl> inner;
        const MMRESULT r = FInner->Open(Format, Queue, inner);
        if (r != MMSYSERR_NOERROR) {
            FJ.Add("open refused");
            return r;
        }
        Stream = std::make_unique<TJournalStream>(std::move(inner), Queue, FJ);
        return r;
    }
    TMixerDeviceImpl* Mixer() override { return FInner->Mixer(); }
    TFixtureControl* Fixture() override { return FInner->Fixture(); }
    std::uint64_t FramesLost() const override { return FInner->FramesLost(); }
    bool SoundServer() const override { return FInner->SoundServer(); }

    bool NoFormats = false; // the device lists no standard format

private:
    TWaveDeviceImpl* FInner;
    TJournal& FJ;
};

class TJournalBackend : public TSoundBackend
{
public:
    TJournalBackend(sim::TSimOptions Options, TJournal& J)
        : FCard(std::make_unique<sim::TSimCard>(std::move(Options)))
    {
        for (auto* d : FCard->OutputDevices())
            FOuts.push_back(std::make_unique<TJournalDevice>(d, J));
        for (auto* d : FCard->InputDevices())
            FIns.push_back(std::make_unique<TJournalDevice>(d, J));
    }
    std::string BackendName() const override { return "Journal"; }
    std::vector<TWaveDeviceImpl*> OutputDevices() override { return Raw(FOuts); }
    std::vector<TWaveDeviceImpl*> InputDevices() override { return Raw(FIns); }
    std::vector<TMixerDeviceImpl*> Mixers() override { return FCard->Mixers(); }

    sim::TSimCard& Card() { return *FCard; }
    TJournalDevice& Out(size_t i = 0) { return *FOuts.at(i); }
    TJournalDevice& In(size_t i = 0) { return *FIns.at(i); }

private:
    static std::vector<TWaveDeviceImpl*> Raw(const std::vector<std::unique_ptr<TJournalDevice>>& v)
    {
        std::vector<TWaveDeviceImpl*> out;
        for (auto& d : v)
            out.push_back(d.get());
        return out;
    }
    std::unique_ptr<sim::TSimCard> FCard;
    std::vector<std::unique_ptr<TJournalDevice>> FOuts, FIns;
};

// Installs a journaled simulated card as the machine's only sound hardware
// for the rig's life.
class TJournalRig
{
public:
    explicit TJournalRig(TJournal& J, sim::TSimOptions Options = sim::TSimOptions::Exact())
    {
        auto b = std::make_unique<TJournalBackend>(std::move(Options), J);
        FBackend = b.get();
        std::vector<std::unique_ptr<TSoundBackend>> list;
        list.push_back(std::move(b));
        InstallBackendsForTesting(std::move(list));
    }
    ~TJournalRig()
    {
        Pump();
        ResetBackendsForTesting();
    }
    TJournalRig(const TJournalRig&) = delete;
    TJournalRig& operator=(const TJournalRig&) = delete;

    sim::TSimCard& Card() { return FBackend->Card(); }
    TJournalBackend& Backend() { return *FBackend; }
    // Runs the card for Frames frames, then handles the messages posted.
    void Advance(std::uint64_t Frames)
    {
        Card().Advance(Frames);
        Pump();
    }

private:
    TJournalBackend* FBackend;
};

// ---- the scripted input device ---------------------------------------------------

class TScriptInput;

class TScriptStream : public TWaveStreamImpl
{
public:
    TScriptStream(TScriptInput& Device, TWaveQueue& Queue)
        : TWaveStreamImpl(Queue), FDevice(Device), FNotify(Queue.Notifier())
    {
    }
    ~TScriptStream() override;
    MMRESULT Prepare(WAVEHDR* Hdr) override;
    MMRESULT Unprepare(WAVEHDR* Hdr) override;
    MMRESULT Submit(WAVEHDR* Hdr) override;
    MMRESULT Start() override;
    MMRESULT Stop() override { return MMSYSERR_NOERROR; }
    MMRESULT Reset() override;
    MMRESULT GetPosition(MMTIME* Time) override;
    MMRESULT Close() override;

    // Fills the buffer at the front of the queue and hands it back; with
    // Notify false it is only taken off the queue and returned.
    WAVEHDR* Deliver(const std::function<void(char* Data, DWORD Bytes, DWORD FirstFrame)>& Fill,
                     bool Notify = true);
    size_t Queued() const { return FQueue.size(); }

private:
    TScriptInput& FDevice;
    TNotify FNotify;
    std::vector<WAVEHDR*> FQueue; // a vector: taking the front never frees
    DWORD FPosition = 0;          // frames recorded since open or reset
};

class TScriptInput : public TWaveDeviceImpl
{
public:
    explicit TScriptInput(TJournal& AJournal) : J(AJournal) {}
    std::string Name() const override { return "Scripted input"; }
    DWORD Formats() const override { return 0x000FFFFF; }
    WORD Channels() const override { return 2; }
    MMRESULT QueryFormat(const WAVEFORMATEX& Format) override
    {
        J.Add("query");
        return Accept && !Accept(Format) ? WAVERR_BADFORMAT : MMSYSERR_NOERROR;
    }
    MMRESULT Open(const WAVEFORMATEX& Format, TWaveQueue& Queue,
                  std::unique_ptr<TWaveStreamImpl>& Stream) override
    {
        J.Add("open");
        Opened = Format;
        auto s = std::make_unique<TScriptStream>(*this, Queue);
        Current = s.get();
        Stream = std::move(s);
        Queue.Post(MM_WIM_OPEN, 0);
        return MMSYSERR_NOERROR;
    }

    // Fills the next queued buffer: Sample(frame since the start of the
    // recording, channel) gives each 16-bit sample. False when nothing is
    // queued.
    bool Deliver16(const std::function<std::int16_t(DWORD Frame, int Channel)>& Sample)
    {
        return Take16(Sample, true) != nullptr;
    }
    // Fills the next queued buffer and, with Notify false, only returns it
    // (the test then hands it to the stream itself).
    WAVEHDR* Take16(const std::function<std::int16_t(DWORD Frame, int Channel)>& Sample,
                    bool Notify = false)
    {
        if (!Current)
            return nullptr;
        const WORD channels = Opened.nChannels;
        return Current->Deliver(
            [&](char* Data, DWORD Bytes, DWORD First) {
                const DWORD frames = Bytes / (2u * channels);
                for (DWORD f = 0; f < frames; ++f)
                    for (int ch = 0; ch < channels; ++ch) {
                        const std::int16_t v = Sample(First + f, ch);
                        std::memcpy(Data + (f * channels + ch) * 2, &v, 2);
                    }
            },
            Notify);
    }
    // Same with raw bytes (8-bit formats).
    bool Deliver8(const std::function<std::uint8_t(DWORD Frame, int Channel)>& Sample)
    {
        if (!Current)
            return false;
        const WORD channels = Opened.nChannels;
        return Current->Deliver([&](char* Data, DWORD Bytes, DWORD First) {
            const DWORD frames = Bytes / channels;
            for (DWORD f = 0; f < frames; ++f)
                for (int ch = 0; ch < channels; ++ch)
                    Data[f * channels + ch] = static_cast<char>(Sample(First + f, ch));
        }) != nullptr;
    }
    size_t Queued() const { return Current ? Current->Queued() : 0; }

    TJournal& J;
    std::function<bool(const WAVEFORMATEX&)> Accept; // empty: every format
    WAVEFORMATEX Opened{};
    TScriptStream* Current = nullptr;
    bool Silent = false;           // posts nothing any more; calls still succeed
    bool PositionOverride = false; // GetPosition answers Position
    DWORD Position = 0;
    int FailPrepareAt = -1; // the n-th prepare (0-based) of a stream is refused
    int Prepares = 0;
    MMRESULT ResetResult = MMSYSERR_NOERROR;
};

inline TScriptStream::~TScriptStream()
{
    if (FDevice.Current == this)
        FDevice.Current = nullptr;
}

inline MMRESULT TScriptStream::Prepare(WAVEHDR* Hdr)
{
    if (FDevice.Prepares++ == FDevice.FailPrepareAt) {
        FDevice.J.Add("prepare refused");
        return MMSYSERR_NOMEM;
    }
    FDevice.J.Add("prepare");
    Hdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

inline MMRESULT TScriptStream::Unprepare(WAVEHDR* Hdr)
{
    if (Hdr->dwFlags & WHDR_INQUEUE) {
        FDevice.J.Add("unprepare refused");
        return WAVERR_STILLPLAYING;
    }
    FDevice.J.Add("unprepare");
    Hdr->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

inline MMRESULT TScriptStream::Submit(WAVEHDR* Hdr)
{
    if (!(Hdr->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    FDevice.J.Add("add");
    Hdr->dwFlags = (Hdr->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
    Hdr->dwBytesRecorded = 0;
    FQueue.push_back(Hdr);
    return MMSYSERR_NOERROR;
}

inline MMRESULT TScriptStream::Start()
{
    FDevice.J.Add("start");
    return MMSYSERR_NOERROR;
}

inline MMRESULT TScriptStream::Reset()
{
    FDevice.J.Add("reset");
    if (FDevice.ResetResult != MMSYSERR_NOERROR)
        return FDevice.ResetResult;
    while (!FQueue.empty()) {
        WAVEHDR* h = FQueue.front();
        FQueue.erase(FQueue.begin());
        h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
        if (!FDevice.Silent)
            FNotify(MM_WIM_DATA, reinterpret_cast<LPARAM>(h));
    }
    FPosition = 0;
    return MMSYSERR_NOERROR;
}

inline MMRESULT TScriptStream::GetPosition(MMTIME* Time)
{
    Time->wType = TIME_SAMPLES;
    Time->u.sample = FDevice.PositionOverride ? FDevice.Position : FPosition;
    return MMSYSERR_NOERROR;
}

inline MMRESULT TScriptStream::Close()
{
    if (!FQueue.empty()) {
        FDevice.J.Add("close refused");
        return WAVERR_STILLPLAYING;
    }
    FDevice.J.Add("close");
    if (!FDevice.Silent)
        FNotify(MM_WIM_CLOSE, 0);
    return MMSYSERR_NOERROR;
}

inline WAVEHDR*
TScriptStream::Deliver(const std::function<void(char* Data, DWORD Bytes, DWORD FirstFrame)>& Fill,
                       bool Notify)
{
    if (FQueue.empty())
        return nullptr;
    WAVEHDR* h = FQueue.front();
    FQueue.erase(FQueue.begin());
    Fill(h->lpData, h->dwBufferLength, FPosition);
    FPosition += h->dwBufferLength / (FDevice.Opened.nBlockAlign ? FDevice.Opened.nBlockAlign : 1);
    h->dwBytesRecorded = h->dwBufferLength;
    h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    if (Notify && !FDevice.Silent)
        FNotify(MM_WIM_DATA, reinterpret_cast<LPARAM>(h));
    return h;
}

class TScriptBackend : public TSoundBackend
{
public:
    explicit TScriptBackend(TJournal& J) : FIn(J) {}
    std::string BackendName() const override { return "Script"; }
    std::vector<TWaveDeviceImpl*> OutputDevices() override { return {}; }
    std::vector<TWaveDeviceImpl*> InputDevices() override { return {&FIn}; }
    std::vector<TMixerDeviceImpl*> Mixers() override { return {}; }
    TScriptInput& In() { return FIn; }

private:
    TScriptInput FIn;
};

// Installs the scripted input device as the machine's only sound hardware.
class TScriptRig
{
public:
    explicit TScriptRig(TJournal& J)
    {
        auto b = std::make_unique<TScriptBackend>(J);
        FBackend = b.get();
        std::vector<std::unique_ptr<TSoundBackend>> list;
        list.push_back(std::move(b));
        InstallBackendsForTesting(std::move(list));
    }
    ~TScriptRig()
    {
        Pump();
        ResetBackendsForTesting();
    }
    TScriptRig(const TScriptRig&) = delete;
    TScriptRig& operator=(const TScriptRig&) = delete;
    TScriptInput& In() { return FBackend->In(); }

private:
    TScriptBackend* FBackend;
};

} // namespace wavetest
