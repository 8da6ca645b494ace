// The journal of the user's mixer settings: its file text read back as
// written and bad text refused; a mixer that changes controls records them
// before the first change and removes its journal once it has given them
// back; and a journal left by a run that did not end (the process gone, the
// mixer still changed) gives the user's settings back at the next start.
#include "MixerRig.h"
#include "uMixer.h"
#include "uMixerJournal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace mixertest;
namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& File)
{
    std::ifstream In(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteText(const fs::path& File, const std::string& Text)
{
    std::ofstream(File, std::ios::binary) << Text;
}

// A process id that no process has now.
long DeadPid()
{
    for (long Pid = 4000000; Pid > 1000; --Pid)
        if (kill(static_cast<pid_t>(Pid), 0) != 0 && errno == ESRCH)
            return Pid;
    return -1;
}

TMixerJournal::TEntry Entry(std::string Mixer, DWORD Id, std::vector<BYTE> Value,
                            std::string Name = "Volume", DWORD Channels = 1, DWORD Items = 0)
{
    TMixerJournal::TEntry E;
    E.Mixer = std::move(Mixer);
    E.ControlId = Id;
    E.ControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    E.Channels = Channels;
    E.Items = Items;
    E.Value = std::move(Value);
    E.Name = std::move(Name);
    return E;
}

class MixerJournalTest : public ::testing::Test
{
protected:
    MixerJournalTest() : Rig(Machine({PlaybackLayout(), RecordingLayout()}, 0, 1))
    {
        Folder = fs::path(testing::TempDir()) /
                 ("journal-" + std::to_string(getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Folder);
        fs::create_directories(Folder);
        TMixerJournal::Instance().SetFolder(Folder.string());
    }
    ~MixerJournalTest() override
    {
        Mixer.reset();
        TMixerJournal::Instance().SetFolder("");
        fs::remove_all(Folder);
    }
    std::vector<fs::path> Journals() const
    {
        std::vector<fs::path> Files;
        for (const auto& E : fs::directory_iterator(Folder))
            Files.push_back(E.path());
        return Files;
    }
    TMixer& MakeOutputMixer()
    {
        Mixer = std::make_unique<TMixer>(nullptr);
        Mixer->OnLog = Log.Sink();
        Mixer->SetOutDevice(0);
        return *Mixer;
    }

    TSimTestRig Rig;
    fs::path Folder;
    TLogRecorder Log;
    std::unique_ptr<TMixer> Mixer;
};

} // namespace

TEST(MixerJournalText, Format_ReadsBackAsWritten)
{
    const std::vector<TMixerJournal::TEntry> Entries = {
        Entry("Playback mixer", 7, {0xFF, 0xFF, 0, 0, 0x10, 0x27, 0, 0}, "Master Volume", 2),
        Entry("tab\there, line\nbreak, 100%\r", 4294967295u, {1, 0, 0, 0}, "a\tname%"),
        Entry("", 0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "", 1, 3),
    };
    std::vector<TMixerJournal::TEntry> Back;
    int BadLine = -1;
    ASSERT_TRUE(TMixerJournal::Parse(TMixerJournal::Format(Entries), Back, BadLine));
    ASSERT_EQ(Back.size(), Entries.size());
    for (std::size_t i = 0; i < Back.size(); ++i) {
        EXPECT_EQ(Back[i].Mixer, Entries[i].Mixer) << i;
        EXPECT_EQ(Back[i].ControlId, Entries[i].ControlId) << i;
        EXPECT_EQ(Back[i].ControlType, Entries[i].ControlType) << i;
        EXPECT_EQ(Back[i].Channels, Entries[i].Channels) << i;
        EXPECT_EQ(Back[i].Items, Entries[i].Items) << i;
        EXPECT_EQ(Back[i].Value, Entries[i].Value) << i;
        EXPECT_EQ(Back[i].Name, Entries[i].Name) << i;
    }
}

TEST(MixerJournalText, BadText_RefusedWithItsLine)
{
    const std::string Head = "vornik mixer journal 1\n";
    const std::string Good = "M\t1\t2\t1\t0\t00000000\tN\n";
    struct TCase
    {
        std::string Text;
        int Line;
    } Cases[] = {
        {"", 1},
        {"something else\n", 1},
        {Head + Good + "M\t1\t2\t1\t0\t0000000\tN\n", 3},    // value too short
        {Head + "M\t1\t2\t2\t0\t00000000\tN\n", 2},          // 2 channels, 1 element
        {Head + "M\t1\t2\t1\t0\t0000000G\tN\n", 2},          // not hex
        {Head + "M\t-1\t2\t1\t0\t00000000\tN\n", 2},         // negative ID
        {Head + "M\t4294967296\t2\t1\t0\t00000000\tN\n", 2}, // ID past 32 bits
        {Head + "M\t1\t2\t0\t0\t\tN\n", 2},                  // no channel
        {Head + "M\t1\t2\t1\t0\t00000000\n", 2},             // a field missing
        {Head + "M%4\t1\t2\t1\t0\t00000000\tN\n", 2},        // escape cut short
        {Head + "M\t1\t2\t100000\t100000\t00\tN\n", 2},      // absurd size
    };
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
        std::vector<TMixerJournal::TEntry> Entries;
        int BadLine = 0;
        EXPECT_FALSE(TMixerJournal::Parse(Cases[i].Text, Entries, BadLine)) << "case " << i;
        EXPECT_EQ(BadLine, Cases[i].Line) << "case " << i;
    }
}

TEST_F(MixerJournalTest, SetUp_RecordsTheUsersValuesBeforeChangingAndCloseRemovesTheJournal)
{
    const TMixerState User = MixerState(Rig.Card(), 0, PlaybackLayout());
    TMixer& M = MakeOutputMixer();
    ASSERT_TRUE(Log.Errors().empty()) << Log.Errors().front();
    const fs::path Own = TMixerJournal::Instance().Path();
    ASSERT_TRUE(fs::exists(Own));
    std::vector<TMixerJournal::TEntry> Entries;
    int BadLine = 0;
    ASSERT_TRUE(TMixerJournal::Parse(ReadText(Own), Entries, BadLine)) << BadLine;
    // Every control the set-up changed is there with the user's value.
    const TMixerState Now = MixerState(Rig.Card(), 0, PlaybackLayout());
    std::size_t Changed = 0;
    for (const auto& [Id, Values] : Now) {
        if (Values == User.at(Id))
            continue;
        ++Changed;
        bool Found = false;
        for (const TMixerJournal::TEntry& E : Entries) {
            if (E.ControlId != Id)
                continue;
            Found = true;
            EXPECT_EQ(E.Mixer, "Playback mixer");
            std::vector<DWORD> Saved(E.Value.size() / 4);
            std::memcpy(Saved.data(), E.Value.data(), E.Value.size());
            EXPECT_EQ(Saved, User.at(Id)) << "control " << Id;
        }
        EXPECT_TRUE(Found) << "control " << Id << " changed without a journal entry";
    }
    EXPECT_GT(Changed, 0u);
    M.Clear();
    EXPECT_FALSE(fs::exists(Own));
    EXPECT_EQ(MixerState(Rig.Card(), 0, PlaybackLayout()), User);
}

TEST_F(MixerJournalTest, LeftByARunThatDidNotEnd_GivesTheUsersSettingsBack)
{
    const TMixerState User = MixerState(Rig.Card(), 0, PlaybackLayout());
    MakeOutputMixer();
    ASSERT_NE(MixerState(Rig.Card(), 0, PlaybackLayout()), User);
    // The run ends without giving anything back: its journal is all that is left.
    const long Pid = DeadPid();
    ASSERT_GT(Pid, 0);
    const fs::path Left = Folder / ("vornik-mixer." + std::to_string(Pid) + ".journal");
    fs::copy_file(TMixerJournal::Instance().Path(), Left);

    TLogRecorder Start;
    EXPECT_GT(TMixerJournal::Instance().Recover(Start.Sink()), 0);
    EXPECT_EQ(MixerState(Rig.Card(), 0, PlaybackLayout()), User);
    EXPECT_EQ(Start.Normal(),
              (std::vector<std::string>{"Mixer settings of the last run given back (it did not end "
                                        "cleanly)."}));
    EXPECT_TRUE(Start.Errors().empty());
    EXPECT_FALSE(fs::exists(Left));
}

TEST_F(MixerJournalTest, Recover_KeepsWhatItCannotUse)
{
    const long Pid = DeadPid();
    ASSERT_GT(Pid, 0);
    // A mixer that is not present now: kept for a later start, nothing said.
    const fs::path Absent = Folder / ("vornik-mixer." + std::to_string(Pid) + ".journal");
    const std::string AbsentText =
        TMixerJournal::Format({Entry("A card unplugged meanwhile", 3, {1, 0, 0, 0})});
    WriteText(Absent, AbsentText);
    // A journal of a process that still runs is that process's own.
    const fs::path Running = Folder / "vornik-mixer.1.journal";
    const std::string RunningText =
        TMixerJournal::Format({Entry("Playback mixer", 1, {0, 0, 0, 0, 0, 0, 0, 0}, "V", 2)});
    WriteText(Running, RunningText);
    // Unreadable: set aside with a line.
    const fs::path Bad = Folder / ("vornik-mixer." + std::to_string(Pid - 1) + ".journal");
    WriteText(Bad, "not a journal\n");

    const TMixerState Before = MixerState(Rig.Card(), 0, PlaybackLayout());
    TLogRecorder Start;
    EXPECT_EQ(TMixerJournal::Instance().Recover(Start.Sink()), 0);
    EXPECT_EQ(MixerState(Rig.Card(), 0, PlaybackLayout()), Before);
    EXPECT_TRUE(Start.Normal().empty());
    ASSERT_EQ(Start.Errors().size(), 1u);
    EXPECT_NE(Start.Errors()[0].find("cannot be read (line 1)"), std::string::npos)
        << Start.Errors()[0];
    EXPECT_EQ(ReadText(Absent), AbsentText);
    EXPECT_EQ(ReadText(Running), RunningText);
    EXPECT_FALSE(fs::exists(Bad));
    EXPECT_TRUE(fs::exists(Bad.string() + ".bad"));
}
