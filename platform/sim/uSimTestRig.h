// Test helper: a machine whose only sound hardware is one or more simulated
// cards with chosen options (stepped clock and no faults by default), and
// the stepping that stream tests need:
//
//   vornik::platform::sim::TSimTestRig rig;      // device 0 in, 0 out, mixer 0
//   ... open streams through the services ...
//   rig.Advance(2048);                           // run the card, then handle messages
//
// A program that waits for its devices in event loops of its own (the main
// window) runs on stepped cards through DriveWhenIdle: the cards then move on
// whenever the event loop passes by, and RunUntil waits for a condition with
// a bound in sound time:
//
//   rig.DriveWhenIdle();
//   ... click ...
//   ASSERT_TRUE(rig.RunUntil([&] { return Done(); }, 48000 * 10)); // 10 s of sound
//
// The rig installs its cards as the only backends for its life and puts the
// usual backends back (lazily) when it goes. Use on the GUI (test) thread
// with a QCoreApplication alive.
#pragma once

#include "uMessageTarget.h"
#include "uPlatformTesting.h"
#include "uSimCard.h"
#include "uSteppedClockDriver.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vornik::platform::sim {

class TSimTestRig
{
public:
    explicit TSimTestRig(TSimOptions Options = TSimOptions::Exact())
        : TSimTestRig(std::vector<TSimOptions>{std::move(Options)})
    {
    }
    // Several cards; their devices and mixers are numbered in this order.
    explicit TSimTestRig(std::vector<TSimOptions> Cards)
    {
        std::vector<std::unique_ptr<TSoundBackend>> backends;
        for (auto& o : Cards) {
            auto card = std::make_unique<TSimCard>(std::move(o));
            FCards.push_back(card.get());
            backends.push_back(std::move(card));
        }
        InstallBackendsForTesting(std::move(backends));
    }
    ~TSimTestRig()
    {
        FDriver.reset();
        // Messages already posted for the targets of the test stay harmless:
        // they are dropped with their targets or handled later.
        ProcessPendingMessages();
        ResetBackendsForTesting();
    }
    TSimTestRig(const TSimTestRig&) = delete;
    TSimTestRig& operator=(const TSimTestRig&) = delete;

    TSimCard& Card(size_t Index = 0) { return *FCards.at(Index); }

    // Runs the card(s) for Frames frames, then handles the messages posted.
    void Advance(std::uint64_t Frames)
    {
        for (auto* c : FCards)
            c->Advance(Frames);
        ProcessPendingMessages();
    }
    // Frames in steps of Chunk, handling messages after each step, as a
    // program that keeps up with its device does.
    void Run(std::uint64_t Frames, std::uint64_t Chunk)
    {
        while (Frames > 0) {
            const std::uint64_t n = Frames < Chunk ? Frames : Chunk;
            Advance(n);
            Frames -= n;
        }
    }
    // Handles the messages already posted, without moving the clock.
    static void Process() { ProcessPendingMessages(); }

    // From now on (until the rig goes) the stepped cards move on by
    // FramesPerPass frames whenever the GUI thread's event loop passes by, in
    // the program's own waits as in the test's (see uSteppedClockDriver.h).
    void DriveWhenIdle(std::uint64_t FramesPerPass = 512)
    {
        if (!FDriver)
            FDriver = std::make_unique<TSteppedClockDriver>(FramesPerPass);
    }
    // Handles events, the cards moving on, until Done() holds (true) or they
    // have run MaxFrames more frames and Stop() holds (false). Starts
    // DriveWhenIdle.
    bool RunUntil(
        const std::function<bool()>& Done, std::uint64_t MaxFrames,
        const std::function<bool()>& Stop = [] { return true; })
    {
        DriveWhenIdle();
        const std::uint64_t From = FDriver->FramesRun();
        return FDriver->RunUntil(
            Done, UINT64_MAX, [&] { return FDriver->FramesRun() - From >= MaxFrames && Stop(); });
    }

private:
    std::vector<TSimCard*> FCards;
    std::unique_ptr<TSteppedClockDriver> FDriver;
};

} // namespace vornik::platform::sim
