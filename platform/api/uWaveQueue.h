// The buffer queue of one open wave stream: the services make one per open
// stream and hand it to the backend, which moves frames out of it (playback)
// or into it (recording). The queue keeps the headers' flags, follows the
// loops (WHDR_BEGINLOOP .. WHDR_ENDLOOP, dwLoops), hands buffers back in
// queue order through the stream's notifications (MM_WOM_DONE, MM_WIM_DATA)
// and posts the stream's other notifications, so every backend behaves alike.
//
// Threads: every method is thread-safe; the GUI thread queues and unqueues,
// a backend's device thread moves frames. Notifications are posted with the
// queue's lock held, so their order is the order of events. The queue never
// calls into a backend.
#pragma once

#include "uSoundBackend.h"
#include "uStreamGain.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace vornik::platform {

class TWaveQueue
{
public:
    // Capture: a recording queue (MM_WIM_DATA), else playback (MM_WOM_DONE).
    // FrameBytes: the format's block alignment (bytes per frame), above 0.
    TWaveQueue(bool Capture, unsigned FrameBytes, TNotify Notify);
    TWaveQueue(const TWaveQueue&) = delete;
    TWaveQueue& operator=(const TWaveQueue&) = delete;

    bool Capture() const { return FCapture; }
    unsigned FrameBytes() const { return FFrameBytes; }

    // ---- the caller's side (waveOut/waveIn calls)
    // WAVERR_STILLPLAYING for a queued header; else sets (clears) WHDR_PREPARED.
    MMRESULT Prepare(WAVEHDR* Hdr);
    MMRESULT Unprepare(WAVEHDR* Hdr);
    // WAVERR_UNPREPARED, WAVERR_STILLPLAYING, or queued (WHDR_INQUEUE set,
    // WHDR_DONE cleared; a recording buffer starts empty).
    MMRESULT Submit(WAVEHDR* Hdr);
    // Every queued buffer back in queue order (a reset); playback starts
    // again at the front, outside any loop. FillSilence (a recording that
    // failed): the unrecorded rest of each buffer is set to silence of an
    // 8-bit (Unsigned8) or other format, and dwBytesRecorded stays.
    void ReturnAll(bool FillSilence = false, bool Unsigned8 = false);
    // Recording stopped: the buffer being filled goes back with what it
    // holds; empty ones stay queued.
    void ReturnPartial();
    // The device has gone: the queue forgets its buffers without a message
    // (they are no longer WHDR_INQUEUE, so the caller can unprepare them).
    void Abandon();
    bool Empty() const;
    std::size_t Size() const;

    // ---- the device's side
    // Playback: copies up to Frames frames due next into Dest (FrameBytes
    // each), following loops, scaled by the stream's gain; buffers played to
    // their end go back. Returns the frames copied; fewer than Frames when
    // the queue ran dry.
    std::size_t Fetch(char* Dest, std::size_t Frames);
    // Playback: as Fetch, with the frames read where they are queued:
    // Use(Src, First, Count) is given frames First .. First + Count of those
    // fetched, in order of First, piece by piece as the buffers go (never 0
    // frames), with the queue's lock held (Use must not call the queue).
    // Src points into a queued buffer, or where the stream's gain scales the
    // frames, to their scaled copy at Scratch + First frames (Scratch: room
    // for Frames frames). Returns the frames fetched.
    template <class TUse> std::size_t FetchInPlace(std::size_t Frames, char* Scratch, TUse&& Use);
    // Playback: as Fetch without copying (a device that fell behind); whole
    // passes of a queued loop are skipped at once.
    std::size_t Skip(std::uint64_t Frames);
    // Playback: true while a frame is queued to play.
    bool Pending() const;
    // Recording: copies Frames frames into the queued buffers; full buffers
    // go back. Returns the frames stored; the rest found no buffer.
    std::size_t Store(const char* Src, std::size_t Frames);
    // Recording: as Store, with the frames written straight into the queued
    // buffers: Fill(Dest, First, Count) writes frames First .. First + Count
    // of the Frames at Dest, called in order of First, piece by piece as the
    // buffers go (never for 0 frames), with the queue's lock held (Fill must
    // not call the queue). Returns the frames stored; the rest, from that
    // frame on, found no buffer and Fill was not asked for them.
    template <class TFill> std::size_t StoreInPlace(std::size_t Frames, TFill&& Fill);
    // Recording: a gap in the signal (an overrun); the buffer being filled
    // starts again, so that no buffer holds data from both sides of it.
    void Restart();
    // Frames the device moves before the next buffer goes back: the rest of
    // the buffer being filled (recording) or played (playback; inside a loop,
    // to the end of its last pass, at most 2^40); 0 when none is queued or
    // the loop's last header is not.
    std::size_t FramesToReturn() const;

    // Playback: the stream's own gain, which Fetch applies. A backend that
    // copies the buffers by itself applies it to what it copies; it may keep
    // the pointer for as long as its device thread runs.
    const std::shared_ptr<TStreamGain>& Gain() const { return FGain; }

    // ---- notifications
    // Posts a stream notification (open, close) unless the device is silent.
    void Post(UINT Msg, LPARAM lParam);
    // A silent device posts nothing at all (its buffers still move).
    void SetSilent(bool Silent);
    // The notification function, for a backend that watches what it posts.
    TNotify Notifier() const;
    void SetNotifier(TNotify Notify);

private:
    bool Queued(const WAVEHDR* Hdr) const;
    // Recording, the lock held: the whole frames the buffer still has room
    // for, and Frames of them written (a full buffer goes back).
    std::size_t RoomLocked(const WAVEHDR* Hdr) const
    {
        return (Hdr->dwBufferLength - Hdr->dwBytesRecorded) / FFrameBytes;
    }
    void RecordedLocked(WAVEHDR* Hdr, std::size_t Frames);
    void HandBack(WAVEHDR* Hdr);
    void PostLocked(UINT Msg, LPARAM lParam);
    // Playback: the header at FCur before its first frame (a loop may open),
    // or played to its end (FinishHeader).
    void EnterHeader();
    void FinishHeader();
    bool AtFrame();

    const bool FCapture;
    const unsigned FFrameBytes;
    const std::shared_ptr<TStreamGain> FGain = std::make_shared<TStreamGain>();
    mutable std::mutex FLock;
    TNotify FNotify;
    bool FSilent = false;
    std::deque<WAVEHDR*> FQueue;
    // Playback: the header playing, the bytes of it played, the loop.
    std::size_t FCur = 0;
    DWORD FOffset = 0;
    long FLoopStart = -1;
    DWORD FLoopsLeft = 0;
    std::uint64_t FLoopPassFrames = 0;
};

template <class TUse>
std::size_t TWaveQueue::FetchInPlace(std::size_t Frames, char* Scratch, TUse&& Use)
{
    std::lock_guard g(FLock);
    std::size_t done = 0;
    while (done < Frames && AtFrame()) {
        WAVEHDR* h = FQueue[FCur];
        const std::size_t left = (h->dwBufferLength - FOffset) / FFrameBytes;
        const std::size_t take = std::min(left, Frames - done);
        const char* src = h->lpData + FOffset;
        if (FGain->Scales()) {
            char* const copy = Scratch + done * FFrameBytes;
            std::memcpy(copy, src, take * FFrameBytes);
            FGain->Apply(copy, take);
            src = copy;
        }
        Use(src, done, take);
        FOffset += DWORD(take * FFrameBytes);
        FLoopPassFrames += take;
        done += take;
        if (FOffset + FFrameBytes > h->dwBufferLength)
            FinishHeader();
    }
    return done;
}

template <class TFill> std::size_t TWaveQueue::StoreInPlace(std::size_t Frames, TFill&& Fill)
{
    std::lock_guard g(FLock);
    std::size_t done = 0;
    while (done < Frames && !FQueue.empty()) {
        WAVEHDR* h = FQueue.front();
        const std::size_t take = std::min(RoomLocked(h), Frames - done);
        if (take > 0)
            Fill(h->lpData + h->dwBytesRecorded, done, take);
        RecordedLocked(h, take);
        done += take;
    }
    return done;
}

} // namespace vornik::platform
