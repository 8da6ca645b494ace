// A private PulseAudio server for the ALSA tests: a null sink whose monitor
// is the default source, reached through ALSA's "default" device. Started
// once per test program by SoundServerEnvironment; tests that need it call
// PULSE_OR_SKIP() (or SERVER_OR_SKIP()) first and are skipped when the
// server could not start (or fail, where ServerRequired()).
#pragma once

#include "SoundServer.h"

#include <string>
#include <sys/types.h>

class TPulseServer : public TSoundServer
{
public:
    TPulseServer() = default;
    ~TPulseServer() override;
    TPulseServer(const TPulseServer&) = delete;
    TPulseServer& operator=(const TPulseServer&) = delete;

    // Starts the server in a fresh temporary folder and points HOME,
    // XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH and PULSE_SERVER at it.
    bool Start() override;
    void Stop() override;
    void Kill() override;
    bool Running() const override { return FPid > 0; }
    std::string DefaultDeviceName() const override { return "Default: PulseAudio"; }
    std::string PlaybackStreams() const override { return Output("pactl list short sink-inputs"); }
    const std::string& Folder() const { return FDir; }

private:
    std::string FDir;
    pid_t FPid = -1;
};

TPulseServer& Pulse();

#define PULSE_OR_SKIP()                                                                            \
    do {                                                                                           \
        if (!Pulse().Running()) {                                                                  \
            if (ServerRequired())                                                                  \
                GTEST_FAIL() << "PulseAudio could not be started here (VORNIK_REQUIRE_PULSE is "   \
                                "set): "                                                           \
                             << Pulse().Why();                                                     \
            GTEST_SKIP() << "PulseAudio could not be started here: " << Pulse().Why();             \
        }                                                                                          \
    } while (0)
