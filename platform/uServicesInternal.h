// Between the two halves of the services layer: the device table
// (mmsystem.cpp) and the backend configuration (uSoundServices.cpp).
#pragma once

#include "uSoundBackend.h"

#include <memory>
#include <vector>

namespace vornik::platform::detail {

// The backends of DefaultSoundServicesConfig (never fails: a backend that
// cannot start gives no devices).
std::vector<std::unique_ptr<TSoundBackend>> MakeDefaultBackends();

// Makes Backends the device table's backends; the old ones are closed
// without messages and freed.
void ReplaceBackends(std::vector<std::unique_ptr<TSoundBackend>> Backends);

// The text of a result code that a backend defines beyond the standard
// ones; false when no backend knows Code.
bool BackendErrorText(MMRESULT Code, char* Text, UINT Size);

} // namespace vornik::platform::detail
