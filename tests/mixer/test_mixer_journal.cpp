// The journal of the user's mixer settings: its file text read back as
// written and bad text refused; a mixer that changes controls records them
// before the first change and removes its journal once it has given them
// back; a set-up or a source switch records everything it changes in one
// rewrite before its first write, and keeps nothing it did not change when
// it stops early; and a journal left by a run that did not end (the process
// gone, the mixer still changed) gives the user's settings back at the next
// start.
#include "FileKinds.h"
#include "MixerRig.h"
#include "uMixer.h"
#include "uMixerJournal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

using namespace mixertest;
namespace fs = std::filesystem;
using vornik::platform::TMixerCall;
using vornik::platform::TMixerDeviceImpl;
using vornik::platform::TMixerLayout;
using vornik::platform::TSoundBackend;
using vornik::platform::TWaveDeviceImpl;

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

// An empty folder of this test's own, where the journal is kept from now on.
fs::path FreshJournalFolder()
{
    const fs::path Folder = fs::path(testing::TempDir()) /
                            ("journal-" + std::to_string(getpid()) + "-" +
                             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    TMixerJournal::Instance().SetFolder(Folder.string());
    return Folder;
}

class MixerJournalTest : public ::testing::Test
{
protected:
    MixerJournalTest() : Rig(Machine({PlaybackLayout(), RecordingLayout()}, 0, 1))
    {
        Folder = FreshJournalFolder();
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

// The mixers of a simulated card, seen through a backend that notes, at
// every control write that reaches a mixer, the control and the text of the
// journal file at that moment.
struct TWrite
{
    int Mixer;
    DWORD ControlId;
    std::string Journal; // "" when there was no journal file
};

class TWatchedMixer : public TMixerDeviceImpl
{
public:
    TWatchedMixer(TMixerDeviceImpl& Inner, int Index, std::vector<TWrite>& Writes)
        : FInner(Inner), FIndex(Index), FWrites(Writes)
    {
    }
    const TMixerLayout& Layout() const override { return FInner.Layout(); }
    MMRESULT Admit(TMixerCall Call, int Match) override
    {
        if (Call == TMixerCall::SetControlDetails) {
            const std::string Path = TMixerJournal::Instance().Path();
            FWrites.push_back({FIndex, static_cast<DWORD>(Match),
                               fs::exists(Path) ? ReadText(Path) : std::string()});
        }
        return FInner.Admit(Call, Match);
    }
    bool ElementGone(std::size_t Element) const override { return FInner.ElementGone(Element); }
    MMRESULT ReadElement(std::size_t Element, std::vector<DWORD>& Values) override
    {
        return FInner.ReadElement(Element, Values);
    }
    MMRESULT WriteElement(std::size_t Element, const std::vector<DWORD>& Values) override
    {
        return FInner.WriteElement(Element, Values);
    }
    void Watch(std::function<void(std::size_t)> Changed) override
    {
        FInner.Watch(std::move(Changed));
    }

private:
    TMixerDeviceImpl& FInner;
    int FIndex;
    std::vector<TWrite>& FWrites;
};

class TWatchedCard : public TSoundBackend
{
public:
    TWatchedCard(TSimCard& Card, std::vector<TWrite>& Writes)
    {
        const std::vector<TMixerDeviceImpl*> Inner = Card.Mixers();
        for (std::size_t i = 0; i < Inner.size(); ++i)
            FMixers.push_back(
                std::make_unique<TWatchedMixer>(*Inner[i], static_cast<int>(i), Writes));
    }
    std::string BackendName() const override { return "Watched simulator"; }
    std::vector<TWaveDeviceImpl*> OutputDevices() override { return {}; }
    std::vector<TWaveDeviceImpl*> InputDevices() override { return {}; }
    std::vector<TMixerDeviceImpl*> Mixers() override
    {
        std::vector<TMixerDeviceImpl*> Out;
        for (const auto& M : FMixers)
            Out.push_back(M.get());
        return Out;
    }

private:
    std::vector<std::unique_ptr<TWatchedMixer>> FMixers;
};

// One mixer of the watched card and the set-up of one of its destinations.
struct TSetUpCase
{
    const char* What;
    UINT Mixer;
    DWORD Destination;
    TSimMixerLayout (*Layout)();
    std::string Name;
    int OtherSource; // a source to switch to afterwards
};

const TSetUpCase SetUpCases[] = {
    {"playback", 0, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, PlaybackLayout, "Playback mixer", 2},
    {"recording", 1, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, RecordingLayout, "Recording mixer", 2},
};

class MixerJournalStepTest : public ::testing::Test
{
protected:
    MixerJournalStepTest()
    {
        Folder = FreshJournalFolder();
        std::vector<std::unique_ptr<TSoundBackend>> Backends;
        Backends.push_back(std::make_unique<TWatchedCard>(Card, Writes));
        vornik::platform::InstallBackendsForTesting(std::move(Backends));
    }
    ~MixerJournalStepTest() override
    {
        Mixer.reset();
        ProcessPendingMessages();
        vornik::platform::ResetBackendsForTesting();
        TMixerJournal::Instance().SetFolder("");
        fs::remove_all(Folder);
    }
    TMixer& SetUpMixer(const TSetUpCase& C)
    {
        Mixer = std::make_unique<TMixer>(nullptr);
        Mixer->OnLog = Log.Sink();
        Mixer->SetMixerID(C.Mixer, C.Destination);
        return *Mixer;
    }
    TMixerState State(const TSetUpCase& C) const
    {
        return MixerState(Card, static_cast<int>(C.Mixer), C.Layout());
    }
    // Leaves Text as the journal of a process that has gone.
    fs::path LeaveAsDeadRun(const std::string& Text) const
    {
        const long Pid = DeadPid();
        EXPECT_GT(Pid, 0);
        const fs::path Left = Folder / ("vornik-mixer." + std::to_string(Pid) + ".journal");
        WriteText(Left, Text);
        return Left;
    }
    // Every write in Writes from First on found its control in the journal
    // with the user's value, in one and the same journal text.
    void ExpectRecordedBeforeWritten(std::size_t First, const TSetUpCase& C,
                                     const TMixerState& User) const
    {
        ASSERT_LT(First, Writes.size()) << "no write at all";
        const std::string& Text = Writes[First].Journal;
        std::vector<TMixerJournal::TEntry> Entries;
        int BadLine = 0;
        ASSERT_TRUE(TMixerJournal::Parse(Text, Entries, BadLine))
            << "journal at the first write: \"" << Text << "\"";
        for (std::size_t i = First; i < Writes.size(); ++i) {
            const TWrite& W = Writes[i];
            EXPECT_EQ(W.Journal, Text) << "the journal was rewritten before write " << i;
            bool Found = false;
            for (const TMixerJournal::TEntry& E : Entries) {
                if (E.Mixer != C.Name || E.ControlId != W.ControlId)
                    continue;
                Found = true;
                std::vector<DWORD> Saved(E.Value.size() / 4);
                std::memcpy(Saved.data(), E.Value.data(), E.Value.size());
                EXPECT_EQ(Saved, User.at(W.ControlId)) << "control " << W.ControlId;
            }
            EXPECT_TRUE(Found) << "control " << W.ControlId << " written before it was recorded";
        }
    }

    TSimCard Card{Machine({PlaybackLayout(), RecordingLayout()}, 0, 1)};
    std::vector<TWrite> Writes;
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
    // A journal whose lock a running program holds is that program's own.
    const fs::path Running = Folder / ("vornik-mixer." + std::to_string(Pid - 2) + ".journal");
    const std::string RunningText =
        TMixerJournal::Format({Entry("Playback mixer", 1, {0, 0, 0, 0, 0, 0, 0, 0}, "V", 2)});
    WriteText(Running, RunningText);
    const int Held = open(Running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Held, 0);
    ASSERT_EQ(flock(Held, LOCK_EX), 0);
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
    close(Held);
}

TEST_F(MixerJournalTest, Recover_AJournalNoProgramHoldsIsStaleWhateverProcessHasItsId)
{
    // Ids are reused: the one in the name may belong to an unrelated process
    // now (init's here, which always runs).
    const TMixerState User = MixerState(Rig.Card(), 0, PlaybackLayout());
    MakeOutputMixer();
    ASSERT_NE(MixerState(Rig.Card(), 0, PlaybackLayout()), User);
    const fs::path Left = Folder / "vornik-mixer.1.journal";
    fs::copy_file(TMixerJournal::Instance().Path(), Left);

    TLogRecorder Start;
    EXPECT_GT(TMixerJournal::Instance().Recover(Start.Sink()), 0);
    EXPECT_EQ(MixerState(Rig.Card(), 0, PlaybackLayout()), User);
    EXPECT_TRUE(Start.Errors().empty());
    EXPECT_FALSE(fs::exists(Left));
    // This run's own journal is held by it, and stays.
    EXPECT_TRUE(fs::exists(TMixerJournal::Instance().Path()));
}

TEST_F(MixerJournalTest, Recover_NotARegularFile_LeftAloneWithOneLine)
{
    const long Pid = DeadPid();
    ASSERT_GT(Pid, 0);
    const std::string Text =
        TMixerJournal::Format({Entry("Playback mixer", 1, {0, 0, 0, 0, 0, 0, 0, 0}, "V", 2)});
    for (const filekinds::TKind Kind : filekinds::AllKinds) {
        if (Kind == filekinds::TKind::Regular || filekinds::Absent(Kind))
            continue; // given back, or nothing there at all
        SCOPED_TRACE(filekinds::Name(Kind));
        const fs::path Path = Folder / ("vornik-mixer." + std::to_string(Pid) + ".journal");
        const std::string Why = filekinds::Make(Kind, Path, Text);
        ASSERT_EQ(Why, "");
        const mode_t Type = filekinds::TypeAt(Path);
        const TMixerState Before = MixerState(Rig.Card(), 0, PlaybackLayout());

        TLogRecorder Start;
        EXPECT_EQ(TMixerJournal::Instance().Recover(Start.Sink()), 0);
        EXPECT_EQ(MixerState(Rig.Card(), 0, PlaybackLayout()), Before);
        ASSERT_EQ(Start.Errors().size(), 1u);
        EXPECT_NE(Start.Errors()[0].find(Path.string()), std::string::npos) << Start.Errors()[0];
        EXPECT_EQ(filekinds::TypeAt(Path), Type);
        fs::remove_all(Path);
        fs::remove(Path.string() + ".target");
    }
}

TEST_F(MixerJournalStepTest, SetUpAndSourceSwitch_RecordEverythingTheyChangeInOneRewriteFirst)
{
    for (const TSetUpCase& C : SetUpCases) {
        SCOPED_TRACE(C.What);
        const TMixerState User = State(C);
        Writes.clear();
        TMixer& M = SetUpMixer(C);
        ASSERT_TRUE(Log.Errors().empty()) << Log.Errors().front();
        ASSERT_NE(State(C), User);
        ExpectRecordedBeforeWritten(0, C, User);

        // A switch to another source records its new control (the source's
        // volume) before its first write, again in one rewrite.
        const std::size_t First = Writes.size();
        M.SetSource(C.OtherSource);
        ASSERT_TRUE(Log.Errors().empty()) << Log.Errors().front();
        ASSERT_EQ(M.SourceIndex(), C.OtherSource);
        ExpectRecordedBeforeWritten(First, C, User);

        M.Clear();
        EXPECT_EQ(State(C), User);
        EXPECT_FALSE(fs::exists(TMixerJournal::Instance().Path()));
        Mixer.reset();
    }
}

TEST_F(MixerJournalStepTest, CrashRightAfterTheSetUpsRecord_GivesBackEverythingItChanged)
{
    for (const TSetUpCase& C : SetUpCases) {
        SCOPED_TRACE(C.What);
        const TMixerState User = State(C);
        Writes.clear();
        SetUpMixer(C);
        ASSERT_FALSE(Writes.empty());
        ASSERT_NE(State(C), User);
        // The run dies at its first write; the journal then is all that is left.
        const fs::path Left = LeaveAsDeadRun(Writes.front().Journal);

        TLogRecorder Start;
        EXPECT_GT(TMixerJournal::Instance().Recover(Start.Sink()), 0);
        EXPECT_TRUE(Start.Errors().empty()) << Start.Errors().front();
        EXPECT_EQ(State(C), User);
        EXPECT_FALSE(fs::exists(Left));
        Mixer.reset();
    }
}

TEST_F(MixerJournalStepTest, SetUpThatStopsEarly_KeepsOnlyWhatItWroteInTheJournal)
{
    const TSetUpCase& C = SetUpCases[0];
    const TMixerState User = State(C);
    // The first source's mute cannot be written: the set-up stops there, so
    // the other sources' mutes and the source volume are never changed.
    const DWORD Stop = Card.ControlID(0, 0, 0, 1);
    const DWORD Untouched = Card.ControlID(0, 0, 1, 1);
    Card.FailMixerCall(0, vornik::platform::sim::TMixerOp::SetControlDetails, MMSYSERR_ERROR,
                       static_cast<int>(Stop));
    TMixer& M = SetUpMixer(C);
    ASSERT_FALSE(Log.Errors().empty());
    EXPECT_NE(Log.Errors().front().find("TMixer.SetMixerID"), std::string::npos)
        << Log.Errors().front();

    std::vector<TMixerJournal::TEntry> Entries;
    int BadLine = 0;
    ASSERT_TRUE(TMixerJournal::Parse(ReadText(TMixerJournal::Instance().Path()), Entries, BadLine));
    ASSERT_FALSE(Entries.empty());
    for (const TMixerJournal::TEntry& E : Entries) {
        bool Tried = false;
        for (const TWrite& W : Writes)
            Tried = Tried || W.ControlId == E.ControlId;
        EXPECT_TRUE(Tried) << "control " << E.ControlId << " in the journal was never written";
    }

    // The user changes a control the program left alone; then the run dies.
    ASSERT_TRUE(Card.SetControlValue(0, Untouched, {1}));
    LeaveAsDeadRun(ReadText(TMixerJournal::Instance().Path()));
    Card.FailMixerCall(0, vornik::platform::sim::TMixerOp::SetControlDetails, 0);
    TLogRecorder Start;
    EXPECT_GT(TMixerJournal::Instance().Recover(Start.Sink()), 0);
    TMixerState Expected = User;
    Expected[Untouched] = {1};
    EXPECT_EQ(State(C), Expected);
    (void)M;
}
