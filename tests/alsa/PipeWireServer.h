// A private PipeWire for the ALSA tests: pipewire with a loopback whose
// sink is the default output and whose source is the default input,
// wireplumber on a private session bus, and ALSA's default device through
// PipeWire's ALSA plugins, unpacked into the build folder by
// scripts/pipewire-alsa.sh (the plugin package cannot be installed beside
// PulseAudio).
#pragma once

#include "SoundServer.h"

#include <sys/types.h>

class TPipeWireServer : public TSoundServer
{
public:
    TPipeWireServer() = default;
    ~TPipeWireServer() override;
    TPipeWireServer(const TPipeWireServer&) = delete;
    TPipeWireServer& operator=(const TPipeWireServer&) = delete;

    bool Start() override;
    void Stop() override;
    void Kill() override;
    bool Running() const override { return FPipeWire > 0; }
    std::string DefaultDeviceName() const override { return "Default: PipeWire"; }
    std::string PlaybackStreams() const override;

private:
    bool Fail(const std::string& Why);
    std::string FDir;
    pid_t FPipeWire = -1;
    pid_t FWirePlumber = -1;
    pid_t FBus = -1;
};

TPipeWireServer& PipeWire();
