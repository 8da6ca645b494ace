// The buffer queue of one open wave stream (see uWaveQueue.h).
#include "uWaveQueue.h"

#include <algorithm>
#include <cstring>

namespace vornik::platform {

// Keeps the headers of one wave stream in a deque and moves frames through them under one lock. A
// header enters through Submit and leaves through HandBack, which changes its flags and posts its
// message; Abandon drops headers without one. In playback FCur, FOffset and the loop fields mark
// the next frame: AtFrame finds it, Fetch or Skip moves past it and FinishHeader retires the
// header. Recording fills the front header, counting in its dwBytesRecorded. Private helpers such
// as HandBack and AtFrame expect the lock to be held already. A frame size of 0 is taken as 1,
// which keeps the divisions defined.
TWaveQueue::TWaveQueue(bool Capture, unsigned FrameBytes, TNotify Notify)
    : FCapture(Capture), FFrameBytes(FrameBytes == 0 ? 1 : FrameBytes), FNotify(std::move(Notify))
{
}

bool TWaveQueue::Queued(const WAVEHDR* Hdr) const
{
    return std::find(FQueue.begin(), FQueue.end(), Hdr) != FQueue.end();
}

MMRESULT TWaveQueue::Prepare(WAVEHDR* Hdr)
{
    std::lock_guard g(FLock);
    if (Queued(Hdr))
        return WAVERR_STILLPLAYING;
    Hdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT TWaveQueue::Unprepare(WAVEHDR* Hdr)
{
    std::lock_guard g(FLock);
    if (Queued(Hdr))
        return WAVERR_STILLPLAYING;
    Hdr->dwFlags &= ~(WHDR_PREPARED | WHDR_INQUEUE);
    return MMSYSERR_NOERROR;
}

MMRESULT TWaveQueue::Submit(WAVEHDR* Hdr)
{
    std::lock_guard g(FLock);
    if (!(Hdr->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (Queued(Hdr))
        return WAVERR_STILLPLAYING;
    Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (FCapture)
        Hdr->dwBytesRecorded = 0;
    FQueue.push_back(Hdr);
    return MMSYSERR_NOERROR;
}

void TWaveQueue::HandBack(WAVEHDR* Hdr)
{
    // The flags change before the message is posted, so a receiver that reacts at once already
    // finds the header done. Callers take the header out of FQueue first, while holding FLock.
    Hdr->dwFlags = (Hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    PostLocked(FCapture ? MM_WIM_DATA : MM_WOM_DONE, reinterpret_cast<LPARAM>(Hdr));
}

void TWaveQueue::PostLocked(UINT Msg, LPARAM lParam)
{
    if (!FSilent && FNotify)
        FNotify(Msg, lParam);
}

void TWaveQueue::ReturnAll(bool FillSilence, bool Unsigned8)
{
    std::lock_guard g(FLock);
    while (!FQueue.empty()) {
        WAVEHDR* h = FQueue.front();
        FQueue.pop_front();
        if (FCapture && FillSilence && h->dwBufferLength > h->dwBytesRecorded)
            std::memset(h->lpData + h->dwBytesRecorded, Unsigned8 ? 0x80 : 0,
                        h->dwBufferLength - h->dwBytesRecorded);
        HandBack(h);
    }
    // FLoopsLeft and FLoopPassFrames need no reset, because EnterHeader sets both when the next
    // loop opens.
    FCur = 0;
    FOffset = 0;
    FLoopStart = -1;
}

void TWaveQueue::ReturnPartial()
{
    std::lock_guard g(FLock);
    // Frames go into the front buffer until it is full, so no other buffer can be partly filled.
    if (FCapture && !FQueue.empty() && FQueue.front()->dwBytesRecorded > 0) {
        WAVEHDR* h = FQueue.front();
        FQueue.pop_front();
        HandBack(h);
    }
}

void TWaveQueue::Abandon()
{
    std::lock_guard g(FLock);
    for (WAVEHDR* h : FQueue)
        h->dwFlags &= ~WHDR_INQUEUE;
    FQueue.clear();
    FCur = 0;
    FOffset = 0;
    FLoopStart = -1;
}

bool TWaveQueue::Empty() const
{
    std::lock_guard g(FLock);
    return FQueue.empty();
}

std::size_t TWaveQueue::Size() const
{
    std::lock_guard g(FLock);
    return FQueue.size();
}

// ---- playback ------------------------------------------------------------------

void TWaveQueue::EnterHeader()
{
    WAVEHDR* h = FQueue[FCur];
    // The FLoopStart test keeps a loop that jumps back to its first header from starting its count
    // again; it also makes a WHDR_BEGINLOOP inside a running loop have no effect. A dwLoops of 0
    // counts as one pass.
    if (FOffset == 0 && FLoopStart < 0 && (h->dwFlags & WHDR_BEGINLOOP)) {
        FLoopStart = long(FCur);
        FLoopsLeft = h->dwLoops == 0 ? 1 : h->dwLoops;
        FLoopPassFrames = 0;
    }
}

void TWaveQueue::FinishHeader()
{
    WAVEHDR* h = FQueue[FCur];
    FOffset = 0;
    if (FLoopStart >= 0) {
        if (h->dwFlags & WHDR_ENDLOOP) {
            // Another pass, unless this was the last one or a pass that
            // played nothing (a loop of empty buffers would spin for ever).
            if (FLoopsLeft > 1 && FLoopPassFrames > 0) {
                // With dwLoops = 3 the count goes 3, 2, 1, so the headers play three times before
                // they are handed back.
                --FLoopsLeft;
                FLoopPassFrames = 0;
                FCur = std::size_t(FLoopStart);
                return;
            }
            // The loop is over: its headers go back in order.
            for (std::size_t i = 0; i <= FCur; ++i) {
                // Headers ahead of the loop were popped as they finished, so positions 0 to FCur
                // are exactly the loop's own headers.
                WAVEHDR* d = FQueue.front();
                FQueue.pop_front();
                HandBack(d);
            }
            FCur = 0;
            FLoopStart = -1;
            return;
        }
        ++FCur; // inside the loop: stays queued until the loop ends
        return;
    }
    // Outside a loop FCur is 0, so the front is the header just played.
    FQueue.pop_front();
    HandBack(h);
    FCur = 0;
}

// Moves past headers too short for another frame; true when a frame is due.
bool TWaveQueue::AtFrame()
{
    for (std::size_t guard = 0; FCur < FQueue.size(); ++guard) {
        EnterHeader();
        // Only whole frames count: a 10-byte buffer with 4-byte frames yields two, and its last 2
        // bytes are passed over.
        if (FOffset + FFrameBytes <= FQueue[FCur]->dwBufferLength)
            return true;
        if (guard > 1000000)
            return false;
        FinishHeader();
    }
    return false;
}

std::size_t TWaveQueue::Fetch(char* Dest, std::size_t Frames)
{
    // Dest is the scratch room as well: where the gain scales, the frames
    // are already there.
    return FetchInPlace(Frames, Dest, [&](const char* Src, std::size_t First, std::size_t Count) {
        char* const to = Dest + First * FFrameBytes;
        if (Src != to)
            std::memcpy(to, Src, Count * FFrameBytes);
    });
}

std::size_t TWaveQueue::Skip(std::uint64_t Frames)
{
    std::lock_guard g(FLock);
    std::uint64_t done = 0;
    while (done < Frames && AtFrame()) {
        // The shortcut applies only at the very start of a pass with further passes to come;
        // elsewhere the header-by-header path below does the work.
        if (FLoopStart >= 0 && FCur == std::size_t(FLoopStart) && FOffset == 0 && FLoopsLeft > 1) {
            // Whole passes of the loop at once, when its end is queued.
            std::uint64_t pass = 0;
            bool closed = false;
            for (std::size_t i = FCur; i < FQueue.size() && !closed; ++i) {
                pass += FQueue[i]->dwBufferLength / FFrameBytes;
                closed = (FQueue[i]->dwFlags & WHDR_ENDLOOP) != 0;
            }
            if (closed && pass > 0) {
                // The last pass is left to the ordinary path, so that FinishHeader returns the
                // headers. With passes of 100 frames, FLoopsLeft = 5 and 1000 frames to skip, k =
                // min(10, 4) = 4: 400 frames go at once and one pass remains.
                const std::uint64_t k =
                    std::min<std::uint64_t>((Frames - done) / pass, FLoopsLeft - 1);
                if (k > 0) {
                    FLoopsLeft -= DWORD(k);
                    done += k * pass;
                    continue;
                }
            }
        }
        WAVEHDR* h = FQueue[FCur];
        const std::uint64_t left = (h->dwBufferLength - FOffset) / FFrameBytes;
        const std::uint64_t take = std::min(left, Frames - done);
        FOffset += DWORD(take * FFrameBytes);
        FLoopPassFrames += take;
        done += take;
        if (FOffset + FFrameBytes > h->dwBufferLength)
            FinishHeader();
    }
    return std::size_t(done);
}

bool TWaveQueue::Pending() const
{
    std::lock_guard g(FLock);
    return FCur < FQueue.size();
}

// ---- recording -------------------------------------------------------------------

void TWaveQueue::RecordedLocked(WAVEHDR* Hdr, std::size_t Frames)
{
    Hdr->dwBytesRecorded += DWORD(Frames * FFrameBytes);
    // A buffer is full once another whole frame no longer fits: 10 bytes with 4-byte frames goes
    // back holding 8. A buffer too short for even one frame goes back through here with Frames =
    // 0, so StoreInPlace moves on.
    if (Hdr->dwBytesRecorded + FFrameBytes > Hdr->dwBufferLength) {
        FQueue.pop_front();
        HandBack(Hdr);
    }
}

std::size_t TWaveQueue::Store(const char* Src, std::size_t Frames)
{
    return StoreInPlace(Frames, [&](char* Dest, std::size_t First, std::size_t Count) {
        std::memcpy(Dest, Src + First * FFrameBytes, Count * FFrameBytes);
    });
}

void TWaveQueue::Restart()
{
    std::lock_guard g(FLock);
    if (FCapture && !FQueue.empty())
        FQueue.front()->dwBytesRecorded = 0;
}

std::size_t TWaveQueue::FramesToReturn() const
{
    std::lock_guard g(FLock);
    if (FCapture) {
        if (FQueue.empty())
            return 0;
        const WAVEHDR* h = FQueue.front();
        return std::max<std::size_t>(1, (h->dwBufferLength - h->dwBytesRecorded) / FFrameBytes);
    }
    if (FCur >= FQueue.size())
        return 0;
    const WAVEHDR* h = FQueue[FCur];
    const std::size_t left = std::max<std::size_t>(
        1, (h->dwBufferLength - std::min(FOffset, h->dwBufferLength)) / FFrameBytes);
    // Inside a loop (or at its first header) nothing goes back before the
    // loop's last pass ends: the rest of this pass, then every pass to come.
    long start = FLoopStart;
    // Works out on local copies what EnterHeader would set, as this query must not open the loop
    // itself.
    DWORD loops = FLoopsLeft;
    if (start < 0 && FOffset == 0 && (h->dwFlags & WHDR_BEGINLOOP)) {
        start = long(FCur);
        loops = h->dwLoops == 0 ? 1 : h->dwLoops;
    }
    if (start < 0)
        return left;
    std::size_t end = FCur;
    while (end < FQueue.size() && !(FQueue[end]->dwFlags & WHDR_ENDLOOP))
        ++end;
    if (end == FQueue.size())
        return 0; // the loop's end is not queued yet: nothing goes back
    const auto frames = [this](const WAVEHDR* x) {
        return std::uint64_t(x->dwBufferLength / FFrameBytes);
    };
    // Take a loop of 100 and 50 frames with three passes left, 30 frames into the first header:
    // left is 70, rest becomes 120, a pass is 150, and the result is 120 + 2 * 150 = 420.
    std::uint64_t rest = left;
    for (std::size_t i = FCur + 1; i <= end; ++i)
        rest += frames(FQueue[i]);
    std::uint64_t pass = 0;
    for (std::size_t i = std::size_t(start); i <= end; ++i)
        pass += frames(FQueue[i]);
    // A pass that plays nothing ends the loop; an endless one returns nothing
    // for longer than anyone waits (kept far inside the counters' range).
    constexpr std::uint64_t Far = std::uint64_t(1) << 40;
    // Limiting the pass count to Far / pass before multiplying keeps the product from overflowing.
    if (loops > 1 && pass > 0)
        rest = std::min(Far, rest + std::min<std::uint64_t>(loops - 1, Far / pass) * pass);
    return std::size_t(rest);
}

// ---- notifications ------------------------------------------------------------------

void TWaveQueue::Post(UINT Msg, LPARAM lParam)
{
    std::lock_guard g(FLock);
    PostLocked(Msg, lParam);
}

void TWaveQueue::SetSilent(bool Silent)
{
    std::lock_guard g(FLock);
    FSilent = Silent;
}

TNotify TWaveQueue::Notifier() const
{
    std::lock_guard g(FLock);
    // The copy is made while the lock is held, so a SetNotifier on another thread cannot change
    // the function halfway through.
    return FNotify;
}

void TWaveQueue::SetNotifier(TNotify Notify)
{
    std::lock_guard g(FLock);
    FNotify = std::move(Notify);
}

// ---- the stream's defaults -----------------------------------------------------------

MMRESULT TWaveStreamImpl::Prepare(WAVEHDR* Hdr)
{
    // FQueue is here the stream's TWaveQueue, not the deque of the same name inside it.
    return FQueue.Prepare(Hdr);
}

MMRESULT TWaveStreamImpl::Unprepare(WAVEHDR* Hdr)
{
    return FQueue.Unprepare(Hdr);
}

MMRESULT TWaveStreamImpl::Submit(WAVEHDR* Hdr)
{
    return FQueue.Submit(Hdr);
}

} // namespace vornik::platform
