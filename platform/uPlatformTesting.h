// Hooks of the sound-card services for tests only. Call on the GUI thread,
// with no stream or mixer open. Programs choose their backends through
// uSoundServices.h instead.
#pragma once

#include "uSoundBackend.h"
#include "uSoundServices.h"

#include <memory>
#include <vector>

namespace vornik::platform {

// Replaces every backend (real and simulated) by these, in this order;
// an empty list leaves a machine without any sound device. Handles still
// open are closed without messages and their streams discarded.
void InstallBackendsForTesting(std::vector<std::unique_ptr<TSoundBackend>> Backends);

// Drops the backends; the next call of the services builds the usual list
// again (DefaultSoundServicesConfig).
void ResetBackendsForTesting();

} // namespace vornik::platform
