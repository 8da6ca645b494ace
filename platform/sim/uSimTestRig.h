// Test helper: a machine whose only sound hardware is one or more simulated
// cards with chosen options (stepped clock and no faults by default), and
// the stepping that stream tests need:
//
//   vornik::platform::sim::TSimTestRig rig;      // device 0 in, 0 out, mixer 0
//   ... open streams through the services ...
//   rig.Advance(2048);                           // run the card, then handle messages
//
// The rig installs its cards as the only backends for its life and puts the
// usual backends back (lazily) when it goes. Use on the GUI (test) thread
// with a QCoreApplication alive.
#pragma once

#include "uMessageTarget.h"
#include "uPlatformTesting.h"
#include "uSimCard.h"

#include <cstdint>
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

private:
    std::vector<TSimCard*> FCards;
};

} // namespace vornik::platform::sim
