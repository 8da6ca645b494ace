// The services layer: one device list over every backend, handle and
// argument checks, and notifications turned into messages for the caller's
// target. Backends only move samples and answer queries (uSoundBackend.h).
#include "mmsystem.h"

#include "uMessageTarget.h"
#include "uMixerModel.h"
#include "uPlatformTesting.h"
#include "uServicesInternal.h"
#include "uSoundBackend.h"
#include "uSoundServices.h"
#include "uWaveQueue.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using namespace vornik::platform;

namespace {

// Record sizes the callers may give: our own, and the sizes of the classic
// 32-bit layout of the same records.
constexpr UINT ClassicMixerLineSize = 168;
// Compared with cbStruct and nothing else: mixerGetLineControlsA accepts this size or our own,
// then passes the record on in our own layout whichever of the two was given.
constexpr UINT ClassicLineControlsSize = 24;
constexpr UINT ClassicControlDetailsSize = 24;

// Handles are values that no pointer to a live object and no device ID can
// take; they are never reused, so a stale handle is always recognised.
constexpr std::uintptr_t FirstHandle = 0x7A5E0000;
// Successive handles are 0x7A5E0000, 0x7A5E0010, 0x7A5E0020 and so on. One counter serves wave
// output, wave input and mixers, so a handle of one kind is not found in the map of another.
constexpr std::uintptr_t HandleStep = 0x10;

// One open wave stream, the value behind its handle. OpenStream adds an entry after the backend
// has opened successfully, so code that finds an entry may use its Queue and Impl without testing
// them for null.
struct TStreamEntry
{
    // The queue outlives the stream that moves its frames.
    std::unique_ptr<TWaveQueue> Queue;
    // Declared after Queue on purpose: members are destroyed in reverse order, so the stream goes
    // while the queue it refers to still exists. Moving the unique_ptrs into the map leaves both
    // objects at their addresses, which keeps that reference valid.
    std::unique_ptr<TWaveStreamImpl> Impl;
    TWaveDeviceImpl* Device = nullptr;
    UINT DeviceID = 0;
    // The last reset or close of the stream failed: its owner may have
    // given it up, and a new open of the device takes the device back.
    bool Failed = false;
};

// One open mixer handle. It owns nothing: the model belongs to TDevices::Models, and several
// handles may share one model, each with its own subscription. Erasing an entry therefore does not
// end its subscription; Unsubscribe has to come first.
struct TMixerEntry
{
    TMixerModel* Mixer = nullptr;
    UINT MixerID = 0;
    // What Subscribe returned, needed again for Unsubscribe. It has a meaning while Subscribed is
    // true; a mixer opened without a callback window keeps -1.
    int Token = -1;
    bool Subscribed = false;
};

// The whole state of the services apart from the handle counter. Device IDs are indexes into Outs,
// Ins and Mixers, whose raw pointers lead into Backends and Models. The set is built once by
// Register and then replaced as a whole, never edited, so IDs stay the same until the backends are
// replaced.
struct TDevices
{
    std::vector<std::unique_ptr<TSoundBackend>> Backends;
    std::vector<TWaveDeviceImpl*> Outs, Ins;
    // One line and control model per mixer of the backends.
    std::vector<std::unique_ptr<TMixerModel>> Models;
    // Points into Models at the same index, which is also the mixer ID; MixerBackend runs parallel
    // to both. The three must grow together.
    std::vector<TMixerModel*> Mixers;
    // Per backend: the global index of its first output and input device.
    std::vector<UINT> OutBase, InBase;
    std::vector<size_t> MixerBackend; // backend of each mixer
    // Keyed by handle value, with one map per direction, so that an input handle passed to a
    // waveOut call is answered with MMSYSERR_INVALHANDLE.
    std::map<std::uintptr_t, TStreamEntry> OutHandles, InHandles;
    std::map<std::uintptr_t, TMixerEntry> MixerHandles;
};

// Guards Devices, everything it points to and NextHandle. The public calls hold it while they call
// into a backend, and it is not recursive: a backend or notification that called a service
// function on the same thread would deadlock. Notifications therefore post messages instead of
// calling back.
std::mutex Lock;
TDevices* Devices = nullptr; // built on first use
// Not reset when the backends are replaced, so a handle from the old device list cannot match a
// stream of the new one.
std::uintptr_t NextHandle = FirstHandle;
bool PostRoutineAdded = false;

// Qt runs this while the application object is being destroyed and then forgets it. Clearing the
// flag lets Get register the routine again should the program create another application object.
void ShutdownAtExit()
{
    PostRoutineAdded = false;
    ShutdownSoundServices();
}

// Without a Qt application object the device threads are stopped here.
struct TShutdownAtExit
{
    // AtExit is defined after Lock in this file and so is destroyed before it, which means the
    // mutex can still be taken here. If the Qt routine has already run and no service was used
    // since, there is no device list left and this does nothing.
    ~TShutdownAtExit() { ShutdownSoundServices(); }
} AtExit;

// Flattens the devices of every backend into the global lists, in backend order, which fixes the
// IDs callers see. With two backends offering 1 and 2 outputs, OutBase becomes 0, 1 and the second
// output of the second backend gets the ID 1 + 1 = 2.
void Register(TDevices& d)
{
    d.Outs.clear();
    d.Ins.clear();
    d.Mixers.clear();
    d.Models.clear();
    d.OutBase.clear();
    d.InBase.clear();
    d.MixerBackend.clear();
    for (size_t b = 0; b < d.Backends.size(); ++b) {
        auto& be = *d.Backends[b];
        // The bases are taken before this backend's devices are appended; after the loops below
        // they would point past them.
        d.OutBase.push_back(static_cast<UINT>(d.Outs.size()));
        d.InBase.push_back(static_cast<UINT>(d.Ins.size()));
        for (auto* o : be.OutputDevices())
            if (o)
                d.Outs.push_back(o);
        for (auto* i : be.InputDevices())
            if (i)
                d.Ins.push_back(i);
        for (auto* m : be.Mixers())
            if (m) {
                // The model refers to the backend's mixer, so it must be destroyed before the
                // backend; Destroy keeps to that order.
                d.Models.push_back(std::make_unique<TMixerModel>(*m));
                d.Mixers.push_back(d.Models.back().get());
                d.MixerBackend.push_back(b);
            }
    }
}

// Closes what is still open, without messages, and frees the backends
// (which joins their threads).
void Destroy(TDevices* d)
{
    // The first replacement and a repeated shutdown have no old list. The callers have already
    // taken the list out of Devices and released Lock, so no service call can reach it any more.
    if (!d)
        return;
    // Subscriptions end first, while the models and the backends that report to them still exist.
    for (auto& [h, e] : d->MixerHandles)
        if (e.Subscribed)
            e.Mixer->Unsubscribe(e.Token);
    d->MixerHandles.clear();
    // Dropping an entry destroys the stream and then its queue without calling Close, hence no
    // close message. This comes before the backends are freed because the streams were opened on
    // their devices.
    d->OutHandles.clear();
    d->InHandles.clear();
    d->Mixers.clear();
    d->Models.clear();
    d->Backends.clear();
    delete d;
}

// The caller must hold Lock. The reference is good for as long as the lock is held; once it is
// released, another call may replace the list.
TDevices& Get()
{
    // Tested on every call, because the services may be used before the application object exists.
    // The routine is then added by the first call that finds one.
    if (!PostRoutineAdded && QCoreApplication::instance()) {
        qAddPostRoutine(ShutdownAtExit);
        PostRoutineAdded = true;
    }
    // Also the way back after ResetBackendsForTesting or ShutdownSoundServices: they leave Devices
    // null, and the next service call builds the default backends again.
    if (!Devices) {
        auto* d = new TDevices;
        d->Backends = detail::MakeDefaultBackends();
        Register(*d);
        Devices = d;
    }
    return *Devices;
}

// Needs Lock. A number is used up even if the open then fails, which leaves a gap and does no
// harm.
std::uintptr_t NewHandle()
{
    const std::uintptr_t h = NextHandle;
    NextHandle += HandleStep;
    return h;
}

// Dest is filled with zeros first and at most Size - 1 characters are copied, so the text is
// always terminated: a name of 40 characters in a 32-byte field keeps its first 31. Size must be
// at least 1, or Size - 1 would wrap.
void CopyName(CHAR* Dest, size_t Size, const std::string& Name)
{
    std::memset(Dest, 0, Size);
    std::memcpy(Dest, Name.data(), std::min(Name.size(), Size - 1));
}

// Accepts no callback or a window; the thread, function and event kinds give false and leave
// Target as it was. A window callback with a null handle is accepted and behaves like no callback,
// since MakeNotify and mixerOpen test the target.
bool CallbackTypeValid(DWORD fdwOpen, DWORD_PTR dwCallback, HWND& Target)
{
    const DWORD type = fdwOpen & CALLBACK_TYPEMASK;
    if (type == CALLBACK_NULL) {
        Target = nullptr;
        return true;
    }
    if (type == CALLBACK_WINDOW) {
        Target = reinterpret_cast<HWND>(dwCallback);
        return true;
    }
    return false;
}

// The checks every PCM or float wave format must pass before a backend sees it.
bool FormatConsistent(const WAVEFORMATEX& f)
{
    constexpr WORD WaveFormatIeeeFloat = 3;
    if (f.wFormatTag != WAVE_FORMAT_PCM && f.wFormatTag != WaveFormatIeeeFloat)
        return false;
    if (f.nChannels == 0 || f.nSamplesPerSec == 0 || f.wBitsPerSample == 0 ||
        f.wBitsPerSample % 8 != 0)
        return false;
    // For 16-bit stereo this is 2 * 16 / 8 = 4 bytes per frame, so at 44100 frames per second
    // nAvgBytesPerSec must be 176400. The result cannot be 0 after the checks above, which
    // TWaveQueue relies on when it divides by the frame size.
    const unsigned align = unsigned(f.nChannels) * f.wBitsPerSample / 8;
    if (f.nBlockAlign != align)
        return false;
    // Multiplied in 64 bits: 0x40000000 frames per second times 4 bytes would wrap to 0 in 32 bits
    // and match a byte rate of 0.
    return std::uint64_t(f.nAvgBytesPerSec) == std::uint64_t(f.nSamplesPerSec) * align;
}

// Binds window and handle by value, so the function depends on no map entry and may be called from
// a device thread. The handle becomes wParam. Without a window the result is a function that does
// nothing rather than an empty std::function, so it can be called without a test.
TNotify MakeNotify(HWND Target, std::uintptr_t Handle)
{
    if (!Target)
        return [](UINT, LPARAM) {};
    return [Target, Handle](UINT Msg, LPARAM l) {
        PostMessage(Target, Msg, static_cast<WPARAM>(Handle), l);
    };
}

// ---- wave devices, one template for both directions -------------------------

struct TOutSide
{
    // Decides in OpenStream whether the queue plays or records. The templates below take TOutSide
    // or TInSide as Side and reach the right device list and handle map through it.
    static constexpr bool Capture = false;
    static std::vector<TWaveDeviceImpl*>& List(TDevices& d) { return d.Outs; }
    static std::map<std::uintptr_t, TStreamEntry>& Handles(TDevices& d) { return d.OutHandles; }
};
struct TInSide
{
    static constexpr bool Capture = true;
    static std::vector<TWaveDeviceImpl*>& List(TDevices& d) { return d.Ins; }
    static std::map<std::uintptr_t, TStreamEntry>& Handles(TDevices& d) { return d.InHandles; }
};

// A device ID, WAVE_MAPPER (the first device) or an open handle of this side.
template <class Side> TWaveDeviceImpl* ResolveDevice(TDevices& d, UINT_PTR Id, MMRESULT& Result)
{
    auto& list = Side::List(d);
    // WAVE_MAPPER is a 32-bit -1, while a caller's -1 widened to a 64-bit UINT_PTR has all 64 bits
    // set. The two differ there, so both are tested.
    if (Id == WAVE_MAPPER || Id == UINT_PTR(-1)) {
        if (list.empty()) {
            Result = MMSYSERR_BADDEVICEID;
            return nullptr;
        }
        return list.front();
    }
    // IDs are tried before handles. They cannot be confused, as handles start at 0x7A5E0000, far
    // above any real device count. Result is written on failure only, so callers must set it
    // beforehand.
    if (Id < list.size())
        return list[Id];
    auto& handles = Side::Handles(d);
    if (auto it = handles.find(Id); it != handles.end())
        return it->second.Device;
    Result = MMSYSERR_BADDEVICEID;
    return nullptr;
}

template <class Side, class Caps> MMRESULT GetCaps(UINT_PTR Id, Caps* Out, UINT Size)
{
    if (!Out || Size == 0)
        return MMSYSERR_INVALPARAM;
    std::lock_guard g(Lock);
    MMRESULT r = MMSYSERR_NOERROR;
    TWaveDeviceImpl* dev = ResolveDevice<Side>(Get(), Id, r);
    if (!dev)
        return r;
    const DWORD formats = dev->Formats();
    const std::string name = dev->Name();
    // Both must be missing: a device with a name but no standard formats is still described.
    if (name.empty() && formats == 0)
        return MMSYSERR_NODRIVER; // a device that has gone
    Caps c{};
    c.wMid = 0xFFFF;
    c.wPid = 0xFFFF;
    c.vDriverVersion = 0x0100;
    CopyName(c.szPname, sizeof c.szPname, name);
    c.dwFormats = formats;
    c.wChannels = dev->Channels();
    // Copies no more than the caller has room for: a shorter record receives the leading fields,
    // and in a longer one the bytes after our record stay untouched.
    std::memcpy(Out, &c, std::min<size_t>(Size, sizeof c));
    return MMSYSERR_NOERROR;
}

// Opens a stream, or with WAVE_FORMAT_QUERY just asks whether it could be opened. The arguments,
// flags and format are checked before a device is chosen. A null Handle is allowed for a query
// only, and a query returns before anything is changed.
template <class Side>
MMRESULT OpenStream(std::uintptr_t* Handle, UINT DeviceID, const WAVEFORMATEX* Format,
                    DWORD_PTR Callback, DWORD Flags)
{
    const bool query = (Flags & WAVE_FORMAT_QUERY) != 0;
    if (!Format || (!Handle && !query))
        return MMSYSERR_INVALPARAM;
    HWND target = nullptr;
    if (!CallbackTypeValid(Flags, Callback, target))
        return MMSYSERR_INVALFLAG;
    if (Flags & ~(CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC))
        return MMSYSERR_INVALFLAG;
    std::lock_guard g(Lock);
    TDevices& d = Get();
    auto& list = Side::List(d);
    WAVEFORMATEX fmt;
    // Reads a full WAVEFORMATEX, so the caller's record must be at least that long even for plain
    // PCM.
    std::memcpy(&fmt, Format, sizeof fmt);
    if (!FormatConsistent(fmt))
        return WAVERR_BADFORMAT;
    TWaveDeviceImpl* dev = nullptr;
    UINT id = DeviceID;
    if (DeviceID == WAVE_MAPPER) {
        // The first device that takes the format.
        for (UINT i = 0; i < list.size() && !dev; ++i)
            if (list[i]->QueryFormat(fmt) == MMSYSERR_NOERROR) {
                dev = list[i];
                id = i;
            }
        // With no device at all the ID is at fault; with devices that all refuse, the format is.
        if (!dev)
            return list.empty() ? MMSYSERR_BADDEVICEID : WAVERR_BADFORMAT;
    } else {
        if (DeviceID >= list.size())
            return MMSYSERR_BADDEVICEID;
        dev = list[DeviceID];
    }
    if (query)
        return dev->QueryFormat(fmt);
    *Handle = 0;
    // A stream of this device whose reset or close failed was given up by
    // its owner once the device is opened again: it is closed for good
    // (without messages), so that the device is free for the new stream.
    auto& handles = Side::Handles(d);
    // Erasing destroys the failed stream here, before the new Open below asks for the same device.
    // Its old handle is unknown from now on. Streams of this device that have not failed stay
    // open, and whether the device can be opened again beside them is for the backend to say.
    for (auto it = handles.begin(); it != handles.end();)
        it = it->second.Failed && it->second.Device == dev ? handles.erase(it) : std::next(it);
    // The handle is needed before the open, because the backend posts the open notification from
    // within Open and that message already carries the handle.
    const std::uintptr_t h = NewHandle();
    auto queue =
        std::make_unique<TWaveQueue>(Side::Capture, fmt.nBlockAlign, MakeNotify(target, h));
    // Must come before Open, since the stream may move frames as soon as it exists. The result may
    // be ignored: a format that cannot be scaled plays at unity, and SetWaveOutGain reports it
    // later.
    if (!Side::Capture)
        queue->Gain()->SetFormat(fmt);
    // Declared after queue so that on an early return below a stream that refers to the queue is
    // destroyed before it.
    std::unique_ptr<TWaveStreamImpl> stream;
    const MMRESULT r = dev->Open(fmt, *queue, stream);
    if (r != MMSYSERR_NOERROR)
        return r;
    if (!stream)
        return MMSYSERR_ERROR;
    auto& e = handles[h];
    e.Queue = std::move(queue);
    e.Impl = std::move(stream);
    e.Device = dev;
    e.DeviceID = id;
    *Handle = h;
    return MMSYSERR_NOERROR;
}

// Looks up an open stream and runs f on it with Lock held, so the stream cannot be closed or
// replaced during the call. For the same reason f must not call any service function that takes
// Lock.
template <class Side, class F> MMRESULT WithStream(std::uintptr_t Handle, F&& f)
{
    std::lock_guard g(Lock);
    auto& handles = Side::Handles(Get());
    auto it = handles.find(Handle);
    if (it == handles.end())
        return MMSYSERR_INVALHANDLE;
    return f(*it->second.Impl);
}

// A reset: a failure marks the stream as possibly given up.
template <class Side> MMRESULT ResetStream(std::uintptr_t Handle)
{
    std::lock_guard g(Lock);
    auto& handles = Side::Handles(Get());
    auto it = handles.find(Handle);
    if (it == handles.end())
        return MMSYSERR_INVALHANDLE;
    const MMRESULT r = it->second.Impl->Reset();
    // A later reset that succeeds clears the mark again. Fail, retry, succeed leaves the stream in
    // the list when its device is next opened; fail and nothing more lets OpenStream drop it.
    it->second.Failed = r != MMSYSERR_NOERROR;
    return r;
}

// Shared path of prepare, unprepare and write or add buffer; Op is a virtual method, so the
// backend's override runs. The record's pointer and size are checked first, then the handle, then
// the buffer: an empty buffer on a stale handle gives MMSYSERR_INVALHANDLE. Unpreparing needs a
// non-empty buffer too.
template <class Side>
MMRESULT HeaderCall(std::uintptr_t Handle, WAVEHDR* Hdr, UINT Size,
                    MMRESULT (TWaveStreamImpl::*Op)(WAVEHDR*))
{
    if (!Hdr || Size < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    return WithStream<Side>(Handle, [&](TWaveStreamImpl& s) {
        if (!Hdr->lpData || Hdr->dwBufferLength == 0)
            return MMSYSERR_INVALPARAM;
        return (s.*Op)(Hdr);
    });
}

// Success erases the entry, which frees the stream and its queue and makes the handle unknown. On
// any error the entry stays and the caller can try again, for WAVERR_STILLPLAYING after a reset.
template <class Side> MMRESULT CloseStream(std::uintptr_t Handle)
{
    std::lock_guard g(Lock);
    auto& handles = Side::Handles(Get());
    auto it = handles.find(Handle);
    if (it == handles.end())
        return MMSYSERR_INVALHANDLE;
    const MMRESULT r = it->second.Impl->Close();
    if (r == MMSYSERR_NOERROR)
        handles.erase(it);
    else if (r != WAVERR_STILLPLAYING)
        it->second.Failed = true; // a close refused for queued buffers stays as it was
    return r;
}

template <class Side> MMRESULT Position(std::uintptr_t Handle, MMTIME* Time, UINT Size)
{
    if (!Time || Size < sizeof(MMTIME))
        return MMSYSERR_INVALPARAM;
    return WithStream<Side>(Handle, [&](TWaveStreamImpl& s) { return s.GetPosition(Time); });
}

// ---- error texts -------------------------------------------------------------

const char* ErrorText(MMRESULT Code)
{
    switch (Code) {
    case MMSYSERR_NOERROR:
        return "The command was carried out.";
    case MMSYSERR_ERROR:
        return "Unspecified error.";
    case MMSYSERR_BADDEVICEID:
        return "The device ID is out of range for this system.";
    case MMSYSERR_NOTENABLED:
        return "The driver is not enabled.";
    case MMSYSERR_ALLOCATED:
        return "The device is already in use. Wait until it is free, then try again.";
    case MMSYSERR_INVALHANDLE:
        return "The device handle is not valid.";
    case MMSYSERR_NODRIVER:
        return "There is no driver for this device.";
    case MMSYSERR_NOMEM:
        return "There is not enough memory for this task.";
    case MMSYSERR_NOTSUPPORTED:
        return "The driver does not support this function.";
    case MMSYSERR_BADERRNUM:
        return "The error number is not defined in the system.";
    case MMSYSERR_INVALFLAG:
        return "An invalid flag was passed to a system function.";
    case MMSYSERR_INVALPARAM:
        return "An invalid parameter was passed to a system function.";
    case MMSYSERR_HANDLEBUSY:
        return "The handle is in use on another thread.";
    case MMSYSERR_INVALIDALIAS:
        return "The alias was not found.";
    case MMSYSERR_BADDB:
        return "The device database is damaged.";
    case MMSYSERR_KEYNOTFOUND:
        return "The database key was not found.";
    case MMSYSERR_READERROR:
        return "The device database cannot be read.";
    case MMSYSERR_WRITEERROR:
        return "The device database cannot be written.";
    case MMSYSERR_DELETEERROR:
        return "The database entry cannot be deleted.";
    case MMSYSERR_VALNOTFOUND:
        return "The database value was not found.";
    case MMSYSERR_NODRIVERCB:
        return "The driver does not call back.";
    case MMSYSERR_MOREDATA:
        return "There is more data to be returned.";
    case WAVERR_BADFORMAT:
        return "The wave format is not supported by the device.";
    case WAVERR_STILLPLAYING:
        return "The device is still playing or recording queued buffers. Reset it first.";
    case WAVERR_UNPREPARED:
        return "The wave header was not prepared. Prepare it, then try again.";
    case WAVERR_SYNC:
        return "The device is synchronous and needs the WAVE_ALLOWSYNC flag.";
    case MIXERR_INVALLINE:
        return "The mixer line is not valid.";
    case MIXERR_INVALCONTROL:
        return "The mixer control is not valid.";
    case MIXERR_INVALVALUE:
        return "The value is out of range for the mixer control.";
    default:
        return nullptr;
    }
}

// Asks the backends' own error texts first and then the table above. Text is emptied beforehand,
// so an unknown code leaves an empty string along with MMSYSERR_BADERRNUM. Lock is not taken, and
// no device list is built for this.
MMRESULT GetErrorText(MMRESULT Code, char* Text, UINT Size)
{
    if (!Text || Size == 0)
        return MMSYSERR_INVALPARAM;
    Text[0] = '\0';
    if (detail::BackendErrorText(Code, Text, std::min<UINT>(Size, MAXERRORLENGTH)))
        return MMSYSERR_NOERROR;
    const char* t = ErrorText(Code);
    if (!t)
        return MMSYSERR_BADERRNUM;
    // Leaves room for the terminator. With Size 12 the 28 characters of "The command was carried
    // out." are cut to 11, giving "The command".
    const size_t n = std::min<size_t>(std::strlen(t), std::min<UINT>(Size, MAXERRORLENGTH) - 1);
    std::memcpy(Text, t, n);
    Text[n] = '\0';
    return MMSYSERR_NOERROR;
}

// ---- mixers ------------------------------------------------------------------

// The mixer an object names: a mixer ID or handle, a wave device ID or
// handle, depending on the MIXER_OBJECTF_* bits of Flags.
MMRESULT ResolveMixer(TDevices& d, HMIXEROBJ Obj, DWORD Flags, TMixerModel*& Mixer, UINT& MixerID)
{
    const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(Obj);
    // Finds the model by the identity of the backend's mixer object, since a wave device knows its
    // mixer but not its global ID. A device without a mixer, or with one its backend did not list,
    // gives MMSYSERR_NODRIVER.
    auto byWave = [&](TWaveDeviceImpl* dev) -> MMRESULT {
        TMixerDeviceImpl* m = dev->Mixer();
        if (!m)
            return MMSYSERR_NODRIVER;
        auto it = std::find_if(d.Mixers.begin(), d.Mixers.end(),
                               [m](const TMixerModel* x) { return &x->Device() == m; });
        if (it == d.Mixers.end())
            return MMSYSERR_NODRIVER;
        Mixer = *it;
        MixerID = static_cast<UINT>(it - d.Mixers.begin());
        return MMSYSERR_NOERROR;
    };
    switch (Flags & MIXER_OBJECTF_TYPEMASK) {
    case MIXER_OBJECTF_MIXER:
        if (v < d.Mixers.size()) {
            Mixer = d.Mixers[v];
            MixerID = static_cast<UINT>(v);
            return MMSYSERR_NOERROR;
        }
        [[fallthrough]]; // an open handle given without its flag is taken too
    case MIXER_OBJECTF_HMIXER: {
        auto it = d.MixerHandles.find(v);
        // The error depends on what the caller seems to have meant. With two mixers, a plain 7 is
        // a bad device ID; 0x7A5E0010 after its mixer was closed, or any unknown value passed with
        // a handle flag, is a bad handle.
        if (it == d.MixerHandles.end())
            return (Flags & MIXER_OBJECTF_HANDLE) || v >= FirstHandle ? MMSYSERR_INVALHANDLE
                                                                      : MMSYSERR_BADDEVICEID;
        Mixer = it->second.Mixer;
        MixerID = it->second.MixerID;
        return MMSYSERR_NOERROR;
    }
    case MIXER_OBJECTF_WAVEOUT:
        // Unlike the wave calls, this takes real indexes only: WAVE_MAPPER is beyond the list and
        // gives MMSYSERR_BADDEVICEID.
        if (v >= d.Outs.size())
            return MMSYSERR_BADDEVICEID;
        return byWave(d.Outs[v]);
    case MIXER_OBJECTF_WAVEIN:
        if (v >= d.Ins.size())
            return MMSYSERR_BADDEVICEID;
        return byWave(d.Ins[v]);
    case MIXER_OBJECTF_HWAVEOUT: {
        auto it = d.OutHandles.find(v);
        return it == d.OutHandles.end() ? MMSYSERR_INVALHANDLE : byWave(it->second.Device);
    }
    case MIXER_OBJECTF_HWAVEIN: {
        auto it = d.InHandles.find(v);
        return it == d.InHandles.end() ? MMSYSERR_INVALHANDLE : byWave(it->second.Device);
    }
    default:
        return MMSYSERR_INVALFLAG;
    }
}

// Target.dwDeviceID of a line is the backend's own device index; callers
// see the index in the one list.
void MapTarget(TDevices& d, UINT MixerID, MIXERLINEA& Line)
{
    // If the backend's first output is global device 2, its own output 1 becomes 2 + 1 = 3. Lines
    // with another target type keep their ID. Call it once per record, as each call adds the base
    // again.
    const size_t b = d.MixerBackend[MixerID];
    if (Line.Target.dwType == MIXERLINE_TARGETTYPE_WAVEOUT)
        Line.Target.dwDeviceID += d.OutBase[b];
    else if (Line.Target.dwType == MIXERLINE_TARGETTYPE_WAVEIN)
        Line.Target.dwDeviceID += d.InBase[b];
}

} // namespace

// ---- configuration and testing hooks ----------------------------------------------

namespace vornik::platform {

// Takes ownership of the backends and makes them the device list. All handles of the old list
// become invalid.
void detail::ReplaceBackends(std::vector<std::unique_ptr<TSoundBackend>> Backends)
{
    TDevices* old = nullptr;
    {
        std::lock_guard g(Lock);
        old = Devices;
        auto* d = new TDevices;
        d->Backends = std::move(Backends);
        Register(*d);
        Devices = d;
    }
    // Done after Lock is released: freeing the backends waits for their threads, and other service
    // calls need not wait along with it.
    Destroy(old);
}

void InstallBackendsForTesting(std::vector<std::unique_ptr<TSoundBackend>> Backends)
{
    detail::ReplaceBackends(std::move(Backends));
}

void ResetBackendsForTesting()
{
    TDevices* old = nullptr;
    {
        std::lock_guard g(Lock);
        old = Devices;
        Devices = nullptr;
    }
    Destroy(old);
}

// Nothing is shut for good: a service call made afterwards builds the default backends anew.
void ShutdownSoundServices()
{
    ResetBackendsForTesting();
}

// The pointer is used after Lock has been released, so the caller must drop it before the backends
// are replaced or shut down. Null means an ID out of range or a device without a fixture.
TFixtureControl* WaveInFixture(UINT DeviceID)
{
    std::lock_guard g(Lock);
    auto& d = Get();
    return DeviceID < d.Ins.size() ? d.Ins[DeviceID]->Fixture() : nullptr;
}

TFixtureControl* WaveOutFixture(UINT DeviceID)
{
    std::lock_guard g(Lock);
    auto& d = Get();
    return DeviceID < d.Outs.size() ? d.Outs[DeviceID]->Fixture() : nullptr;
}

bool HasSteppedClock()
{
    std::lock_guard g(Lock);
    auto& d = Get();
    return std::any_of(d.Backends.begin(), d.Backends.end(),
                       [](const auto& b) { return b->SteppedClock(); });
}

// Every stepped backend advances by the same number of frames, and those with a running clock are
// left alone. Buffers finished on the way are announced by posted messages, which the caller's
// window receives later and not during this call.
void AdvanceSteppedClocks(std::uint64_t Frames)
{
    std::lock_guard g(Lock);
    for (auto& b : Get().Backends)
        if (b->SteppedClock())
            b->AdvanceClock(Frames);
}

// The texts are joined in backend order with nothing between them. A backend that cannot tell adds
// nothing, so two reports can be compared as long as the backends are the same.
std::string MixerStateReport()
{
    std::lock_guard g(Lock);
    std::string Report;
    for (auto& b : Get().Backends)
        Report += b->MixerStateReport();
    return Report;
}

// 0 can mean that nothing was lost, that the device does not count, or that the ID is out of
// range.
std::uint64_t WaveInFramesLost(UINT DeviceID)
{
    std::lock_guard g(Lock);
    auto& d = Get();
    return DeviceID < d.Ins.size() ? d.Ins[DeviceID]->FramesLost() : 0;
}

bool WaveOutToSoundServer(UINT DeviceID)
{
    std::lock_guard g(Lock);
    auto& d = Get();
    return DeviceID < d.Outs.size() && d.Outs[DeviceID]->SoundServer();
}

// The gain belongs to this stream's queue and ends with the stream; a new open starts at unity.
// Values are clamped, so 1.5 acts as 1.
MMRESULT SetWaveOutGain(HWAVEOUT Handle, double Gain0, double Gain1)
{
    std::lock_guard g(Lock);
    auto& handles = TOutSide::Handles(Get());
    auto it = handles.find(reinterpret_cast<std::uintptr_t>(Handle));
    if (it == handles.end())
        return MMSYSERR_INVALHANDLE;
    return it->second.Queue->Gain()->Set(Gain0, Gain1) ? MMSYSERR_NOERROR : MMSYSERR_NOTSUPPORTED;
}

} // namespace vornik::platform

// ---- waveform output -----------------------------------------------------------------

UINT waveOutGetNumDevs()
{
    std::lock_guard g(Lock);
    return static_cast<UINT>(Get().Outs.size());
}

MMRESULT waveOutGetDevCapsA(UINT_PTR uDeviceID, WAVEOUTCAPSA* pwoc, UINT cbwoc)
{
    return GetCaps<TOutSide>(uDeviceID, pwoc, cbwoc);
}

MMRESULT waveOutGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText)
{
    return GetErrorText(mmrError, pszText, cchText);
}

// The instance argument is ignored, as messages carry the handle instead.
MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR, DWORD fdwOpen)
{
    std::uintptr_t h = 0;
    const MMRESULT r =
        OpenStream<TOutSide>(phwo ? &h : nullptr, uDeviceID, pwfx, dwCallback, fdwOpen);
    // On failure h is still 0, so the caller's variable is cleared rather than left with an old
    // handle. A query does not touch it.
    if (phwo && !(fdwOpen & WAVE_FORMAT_QUERY))
        *phwo = reinterpret_cast<HWAVEOUT>(h);
    return r;
}

MMRESULT waveOutClose(HWAVEOUT hwo)
{
    return CloseStream<TOutSide>(reinterpret_cast<std::uintptr_t>(hwo));
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    return HeaderCall<TOutSide>(reinterpret_cast<std::uintptr_t>(hwo), pwh, cbwh,
                                &TWaveStreamImpl::Prepare);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    return HeaderCall<TOutSide>(reinterpret_cast<std::uintptr_t>(hwo), pwh, cbwh,
                                &TWaveStreamImpl::Unprepare);
}

MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)
{
    return HeaderCall<TOutSide>(reinterpret_cast<std::uintptr_t>(hwo), pwh, cbwh,
                                &TWaveStreamImpl::Submit);
}

MMRESULT waveOutReset(HWAVEOUT hwo)
{
    return ResetStream<TOutSide>(reinterpret_cast<std::uintptr_t>(hwo));
}

MMRESULT waveOutGetPosition(HWAVEOUT hwo, MMTIME* pmmt, UINT cbmmt)
{
    return Position<TOutSide>(reinterpret_cast<std::uintptr_t>(hwo), pmmt, cbmmt);
}

// ---- waveform input --------------------------------------------------------------------

UINT waveInGetNumDevs()
{
    std::lock_guard g(Lock);
    return static_cast<UINT>(Get().Ins.size());
}

MMRESULT waveInGetDevCapsA(UINT_PTR uDeviceID, WAVEINCAPSA* pwic, UINT cbwic)
{
    return GetCaps<TInSide>(uDeviceID, pwic, cbwic);
}

MMRESULT waveInGetErrorTextA(MMRESULT mmrError, char* pszText, UINT cchText)
{
    return GetErrorText(mmrError, pszText, cchText);
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR, DWORD fdwOpen)
{
    std::uintptr_t h = 0;
    const MMRESULT r =
        OpenStream<TInSide>(phwi ? &h : nullptr, uDeviceID, pwfx, dwCallback, fdwOpen);
    if (phwi && !(fdwOpen & WAVE_FORMAT_QUERY))
        *phwi = reinterpret_cast<HWAVEIN>(h);
    return r;
}

MMRESULT waveInClose(HWAVEIN hwi)
{
    return CloseStream<TInSide>(reinterpret_cast<std::uintptr_t>(hwi));
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh)
{
    return HeaderCall<TInSide>(reinterpret_cast<std::uintptr_t>(hwi), pwh, cbwh,
                               &TWaveStreamImpl::Prepare);
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh)
{
    return HeaderCall<TInSide>(reinterpret_cast<std::uintptr_t>(hwi), pwh, cbwh,
                               &TWaveStreamImpl::Unprepare);
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh)
{
    return HeaderCall<TInSide>(reinterpret_cast<std::uintptr_t>(hwi), pwh, cbwh,
                               &TWaveStreamImpl::Submit);
}

MMRESULT waveInStart(HWAVEIN hwi)
{
    return WithStream<TInSide>(reinterpret_cast<std::uintptr_t>(hwi),
                               [](TWaveStreamImpl& s) { return s.Start(); });
}

// A failure here is returned but does not mark the stream as failed; resets and closes do that.
MMRESULT waveInStop(HWAVEIN hwi)
{
    return WithStream<TInSide>(reinterpret_cast<std::uintptr_t>(hwi),
                               [](TWaveStreamImpl& s) { return s.Stop(); });
}

MMRESULT waveInReset(HWAVEIN hwi)
{
    return ResetStream<TInSide>(reinterpret_cast<std::uintptr_t>(hwi));
}

MMRESULT waveInGetPosition(HWAVEIN hwi, MMTIME* pmmt, UINT cbmmt)
{
    return Position<TInSide>(reinterpret_cast<std::uintptr_t>(hwi), pmmt, cbmmt);
}

// ---- mixer -----------------------------------------------------------------------------------

UINT mixerGetNumDevs()
{
    std::lock_guard g(Lock);
    return static_cast<UINT>(Get().Mixers.size());
}

MMRESULT mixerGetDevCapsA(UINT_PTR uMxId, MIXERCAPSA* pmxcaps, UINT cbmxcaps)
{
    if (!pmxcaps || cbmxcaps == 0)
        return MMSYSERR_INVALPARAM;
    std::lock_guard g(Lock);
    TDevices& d = Get();
    TMixerModel* m = nullptr;
    UINT id = 0;
    // An ID, or an open mixer handle.
    const MMRESULT r =
        ResolveMixer(d, reinterpret_cast<HMIXEROBJ>(uMxId), MIXER_OBJECTF_MIXER, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    // Filled locally first, so that a failing query leaves the caller's record as it was.
    MIXERCAPSA caps{};
    const MMRESULT c = m->GetCaps(caps);
    if (c != MMSYSERR_NOERROR)
        return c;
    std::memcpy(pmxcaps, &caps, std::min<size_t>(cbmxcaps, sizeof caps));
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId)
{
    if (!puMxId)
        return MMSYSERR_INVALPARAM;
    if (fdwId & ~MIXER_OBJECTF_TYPEMASK)
        return MMSYSERR_INVALFLAG;
    std::lock_guard g(Lock);
    TMixerModel* m = nullptr;
    UINT id = 0;
    const MMRESULT r = ResolveMixer(Get(), hmxobj, fdwId, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    *puMxId = id;
    return MMSYSERR_NOERROR;
}

MMRESULT mixerOpen(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen)
{
    if (!phmx)
        return MMSYSERR_INVALPARAM;
    HWND target = nullptr;
    // Checked before the mixer is looked up, so a wrong callback kind is reported even if the ID
    // is wrong too.
    if (!CallbackTypeValid(fdwOpen, dwCallback, target))
        return MMSYSERR_INVALFLAG;
    if (fdwOpen & ~(CALLBACK_TYPEMASK | MIXER_OBJECTF_TYPEMASK))
        return MMSYSERR_INVALFLAG;
    std::lock_guard g(Lock);
    TDevices& d = Get();
    TMixerModel* m = nullptr;
    UINT id = 0;
    // uMxId is 32 bits wide. Handle values start at 0x7A5E0000 and so fit, which lets an open
    // handle be passed here in place of an ID.
    const MMRESULT r =
        ResolveMixer(d, reinterpret_cast<HMIXEROBJ>(static_cast<std::uintptr_t>(uMxId)),
                     fdwOpen & MIXER_OBJECTF_TYPEMASK, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    // The backend can refuse here. Nothing has been stored yet, so there is nothing to undo.
    if (const MMRESULT o = m->Open(); o != MMSYSERR_NOERROR)
        return o;
    const std::uintptr_t h = NewHandle();
    TMixerEntry e;
    e.Mixer = m;
    e.MixerID = id;
    // Without a window no subscription is made, and mixerClose then has none to end. The handle
    // must exist by now because the messages carry it.
    if (target) {
        e.Token = m->Subscribe(MakeNotify(target, h));
        e.Subscribed = true;
    }
    d.MixerHandles[h] = e;
    *phmx = reinterpret_cast<HMIXER>(h);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER hmx)
{
    std::lock_guard g(Lock);
    TDevices& d = Get();
    auto it = d.MixerHandles.find(reinterpret_cast<std::uintptr_t>(hmx));
    if (it == d.MixerHandles.end())
        return MMSYSERR_INVALHANDLE;
    if (it->second.Subscribed)
        it->second.Mixer->Unsubscribe(it->second.Token);
    d.MixerHandles.erase(it);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo)
{
    if (!pmxl)
        return MMSYSERR_INVALPARAM;
    if (pmxl->cbStruct != sizeof(MIXERLINEA) && pmxl->cbStruct != ClassicMixerLineSize)
        return MMSYSERR_INVALPARAM;
    const DWORD query = fdwInfo & MIXER_GETLINEINFOF_QUERYMASK;
    // The query kinds are consecutive numbers rather than separate bits, hence the comparison with
    // the highest. Any bit outside the query and object masks is refused.
    if (query > MIXER_GETLINEINFOF_TARGETTYPE ||
        (fdwInfo & ~(MIXER_GETLINEINFOF_QUERYMASK | MIXER_OBJECTF_TYPEMASK)))
        return MMSYSERR_INVALFLAG;
    std::lock_guard g(Lock);
    TDevices& d = Get();
    TMixerModel* m = nullptr;
    UINT id = 0;
    MMRESULT r = ResolveMixer(d, hmxobj, fdwInfo & MIXER_OBJECTF_TYPEMASK, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    MIXERLINEA line;
    std::memcpy(&line, pmxl, sizeof line);
    // The model sees our own size whichever one the caller gave; the caller's value is put back
    // before the copy out. Since the work is done on a local record, an error leaves the caller's
    // unchanged.
    line.cbStruct = sizeof(MIXERLINEA);
    r = m->GetLineInfo(line, query);
    if (r != MMSYSERR_NOERROR)
        return r;
    MapTarget(d, id, line);
    line.cbStruct = pmxl->cbStruct;
    std::memcpy(pmxl, &line, sizeof line);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControlsA(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls)
{
    if (!pmxlc)
        return MMSYSERR_INVALPARAM;
    if (pmxlc->cbStruct != sizeof(MIXERLINECONTROLSA) && pmxlc->cbStruct != ClassicLineControlsSize)
        return MMSYSERR_INVALPARAM;
    const DWORD query = fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK;
    if (query > MIXER_GETLINECONTROLSF_ONEBYTYPE ||
        (fdwControls & ~(MIXER_GETLINECONTROLSF_QUERYMASK | MIXER_OBJECTF_TYPEMASK)))
        return MMSYSERR_INVALFLAG;
    // The array is the caller's, and cbmxctrl is the size of one element. A larger element is
    // accepted, a smaller one could not hold a control.
    if (!pmxlc->pamxctrl || pmxlc->cbmxctrl < sizeof(MIXERCONTROLA))
        return MMSYSERR_INVALPARAM;
    // The count matters when all controls are asked for; the two single-control queries are let
    // through without it.
    if (query == MIXER_GETLINECONTROLSF_ALL && pmxlc->cControls == 0)
        return MMSYSERR_INVALPARAM;
    std::lock_guard g(Lock);
    TMixerModel* m = nullptr;
    UINT id = 0;
    const MMRESULT r = ResolveMixer(Get(), hmxobj, fdwControls & MIXER_OBJECTF_TYPEMASK, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    return m->GetLineControls(*pmxlc, query);
}

namespace {

// The checks that need no mixer, shared by reading and writing and made before Lock is taken.
// Whether the channel count and sizes suit the control is not decided here, as that depends on the
// control.
MMRESULT CheckDetails(const MIXERCONTROLDETAILS* d)
{
    if (!d)
        return MMSYSERR_INVALPARAM;
    if (d->cbStruct != sizeof(MIXERCONTROLDETAILS) && d->cbStruct != ClassicControlDetailsSize)
        return MMSYSERR_INVALPARAM;
    if (!d->paDetails || d->cbDetails == 0 || d->cChannels == 0)
        return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

} // namespace

MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails)
{
    if (const MMRESULT c = CheckDetails(pmxcd); c != MMSYSERR_NOERROR)
        return c;
    const DWORD query = fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK;
    if (query > MIXER_GETCONTROLDETAILSF_LISTTEXT ||
        (fdwDetails & ~(MIXER_GETCONTROLDETAILSF_QUERYMASK | MIXER_OBJECTF_TYPEMASK)))
        return MMSYSERR_INVALFLAG;
    std::lock_guard g(Lock);
    TMixerModel* m = nullptr;
    UINT id = 0;
    const MMRESULT r = ResolveMixer(Get(), hmxobj, fdwDetails & MIXER_OBJECTF_TYPEMASK, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    return m->GetControlDetails(*pmxcd, query);
}

MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails)
{
    if (const MMRESULT c = CheckDetails(pmxcd); c != MMSYSERR_NOERROR)
        return c;
    const DWORD query = fdwDetails & MIXER_SETCONTROLDETAILSF_QUERYMASK;
    if (query > MIXER_SETCONTROLDETAILSF_CUSTOM ||
        (fdwDetails & ~(MIXER_SETCONTROLDETAILSF_QUERYMASK | MIXER_OBJECTF_TYPEMASK)))
        return MMSYSERR_INVALFLAG;
    std::lock_guard g(Lock);
    TMixerModel* m = nullptr;
    UINT id = 0;
    const MMRESULT r = ResolveMixer(Get(), hmxobj, fdwDetails & MIXER_OBJECTF_TYPEMASK, m, id);
    if (r != MMSYSERR_NOERROR)
        return r;
    return m->SetControlDetails(*pmxcd, query);
}
