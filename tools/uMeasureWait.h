// vornik-measure's waits: the event loop run until a condition holds, a
// timeout passes or SIGINT/SIGTERM arrives, on a real-time device or on a
// simulated card whose clock the program moves on itself.
//
// GUI thread only (the thread of the QCoreApplication).
#pragma once

#include "uSteppedClockDriver.h"

#include <functional>
#include <memory>

// The first SIGINT or SIGTERM ends the run in order (the devices are closed
// and the mixer settings given back); a second one ends the process at once
// with ExitCode. Call once, before the run.
void InstallSignalHandlers(int ExitCode);

// True once SIGINT or SIGTERM has arrived.
bool Interrupted();

// Far beyond the time the run may take its own checks have stopped being
// reached: after Seconds of wall time the process says so and ends with
// ExitCode.
void InstallAlarm(double Seconds, int ExitCode);

// A simulated card on a stepped clock, moved on by the program itself
// whenever its event loop (its own waits and those of the channels) passes
// by; null on a real-time device. Reset it before the application ends.
extern std::unique_ptr<vornik::platform::TSteppedClockDriver> SteppedDriver;

// Runs the event loop until Done() holds; false on timeout or interruption.
bool WaitFor(const std::function<bool()>& Done, double Seconds);
