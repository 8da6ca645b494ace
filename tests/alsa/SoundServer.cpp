/*
 * Process and socket helpers shared by the private sound servers. StartProgram forks a child and
 * hands its id to the caller, CanConnect lets the caller poll until the child listens, and
 * EndProcess ends it and resets the id. Commands go through the shell and inherit the environment
 * that a server's Start has set.
 */
#include "SoundServer.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

int TSoundServer::Run(const std::string& Command) const
{
    const int Status = std::system((Command + " >/dev/null 2>&1").c_str());
    // A shell ended by a signal has no exit status and gives -1, which no real status (0 to 255)
    // can equal.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string TSoundServer::Output(const std::string& Command) const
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

std::string FindProgram(const char* Name)
{
    for (const char* Dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string P = std::string(Dir) + "/" + Name;
        if (access(P.c_str(), X_OK) == 0)
            return P;
    }
    return {};
}

bool CanConnect(const std::string& SocketPath)
{
    const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (Fd < 0)
        return false;
    sockaddr_un Addr{};
    Addr.sun_family = AF_UNIX;
    // Addr starts zeroed and one byte is held back, so the path stays terminated even when it is
    // cut short.
    std::strncpy(Addr.sun_path, SocketPath.c_str(), sizeof Addr.sun_path - 1);
    const bool Ok = connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0;
    close(Fd);
    return Ok;
}

int StartProgram(const std::vector<std::string>& Args, const std::string& LogFile)
{
    std::vector<char*> Argv;
    for (const std::string& A : Args)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    const pid_t Pid = fork();
    if (Pid != 0)
        return Pid < 0 ? -1 : Pid;
    if (FILE* F = std::freopen(LogFile.c_str(), "w", stderr))
        (void)F;
    if (FILE* F = std::freopen("/dev/null", "w", stdout))
        (void)F;
    // execv returns only on failure. _exit then ends the child without running the exit handlers
    // and static destructors it copied from the test program.
    execv(Argv[0], Argv.data());
    _exit(127);
}

void EndProcess(int& Pid)
{
    if (Pid <= 0)
        return;
    kill(Pid, SIGTERM);
    int Status = 0;
    bool Ended = false;
    // 100 polls of 20 ms are the 2 s of grace; each poll also reaps the process if it has ended.
    for (int i = 0; i < 100 && !Ended; ++i) {
        Ended = waitpid(Pid, &Status, WNOHANG) == Pid;
        if (!Ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!Ended) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &Status, 0);
    }
    Pid = -1;
}

bool ServerRequired()
{
    const char* V = std::getenv("VORNIK_REQUIRE_PULSE");
    return V != nullptr && *V != '\0' && std::strcmp(V, "0") != 0;
}
