// The device locks: a device held by another run is refused with the line
// that names the holder, a lock no process holds (a killed run's) is taken
// over, a lock let go of is free again, and a lock file that is not a regular
// file never blocks or fails a start. Runs on simulated cards of their own
// need no lock; runs that share a simulated card's mixer file share one.
#include "FileKinds.h"
#include "uDeviceLock.h"
#include "uSoundServices.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vornik::platform;

namespace {

class DeviceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Short: a socket's path has room for 107 bytes.
        static int Count = 0;
        Dir = fs::temp_directory_path() /
              ("vornik_lock_" + std::to_string(::getpid()) + "_" + std::to_string(Count++));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
    }
    void TearDown() override
    {
        ConfigureSoundServices(DefaultSoundServicesConfig());
        fs::remove_all(Dir);
    }
    fs::path Dir;
    const std::vector<TDeviceToLock> Card{{"alsa:Card", "Card: Analog"}};
};

TEST_F(DeviceLockTest, HeldByAnotherRun_RefusedWithTheHolderTheFirstKeepsIt)
{
    TDeviceLock First;
    ASSERT_EQ(First.Take(Card, Dir.string(), "vornik"), "");
    ASSERT_TRUE(First.Held());
    TDeviceLock Second; // another open of the file: as another process
    const std::string Line = Second.Take(Card, Dir.string(), "vornik-measure");
    EXPECT_EQ(Line.rfind("Card: Analog is in use by vornik (process " + std::to_string(getpid()) +
                             ") since ",
                         0),
              0u)
        << Line;
    EXPECT_FALSE(Second.Held());
    EXPECT_TRUE(First.Held());
    // Let go of, it is free for the next run.
    First.Release();
    EXPECT_EQ(Second.Take(Card, Dir.string(), "vornik-measure"), "");
}

TEST_F(DeviceLockTest, ChangingDevices_KeepsWhatStaysAndARefusalKeepsWhatWasHeld)
{
    const TDeviceToLock A{"alsa:A", "A"}, B{"alsa:B", "B"}, C{"alsa:C", "C"};
    TDeviceLock Run;
    ASSERT_EQ(Run.Take({A, B}, Dir.string(), "vornik"), "");
    // The output changes from B to C, the input stays on A.
    ASSERT_EQ(Run.Take({A, C}, Dir.string(), "vornik"), "");
    TDeviceLock Other;
    EXPECT_EQ(Other.Take({B}, Dir.string(), "vornik-measure"), "") << "B was let go of";
    EXPECT_NE(Other.Take({A}, Dir.string(), "vornik-measure"), "");
    // A change to B, which the other run holds now, is refused: A and C stay.
    EXPECT_NE(Run.Take({A, B}, Dir.string(), "vornik"), "");
    TDeviceLock Third;
    EXPECT_NE(Third.Take({A}, Dir.string(), "vornik-measure"), "");
    EXPECT_NE(Third.Take({C}, Dir.string(), "vornik-measure"), "");
}

TEST_F(DeviceLockTest, LeftByAKilledRun_TakenOver)
{
    // The file of a run that is gone: its text is there, its lock is not.
    std::ofstream(DeviceLockPath(Dir.string(), Card[0].Key)) << "vornik\n1\n1800000000\n";
    TDeviceLock Lock;
    EXPECT_EQ(Lock.Take(Card, Dir.string(), "vornik"), "");
    EXPECT_TRUE(Lock.Held());
}

TEST_F(DeviceLockTest, HolderTextThatIsNotOurs_NamesAnotherProgram)
{
    const std::string Path = DeviceLockPath(Dir.string(), Card[0].Key);
    for (const std::string Text : {"", "garbage", "vornik\nx\n1\n", "a b\n12\n1\n"}) {
        std::ofstream(Path, std::ios::trunc) << Text;
        const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(Fd, 0);
        ASSERT_EQ(flock(Fd, LOCK_EX), 0);
        TDeviceLock Lock;
        EXPECT_EQ(Lock.Take(Card, Dir.string(), "vornik"),
                  "Card: Analog is in use by another program")
            << Text;
        close(Fd);
    }
}

TEST_F(DeviceLockTest, LockFileThatIsNotARegularFile_NeitherBlocksNorFails)
{
    for (const filekinds::TKind Kind : filekinds::AllKinds) {
        if (filekinds::Readable(Kind) || filekinds::Absent(Kind) ||
            Kind == filekinds::TKind::Oversized)
            continue;
        SCOPED_TRACE(filekinds::Name(Kind));
        const fs::path Path = DeviceLockPath(Dir.string(), Card[0].Key);
        ASSERT_EQ(filekinds::Make(Kind, Path, ""), "");
        const mode_t Type = filekinds::TypeAt(Path);
        TDeviceLock Lock;
        EXPECT_EQ(Lock.Take(Card, Dir.string(), "vornik"), "");
        EXPECT_EQ(filekinds::TypeAt(Path), Type);
        fs::remove_all(Path);
        fs::remove(Path.string() + ".target");
    }
}

TEST_F(DeviceLockTest, SimulatedCards_OneLockPerSharedMixerFileNoneOtherwise)
{
    TSoundServicesConfig Own;
    ASSERT_EQ(ParseSoundServicesSpec("sim:clock=stepped", Own), "");
    ASSERT_EQ(ConfigureSoundServices(Own), "");
    EXPECT_TRUE(DevicesToLock(0, 0).empty());

    const fs::path Mixer = Dir / "mixer";
    for (const std::string& Given : {Mixer.string(), (Dir / "." / "mixer").string()}) {
        TSoundServicesConfig Shared;
        ASSERT_EQ(ParseSoundServicesSpec("sim:clock=stepped,mixer file=" + Given, Shared), "");
        ASSERT_EQ(ConfigureSoundServices(Shared), "");
        const std::vector<TDeviceToLock> Devices = DevicesToLock(0, 0);
        ASSERT_EQ(Devices.size(), 1u) << "the card's output and input are one device";
        EXPECT_EQ(Devices[0].Key, "sim:" + fs::weakly_canonical(Mixer).string()) << Given;
    }
}

} // namespace
