/*
 * Runs a private sound system in a throwaway folder: a session bus, pipewire and wireplumber as
 * child processes, with this process's environment pointed at the folder so that ALSA, the
 * children and later shell commands find it. Start goes in order of dependence: configuration and
 * environment first, then the bus and pipewire, their sockets, and wireplumber last; it succeeds
 * only once both default devices are named. The process ids and the folder name are the state that
 * Start, Kill and Stop share, with -1 or an empty name meaning nothing to end or delete.
 */
#include "PipeWireServer.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The loopback: a sink (the default output) whose sound comes out of a
// source (the default input), at the rate the tests play, so that nothing is
// resampled.
const char LoopbackConf[] = R"(context.properties = {
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
}
context.modules = [
  { name = libpipewire-module-loopback
    args = {
      node.description = "Loopback"
      capture.props = { node.name = "loop.sink" media.class = "Audio/Sink" audio.position = [ FL FR ] }
      playback.props = { node.name = "loop.source" media.class = "Audio/Source" audio.position = [ FL FR ] }
    }
  }
]
)";

// WNOHANG makes waitpid return at once: 0 while the child runs, its id once it has ended. A true
// answer also reaps the child, so its id no longer names it afterwards.
bool Exited(pid_t Pid)
{
    int Status = 0;
    return waitpid(Pid, &Status, WNOHANG) == Pid;
}

} // namespace

TPipeWireServer::~TPipeWireServer()
{
    Stop();
}

// Stop leaves FWhy alone, so the reason outlives the clean-up. The result is false in every case,
// so that Start can return it directly.
bool TPipeWireServer::Fail(const std::string& Why)
{
    FWhy = Why;
    Stop();
    return false;
}

bool TPipeWireServer::Start()
{
    const std::string PipeWireProgram = FindProgram("pipewire");
    const std::string WirePlumber = FindProgram("wireplumber");
    const std::string Bus = FindProgram("dbus-daemon");
    if (PipeWireProgram.empty() || WirePlumber.empty() || Bus.empty()) {
        FWhy = "pipewire, wireplumber or dbus-daemon is not installed";
        return false;
    }
    // PipeWire's ALSA plugins, unpacked from their package by the script.
    const std::string Plugins = VORNIK_PIPEWIRE_ALSA_DIR;
    const std::string Unpack =
        std::string("bash '") + VORNIK_SOURCE_DIR + "/scripts/pipewire-alsa.sh' '" + Plugins + "'";
    if (Run(Unpack) != 0) {
        FWhy = "PipeWire's ALSA plugins could not be unpacked (" + Unpack + ")";
        return false;
    }
    // mkdtemp writes the final name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/vornik-pipewire-XXXXXX";
    if (!mkdtemp(Template)) {
        FWhy = "no temporary folder";
        return false;
    }
    FDir = Template;
    std::filesystem::create_directories(FDir + "/config/pipewire/pipewire.conf.d");
    {
        // The inner block closes both files, and so flushes them, before any program that reads
        // them is started.
        std::ofstream Conf(FDir + "/config/pipewire/pipewire.conf.d/90-loopback.conf");
        Conf << LoopbackConf;
        std::ofstream AlsaRc(FDir + "/.asoundrc");
        AlsaRc << "pcm_type.pipewire { lib \"" << Plugins
               << "/libasound_module_pcm_pipewire.so\" }\n"
                  "ctl_type.pipewire { lib \""
               << Plugins
               << "/libasound_module_ctl_pipewire.so\" }\n"
                  "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" }\n"
                  "ctl.!default { type pipewire }\n";
    }
    // Children inherit the environment at fork, so these must be set before the first
    // StartProgram.
    setenv("HOME", FDir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", FDir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (FDir + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (FDir + "/state").c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", FDir.c_str(), 1);
    // Values left from the user's own session would lead clients to another server.
    unsetenv("PULSE_SERVER");
    unsetenv("PIPEWIRE_REMOTE");
    // ALSA caches its configuration; dropping the cache makes the next open read the .asoundrc
    // under the new HOME.
    snd_config_update_free_global();

    // WirePlumber needs a session bus: a private one, ended with the rest.
    const std::string BusSocket = FDir + "/bus";
    FBus = StartProgram(
        {Bus, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + BusSocket},
        FDir + "/bus.log");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + BusSocket).c_str(), 1);
    FPipeWire = StartProgram({PipeWireProgram}, FDir + "/pipewire.log");
    if (FBus < 0 || FPipeWire < 0)
        return Fail("fork failed");
    const std::string Socket = FDir + "/pipewire-0";
    bool Up = false;
    // 100 tries 50 ms apart make the 5 s. Both sockets must answer, since wireplumber, started
    // next, uses both.
    for (int i = 0; i < 100 && !Up; ++i) {
        Up = CanConnect(Socket) && CanConnect(BusSocket);
        if (!Up && (Exited(FPipeWire) || Exited(FBus))) {
            FPipeWire = -1;
            return Fail("pipewire or its bus exited at start (see " + FDir + ")");
        }
        if (!Up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Up)
        return Fail("pipewire did not open its socket within 5 s");
    FWirePlumber = StartProgram({WirePlumber}, FDir + "/wireplumber.log");
    if (FWirePlumber < 0)
        return Fail("fork failed");
    // Ready once the session manager has chosen the default sink and source.
    for (int i = 0; i < 100; ++i) {
        const std::string Defaults = Output("timeout 2 pw-metadata -n default 0");
        if (Defaults.find("loop.sink") != std::string::npos &&
            Defaults.find("loop.source") != std::string::npos)
            return true;
        // Exited has already reaped the process; with -1 the Stop inside Fail passes over it.
        if (Exited(FWirePlumber)) {
            FWirePlumber = -1;
            return Fail("wireplumber exited at start (see " + FDir + "/wireplumber.log)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Fail("wireplumber chose no default devices within 5 s");
}

void TPipeWireServer::Kill()
{
    // The bus and the folder stay, so Stop is still needed afterwards. The blocking waitpid
    // returns only when the process is gone, and FPipeWire at -1 turns Running() false.
    for (pid_t* Pid : {&FWirePlumber, &FPipeWire}) {
        if (*Pid > 0) {
            kill(*Pid, SIGKILL);
            int Status = 0;
            waitpid(*Pid, &Status, 0);
            *Pid = -1;
        }
    }
}

void TPipeWireServer::Stop()
{
    EndProcess(FWirePlumber);
    EndProcess(FPipeWire);
    EndProcess(FBus);
    if (!FDir.empty()) {
        // With an error code, a file that cannot be deleted does not throw, which matters because
        // the destructor comes through here.
        std::error_code Ec;
        std::filesystem::remove_all(FDir, Ec);
        FDir.clear();
    }
}

std::string TPipeWireServer::PlaybackStreams() const
{
    std::string Lines;
    const std::string Nodes = Output("pw-cli ls Node");
    std::size_t At = 0;
    // The quotes in the pattern keep longer class names that begin the same way from counting.
    // Without the step past each match, find would return the same place for ever.
    while ((At = Nodes.find("\"Stream/Output/Audio\"", At)) != std::string::npos) {
        Lines += "Stream/Output/Audio\n";
        ++At;
    }
    return Lines;
}

TPipeWireServer& PipeWire()
{
    static TPipeWireServer Server;
    return Server;
}
