#include "PulseServer.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool CanConnect(const std::string& Path)
{
    const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (Fd < 0)
        return false;
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    std::strncpy(Addr.sun_path, Path.c_str(), sizeof Addr.sun_path - 1);
    const bool Ok = connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0;
    close(Fd);
    return Ok;
}

std::string FindProgram(const char* Name)
{
    for (const char* Dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string P = std::string(Dir) + "/" + Name;
        if (access(P.c_str(), X_OK) == 0)
            return P;
    }
    return {};
}

} // namespace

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

    const pid_t Pid = fork();
    if (Pid < 0) {
        FWhy = "fork failed";
        return false;
    }
    if (Pid == 0) {
        const std::string Log = FDir + "/server.log";
        if (FILE* F = std::freopen(Log.c_str(), "w", stderr))
            (void)F;
        if (FILE* F = std::freopen("/dev/null", "w", stdout))
            (void)F;
        const std::string ConfigFile = FDir + "/server.pa";
        execl(Program.c_str(), Program.c_str(), "-n", "--daemonize=no", "--exit-idle-time=-1",
              "--disallow-exit", "-F", ConfigFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    FPid = Pid;
    for (int i = 0; i < 100; ++i) {
        if (CanConnect(Socket))
            return true;
        int Status = 0;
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

void TPulseServer::Stop()
{
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        int Status = 0;
        bool Ended = false;
        for (int i = 0; i < 100 && !Ended; ++i) {
            Ended = waitpid(FPid, &Status, WNOHANG) == FPid;
            if (!Ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!Ended) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &Status, 0);
        }
        FPid = -1;
    }
    if (!FDir.empty()) {
        std::error_code Ec;
        std::filesystem::remove_all(FDir, Ec);
        FDir.clear();
    }
}

int TPulseServer::Run(const std::string& Command) const
{
    const int Status = std::system((Command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string TPulseServer::Output(const std::string& Command) const
{
    std::string Text;
    if (FILE* P = popen((Command + " 2>/dev/null").c_str(), "r")) {
        std::array<char, 256> Buffer{};
        while (std::fgets(Buffer.data(), Buffer.size(), P))
            Text += Buffer.data();
        pclose(P);
    }
    return Text;
}

bool PulseRequired()
{
    const char* V = std::getenv("VORNIK_REQUIRE_PULSE");
    return V != nullptr && *V != '\0' && std::strcmp(V, "0") != 0;
}

TPulseServer& Pulse()
{
    static TPulseServer Server;
    return Server;
}

void PulseEnvironment::SetUp()
{
    Pulse().Start();
}

void PulseEnvironment::TearDown()
{
    Pulse().Stop();
}
