// A private sound server for the ALSA tests, reached through ALSA's
// "default" device: its playback loops back into its recording, so what a
// test plays, it records. Each test program runs one kind of server for its
// whole run (SoundServerEnvironment); tests that need it call
// SERVER_OR_SKIP() first and are skipped when it could not start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class TSoundServer
{
public:
    virtual ~TSoundServer() = default;
    // Starts the server in a fresh temporary folder and points the
    // environment (HOME and the server's own variables) at it. False, with
    // the reason in Why(), when it cannot start.
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Ends the server at once (SIGKILL), as a crash would.
    virtual void Kill() = 0;
    virtual bool Running() const = 0;
    const std::string& Why() const { return FWhy; }
    // The name the services give ALSA's default device on this server.
    virtual std::string DefaultDeviceName() const = 0;
    // One line per playback stream that a client has open on the server.
    virtual std::string PlaybackStreams() const = 0;

    // Runs a shell command with the server's environment; its exit status.
    int Run(const std::string& Command) const;
    // The command's standard output.
    std::string Output(const std::string& Command) const;

protected:
    std::string FWhy;
};

// Helpers for starting servers: the path of an installed program (empty
// when missing); whether a Unix socket accepts a connection; a program
// started with its standard error in LogFile (its id, or -1); a process
// ended with SIGTERM and, when it does not end within 2 s, SIGKILL.
std::string FindProgram(const char* Name);
bool CanConnect(const std::string& SocketPath);
int StartProgram(const std::vector<std::string>& Args, const std::string& LogFile);
void EndProcess(int& Pid);

// True when a server that cannot start is a failure rather than a reason to
// skip: the environment variable VORNIK_REQUIRE_PULSE is set to anything but
// empty or "0" (scripts/test.sh sets it in CI; it covers PipeWire as well).
bool ServerRequired();

// The server of this test program.
TSoundServer& SoundServer();

class SoundServerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { SoundServer().Start(); }
    void TearDown() override { SoundServer().Stop(); }
};

#define SERVER_OR_SKIP()                                                                           \
    do {                                                                                           \
        if (!SoundServer().Running()) {                                                            \
            if (ServerRequired())                                                                  \
                GTEST_FAIL() << "the sound server could not be started here "                      \
                                "(VORNIK_REQUIRE_PULSE is set): "                                  \
                             << SoundServer().Why();                                               \
            GTEST_SKIP() << "the sound server could not be started here: " << SoundServer().Why(); \
        }                                                                                          \
    } while (0)
