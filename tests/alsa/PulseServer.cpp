/*
 * Runs a private pulseaudio as a child process in a throwaway folder and points this process's
 * environment, and through .asoundrc ALSA's default device, at it. Start writes the configuration,
 * sets the environment, forks the server and polls its socket until it answers. FPid and FDir
 * carry the state between the calls: Kill clears only the process id, while Stop ends the process
 * and then deletes the folder.
 */
#include "PulseServer.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TPulseServer::~TPulseServer()
{
    Stop();
}

bool TPulseServer::Start()
{
    const std::string Program = FindProgram("pulseaudio");
    if (Program.empty()) {
        FWhy = "the pulseaudio program is not installed";
        return false;
    }
    char Template[] = "/tmp/vornik-pulse-XXXXXX";
    if (!mkdtemp(Template)) {
        FWhy = "no temporary folder";
        return false;
    }
    FDir = Template;
    {
        // Both files are closed at the end of this block, so they are complete on disk before the
        // server or ALSA reads them.
        std::ofstream Config(FDir + "/server.pa");
        Config << "load-module module-native-protocol-unix auth-anonymous=1\n"
                  "load-module module-null-sink\n"
                  "set-default-source null.monitor\n";
        // ALSA's default device and mixer go to this server.
        std::ofstream AlsaRc(FDir + "/.asoundrc");
        AlsaRc << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    }
    setenv("HOME", FDir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", FDir.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", FDir.c_str(), 1);
    const std::string Socket = FDir + "/native";
    setenv("PULSE_SERVER", ("unix:" + Socket).c_str(), 1);
    // Re-read ALSA's configuration with the new HOME.
    snd_config_update_free_global();

    const std::string ConfigFile = FDir + "/server.pa";
    const int Pid = StartProgram({Program, "-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--disallow-exit", "-F", ConfigFile},
                                 FDir + "/server.log");
    if (Pid < 0) {
        FWhy = "fork failed";
        return false;
    }
    FPid = Pid;
    // 100 tries with 50 ms between them give the server 5 s.
    for (int i = 0; i < 100; ++i) {
        if (CanConnect(Socket))
            return true;
        int Status = 0;
        // This waitpid does not block, and it reaps a server that has ended, so FPid goes to -1
        // and Stop will not signal that id.
        if (waitpid(FPid, &Status, WNOHANG) == FPid) {
            FPid = -1;
            FWhy = "the server exited at start (see " + FDir + "/server.log)";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FWhy = "the server did not open its socket within 5 s";
    Stop();
    return false;
}

void TPulseServer::Kill()
{
    if (FPid > 0) {
        kill(FPid, SIGKILL);
        int Status = 0;
        // Waiting without a time limit is enough here, as SIGKILL cannot be caught.
        waitpid(FPid, &Status, 0);
        FPid = -1;
    }
}

void TPulseServer::Stop()
{
    EndProcess(FPid);
    if (!FDir.empty()) {
        std::error_code Ec;
        std::filesystem::remove_all(FDir, Ec);
        FDir.clear();
    }
}

TPulseServer& Pulse()
{
    static TPulseServer Server;
    return Server;
}
