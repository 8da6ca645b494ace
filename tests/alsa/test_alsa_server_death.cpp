// The sound server dying while the program measures (here PipeWire killed
// with SIGKILL): no call of the program's thread waits on a device thread
// caught in the sound library, the recording ends with an error line, both
// streams close, memory stays put, and vornik-measure ends by itself.
#include "AlsaTestSupport.h"
#include "SoundServer.h"
#include "uPlatformTesting.h"
#include "uWaveIn.h"
#include "uWaveOut.h"

#include <QObject>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace vornik::platform;

namespace {

// Resident memory of this process in MB.
double ResidentMb()
{
    std::ifstream Statm("/proc/self/statm");
    long Pages = 0, Resident = 0;
    Statm >> Pages >> Resident;
    return static_cast<double>(Resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

} // namespace

TEST(ServerDeath, KilledWhileMeasuring_ErrorLineStreamsCloseMemoryStays)
{
    if (!SoundServer().Running())
        SoundServer().Start(); // killed by a test before in this process
    SERVER_OR_SKIP();
    ResetBackendsForTesting();
    std::vector<std::pair<std::string, bool>> Lines;
    TLogEvent Log = [&](const std::string& Text, bool Normal) { Lines.emplace_back(Text, Normal); };
    auto ErrorLines = [&] {
        std::string Text;
        for (const auto& [Line, Normal] : Lines)
            if (!Normal)
                Text += Line + "\n";
        return Text;
    };
    QObject Owner;
    bool OutOk = false, InOk = false;
    auto Out = std::make_unique<TWaveOut>(&Owner, OutOk, Log);
    auto In = std::make_unique<TWaveIn>(&Owner, InOk, Log);
    ASSERT_TRUE(OutOk && InOk) << ErrorLines();
    Out->SetSampleRate(44100);
    In->SetSampleRate(44100);
    Out->MultiSin(9, 1, 1024);
    In->SetBufferLength(Out->BufferLength());
    int Blocks = 0;
    In->OnProcess = [&](TDataMatrix&) -> std::int32_t {
        ++Blocks;
        return 0;
    };
    In->Open();
    ASSERT_TRUE(PumpUntil([&] { return Blocks >= 5; }, 20.0)) << ErrorLines();
    ASSERT_EQ(ErrorLines(), "");
    const double Before = ResidentMb();

    SoundServer().Kill();

    // The event loop keeps running (a blocked one never returns here).
    EXPECT_TRUE(PumpUntil([&] { return !ErrorLines().empty(); }, 20.0))
        << "no error line after the sound server died";
    In->Close();
    EXPECT_TRUE(PumpUntil([&] { return !In->Active(); }, 20.0)) << ErrorLines();
    Out->Close();
    EXPECT_TRUE(PumpUntil([&] { return !Out->Active(); }, 20.0)) << ErrorLines();
    // A thread spinning in the library grew by hundreds of MB a second.
    PumpUntil([] { return false; }, 1.0);
    EXPECT_LT(ResidentMb() - Before, 50.0);
    In.reset();
    Out.reset();
    ResetBackendsForTesting();
}

TEST(ServerDeath, VornikMeasure_EndsByItselfWithAnErrorLine)
{
#ifndef VORNIK_MEASURE_PROGRAM
    GTEST_SKIP() << "vornik-measure is not built";
#else
    if (!SoundServer().Running())
        SoundServer().Start();
    SERVER_OR_SKIP();
    // A copy of the program in a folder of its own: the journal of the mixer
    // settings it cannot give back to a dead server stays there, not beside
    // the program that the other tests run.
    char Folder[] = "/tmp/vornik-server-death.XXXXXX";
    ASSERT_NE(mkdtemp(Folder), nullptr);
    const std::filesystem::path Dir = Folder;
    const std::string Program = (Dir / "vornik-measure").string();
    std::filesystem::copy_file(VORNIK_MEASURE_PROGRAM, Program);
    const std::string Err = (Dir / "server-death.err").string();
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        if (!std::freopen(Err.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout))
            _exit(126);
        execl(Program.c_str(), Program.c_str(), "--input", "0", "--output", "0", "--rate", "44100",
              "--seconds", "60", "--timeout", "60", "--no-prompt", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until it measures, then take the server away.
    auto Text = [&] {
        std::ifstream F(Err);
        return std::string(std::istreambuf_iterator<char>(F), {});
    };
    int Status = 0;
    bool Ended = false;
    for (int i = 0; i < 300 && Text().find("Open Input") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    SoundServer().Kill();
    for (int i = 0; i < 400 && !Ended; ++i) {
        Ended = waitpid(Pid, &Status, WNOHANG) == Pid;
        if (!Ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Ended) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &Status, 0);
    }
    EXPECT_TRUE(Ended) << "vornik-measure still ran 20 s after the server died\n" << Text();
    EXPECT_TRUE(WIFEXITED(Status));
    EXPECT_NE(WEXITSTATUS(Status), 0);
    EXPECT_NE(Text().find("error: "), std::string::npos) << Text();
    std::filesystem::remove_all(Dir);
#endif
}

// The server dies after vornik-measure has made readings: the capture
// volume it held cannot be given back, so the exit code is 5 and the run
// does not say that the mixer is as it was.
TEST(ServerDeath, VornikMeasure_AfterReadings_ExitFiveAndNoLineThatAllIsBack)
{
#ifndef VORNIK_MEASURE_PROGRAM
    GTEST_SKIP() << "vornik-measure is not built";
#else
    if (!SoundServer().Running())
        SoundServer().Start();
    SERVER_OR_SKIP();
    // The recording volume away from full scale, so that the run surely
    // changes it (it measures at full scale first) and has it to give back
    // when the server is gone; a server left at full scale by an earlier run
    // would leave nothing to give back.
    ASSERT_EQ(SoundServer().Run("amixer -q -D default sset Capture 50%"), 0);
    char Folder[] = "/tmp/vornik-server-death.XXXXXX";
    ASSERT_NE(mkdtemp(Folder), nullptr);
    const std::filesystem::path Dir = Folder;
    const std::string Program = (Dir / "vornik-measure").string();
    std::filesystem::copy_file(VORNIK_MEASURE_PROGRAM, Program);
    const std::string Err = (Dir / "server-death.err").string();
    const std::string Out = (Dir / "server-death.out").string();
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        if (!std::freopen(Err.c_str(), "w", stderr) || !std::freopen(Out.c_str(), "w", stdout))
            _exit(126);
        execl(Program.c_str(), Program.c_str(), "--input", "0", "--output", "0", "--rate", "44100",
              "--no-calibrate", "--seconds", "60", "--timeout", "60", "--no-prompt",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    auto Text = [](const std::string& Path) {
        std::ifstream F(Path);
        return std::string(std::istreambuf_iterator<char>(F), {});
    };
    for (int i = 0; i < 600 && Text(Out).find("Display 2:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool Measured = Text(Out).find("Display 2:") != std::string::npos;
    SoundServer().Kill();
    int Status = 0;
    bool Ended = false;
    for (int i = 0; i < 400 && !Ended; ++i) {
        Ended = waitpid(Pid, &Status, WNOHANG) == Pid;
        if (!Ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Ended) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &Status, 0);
    }
    const std::string Log = Text(Err);
    EXPECT_TRUE(Measured) << "no second display within 30 s\n" << Log;
    EXPECT_TRUE(Ended) << "vornik-measure still ran 20 s after the server died\n" << Log;
    EXPECT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 5) << Log;
    EXPECT_NE(Log.find("vornik-measure: the mixer settings were not all given back"),
              std::string::npos)
        << Log;
    EXPECT_EQ(Log.find("The mixer is as it was before the run."), std::string::npos) << Log;
    std::filesystem::remove_all(Dir);
#endif
}
