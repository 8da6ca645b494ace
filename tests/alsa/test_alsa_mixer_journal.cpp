// The user's mixer after a crash, on a sound server whose volumes outlive
// the client: vornik-measure killed mid-measurement leaves the server's
// volumes changed and its journal behind; the next start gives the user's
// volumes back with one line and leaves no journal.
#include "PulseServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& File)
{
    std::ifstream In(File);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

int Journals(const fs::path& Folder)
{
    int N = 0;
    for (const auto& E : fs::directory_iterator(Folder))
        N += E.path().extension() == ".journal";
    return N;
}

} // namespace

TEST(MixerJournalOnServer, KilledMidMeasurement_NextStartGivesTheVolumesBack)
{
#ifndef VORNIK_MEASURE_PROGRAM
    GTEST_SKIP() << "vornik-measure is not built";
#else
    PULSE_OR_SKIP();
    // A copy of the program in a folder of its own keeps its settings and
    // journal there.
    const fs::path Dir = fs::path(testing::TempDir()) / ("journal-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    const fs::path Program = Dir / "vornik-measure";
    fs::copy_file(VORNIK_MEASURE_PROGRAM, Program);
    ASSERT_EQ(Pulse().Run("amixer -D default sset Master 70%"), 0);
    ASSERT_EQ(Pulse().Run("amixer -D default sset Capture 80%"), 0);
    const std::string UserMaster = Pulse().Output("amixer -D default sget Master");
    const std::string UserCapture = Pulse().Output("amixer -D default sget Capture");
    auto Volumes = [&] {
        return Pulse().Output("amixer -D default sget Master") +
               Pulse().Output("amixer -D default sget Capture");
    };

    const fs::path Err = Dir / "run.err";
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        if (!std::freopen(Err.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout))
            _exit(126);
        execl(Program.c_str(), Program.c_str(), "--input", "0", "--output", "0", "--rate", "44100",
              "--seconds", "60", "--no-prompt", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Killed once the mixers are set up and a calibration steps the volumes.
    for (int i = 0; i < 400 && ReadText(Err).find("Set volume") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    kill(Pid, SIGKILL);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    ASSERT_NE(ReadText(Err).find("Set volume"), std::string::npos) << ReadText(Err);
    EXPECT_EQ(Journals(Dir), 1);
    EXPECT_NE(Volumes(), UserMaster + UserCapture) << "the run changed nothing";

    const fs::path Next = Dir / "next.err";
    const std::string Command =
        "'" + Program.string() + "' --list-devices >/dev/null 2>'" + Next.string() + "'";
    const int Exit = std::system(Command.c_str());
    EXPECT_TRUE(WIFEXITED(Exit) && WEXITSTATUS(Exit) == 0) << ReadText(Next);
    EXPECT_NE(
        ReadText(Next).find("Mixer settings of the last run given back (it did not end cleanly)."),
        std::string::npos)
        << ReadText(Next);
    EXPECT_EQ(Volumes(), UserMaster + UserCapture);
    EXPECT_EQ(Journals(Dir), 0);
    fs::remove_all(Dir);
#endif
}
