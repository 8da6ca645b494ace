// Hooks of the sound-card services for tests and for the program's own
// device extras. Call on the GUI thread, with no stream or mixer open.
#pragma once

#include "uSoundBackend.h"

#include <memory>
#include <vector>

namespace vornik::platform {

// Replaces every backend (real and simulated) by these, in this order;
// an empty list leaves a machine without any sound device. Handles still
// open are closed without messages and their streams discarded.
void InstallBackendsForTesting(std::vector<std::unique_ptr<TSoundBackend>> Backends);

// Drops the backends; the next call of the services builds the usual list
// again (real devices, then the simulated card from the settings file).
void ResetBackendsForTesting();

// The measuring fixture wired to wave input (or output) device DeviceID, or
// nullptr when the device has none (every real card) or the ID is unknown.
TFixtureControl* WaveInFixture(UINT DeviceID);
TFixtureControl* WaveOutFixture(UINT DeviceID);

// Stops every device thread and frees the backends. Called by itself when
// the Qt application object is destroyed; calling it again does nothing.
void ShutdownSoundServices();

} // namespace vornik::platform
