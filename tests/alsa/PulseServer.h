// A private PulseAudio server for the ALSA tests: a null sink whose monitor
// is the default source, reached through ALSA's "default" device. Started
// once per test program by PulseEnvironment; tests that need it call
// PULSE_OR_SKIP() first and are skipped when the server could not start (or
// fail, where PulseRequired()).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

class TPulseServer
{
public:
    TPulseServer() = default;
    ~TPulseServer();
    TPulseServer(const TPulseServer&) = delete;
    TPulseServer& operator=(const TPulseServer&) = delete;

    // Starts the server in a fresh temporary folder and points HOME,
    // XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH and PULSE_SERVER at it. False, with
    // the reason in Why(), when it cannot start.
    bool Start();
    void Stop();
    bool Running() const { return FPid > 0; }
    const std::string& Why() const { return FWhy; }
    const std::string& Folder() const { return FDir; }

    // Runs a shell command with the server's environment; its exit status.
    int Run(const std::string& Command) const;
    // The command's standard output.
    std::string Output(const std::string& Command) const;

private:
    std::string FDir;
    std::string FWhy;
    pid_t FPid = -1;
};

TPulseServer& Pulse();

class PulseEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;
};

// True when a server that cannot start is a failure rather than a reason to
// skip: the environment variable VORNIK_REQUIRE_PULSE is set to anything but
// empty or "0" (scripts/test.sh sets it in CI).
bool PulseRequired();

#define PULSE_OR_SKIP()                                                                            \
    do {                                                                                           \
        if (!Pulse().Running()) {                                                                  \
            if (PulseRequired())                                                                   \
                GTEST_FAIL() << "PulseAudio could not be started here (VORNIK_REQUIRE_PULSE is "   \
                                "set): "                                                           \
                             << Pulse().Why();                                                     \
            GTEST_SKIP() << "PulseAudio could not be started here: " << Pulse().Why();             \
        }                                                                                          \
    } while (0)
