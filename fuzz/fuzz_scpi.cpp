// libFuzzer target: the remote-control protocol. Any bytes, fed in pieces,
// are run against a fake instrument whose operations end at random: every
// answer is one or more whole lines, the error queue stays within its
// capacity, a session runs to its end once the operations end, and nothing
// crashes or leaks (the sanitizers).
#include "FakeInstrument.h"
#include "uScpiSession.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    TFakeInstrument Instrument;
    TScpiSession Session(Instrument, "Maker,Model,0,1");
    Session.OnAnswer = [](const std::string& Text) {
        if (Text.empty() || Text.back() != '\n') {
            std::fprintf(stderr, "fuzz_scpi: an answer that is not a whole line\n");
            std::abort();
        }
    };
    std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
    while (!Bytes.empty()) {
        // The first byte of each piece: its length and whether the
        // instrument finishes what it does before it.
        const unsigned char Control = static_cast<unsigned char>(Bytes.front());
        Bytes.remove_prefix(1);
        if (Control & 0x80) {
            Instrument.Pending = false;
            Session.Resume();
        }
        const std::size_t Piece = std::min<std::size_t>(Bytes.size(), (Control & 0x7f) * 8 + 1);
        Session.Receive(Bytes.substr(0, Piece));
        Bytes.remove_prefix(Piece);
        if (Session.Errors().Size() > TScpiErrorQueue::Capacity) {
            std::fprintf(stderr, "fuzz_scpi: the error queue grew past its capacity\n");
            std::abort();
        }
    }
    // Each operation ended lets at least one more command run.
    for (std::size_t i = 0; i <= Size && Session.Waiting(); ++i) {
        Instrument.Pending = false;
        Session.Resume();
    }
    if (Session.Waiting()) {
        std::fprintf(stderr, "fuzz_scpi: the session waits with nothing pending\n");
        std::abort();
    }
    return 0;
}
