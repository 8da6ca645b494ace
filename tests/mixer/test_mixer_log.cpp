// The mixer structure report of simulated machines.
#include "MixerRig.h"
#include "uMixerLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace mixertest;
using vornik::platform::sim::TMixerOp;

namespace {

// Binary mode keeps the CR LF pairs as they were written, which ReportLines depends on. A file
// that cannot be opened gives an empty string, so a report that was not written shows up as
// missing lines in the comparison.
std::string ReadAll(const std::string& Path)
{
    std::ifstream f(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Lines of a report; every line must end with CR LF.
std::vector<std::string> ReportLines(const std::string& Text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    // For "a\r\nb\r\n" the ends are found at 1 and 4, giving "a" and "b"; from is then 6, the
    // size, so the closing CR LF adds no empty line. Empty text gives no lines.
    while (from < Text.size()) {
        const std::size_t end = Text.find("\r\n", from);
        if (end == std::string::npos) {
            // The failure is recorded without ending the test, and the unfinished tail is still
            // returned, so the comparison also shows what was in it.
            ADD_FAILURE() << "last line without CR LF: " << Text.substr(from);
            lines.push_back(Text.substr(from));
            break;
        }
        lines.push_back(Text.substr(from, end - from));
        EXPECT_EQ(lines.back().find('\n'), std::string::npos) << "bare line feed in a line";
        from = end + 2;
    }
    return lines;
}

// The expected report, kept with plain line feeds.
std::vector<std::string> ExpectedLines(const std::string& Name)
{
    std::ifstream f(std::string(MIXER_TEST_DATA) + "/" + Name);
    // A missing data file fails here by name and then yields an empty list.
    EXPECT_TRUE(f.is_open()) << Name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    return lines;
}

// Playback mixer, and a recording mixer with an extra destination that has
// neither controls nor sources.
std::vector<TSimMixerLayout> TwoMixers()
{
    TSimMixerLayout recording = RecordingLayout();
    TSimDestination monitor;
    monitor.Line = Line(MIXERLINE_COMPONENTTYPE_DST_MONITOR, "Monitor", "Monitor", 2, {});
    recording.Destinations.push_back(monitor);
    // The position in this list is the mixer's number: playback is mixer 0 and recording is mixer
    // 1. The tests pair layouts[0] with mixer 0 in the same way, so the order matters.
    return {PlaybackLayout(), recording};
}

void ExpectSameLines(const std::vector<std::string>& Got, const std::vector<std::string>& Want)
{
    // Running to the longer length reports both missing and surplus lines. With two lines got and
    // three wanted, the third comparison sets "<missing>" against the wanted text, and neither
    // list is read past its end.
    for (std::size_t i = 0; i < std::max(Got.size(), Want.size()); ++i)
        EXPECT_EQ(i < Got.size() ? Got[i] : "<missing>", i < Want.size() ? Want[i] : "<none>")
            << "line " << i + 1;
}

TEST(MixerReport, TwoMixerMachine_MatchesExpectedFileAndChangesNothing)
{
    const auto layouts = TwoMixers();
    TSimTestRig rig{Machine(layouts, 0, 1)};
    // The state and the notification counts are taken after the machine is set up and before the
    // report runs, so a later difference can only come from SaveMixerToFile.
    const TMixerState before0 = MixerState(rig.Card(), 0, layouts[0]);
    const TMixerState before1 = MixerState(rig.Card(), 1, layouts[1]);
    const auto notified = rig.Card().ChangeNotifications(0) + rig.Card().ChangeNotifications(1);
    const std::string path = TempPath("report.txt");
    SaveMixerToFile(path);
    ExpectSameLines(ReportLines(ReadAll(path)), ExpectedLines("two_mixers.txt"));
    EXPECT_EQ(MixerState(rig.Card(), 0, layouts[0]), before0);
    EXPECT_EQ(MixerState(rig.Card(), 1, layouts[1]), before1);
    EXPECT_EQ(rig.Card().ChangeNotifications(0) + rig.Card().ChangeNotifications(1), notified);
}

TEST(MixerReport, NoMixer_SingleLineOnly)
{
    TSimTestRig rig{Machine({}, -1, -1)};
    const std::string path = TempPath("report.txt");
    SaveMixerToFile(path);
    EXPECT_EQ(ReadAll(path), "No sound device found.\r\n");
}

TEST(MixerReport, OldFileReplaced)
{
    TSimTestRig rig{Machine({}, -1, -1)};
    const std::string path = TempPath("report.txt");
    {
        // The inner block closes the old file before the report is written. Its 1000 bytes are far
        // longer than the 24-byte report, so overwriting without truncating would leave a visible
        // tail.
        std::ofstream old(path, std::ios::binary);
        old << std::string(1000, 'x');
    }
    SaveMixerToFile(path);
    EXPECT_EQ(ReadAll(path), "No sound device found.\r\n");
}

TEST(MixerReport, FileCannotBeCreated_NothingHappens)
{
    TSimTestRig rig{Machine(TwoMixers(), 0, 1)};
    // The folder is not created here, so the file has no place to go. The test holds the report to
    // giving up quietly, without an exception and without creating the path.
    const std::string path = TempPath("no_such_folder") + "/report.txt";
    EXPECT_NO_THROW(SaveMixerToFile(path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// One mixer call that is made to fail, and the place in the expected report where the output must
// break off.
struct TQueryFault
{
    const char* What;
    int Mixer;
    TMixerOp Op;
    // Match of the rule: a line ID taken from the card when LineOfSource is
    // set (destination 0, that source; -2: no ID), else this number.
    int Match;
    int LineOfSource;
    // The report keeps the expected lines before the first one of device
    // Mixer starting with this text (plus After more lines).
    const char* StopBefore;
    int After;
};

class ReportFaultTest : public ::testing::TestWithParam<TQueryFault>
{
};

TEST_P(ReportFaultTest, ReportEndsThereWithoutEndLine)
{
    const TQueryFault& c = GetParam();
    const auto layouts = TwoMixers();
    TSimTestRig rig{Machine(layouts, 0, 1)};
    // "No ID" is -2 because -1 is already taken: the DestinationControls case passes it to LineID
    // for the destination's own line. Line IDs come from the card at run time, so they cannot
    // stand in the table.
    int match = c.Match;
    if (c.LineOfSource != -2)
        match = static_cast<int>(rig.Card().LineID(c.Mixer, 0, c.LineOfSource));
    rig.Card().FailMixerCall(c.Mixer, c.Op, MIXERR_INVALLINE, match);
    const std::string path = TempPath("report.txt");
    SaveMixerToFile(path);

    const std::vector<std::string> all = ExpectedLines("two_mixers.txt");
    std::size_t keep = 0;
    const std::string device = "Device " + std::to_string(c.Mixer) + ",";
    // The search first goes to the device's own heading, because texts such as " Destination 0,"
    // can occur under both devices. The comma in "Device 1," keeps a longer number from matching.
    while (keep < all.size() && all[keep].rfind(device, 0) != 0)
        ++keep;
    while (keep < all.size() && all[keep].rfind(c.StopBefore, 0) != 0)
        ++keep;
    // This check must come before After is added: with keep below the size and After at most 1,
    // the end iterator below stays within the list. For SourceControls the "  Source 2," line
    // itself is kept and everything after it is dropped.
    ASSERT_LT(keep, all.size()) << c.StopBefore;
    keep += static_cast<std::size_t>(c.After);
    ExpectSameLines(ReportLines(ReadAll(path)),
                    std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(keep)));
}

// The What texts become the test name suffixes, so they must be unique and hold only letters,
// digits and underscores. In SecondDeviceCaps StopBefore matches the device heading itself, so
// only the lines before device 1 remain.
INSTANTIATE_TEST_SUITE_P(
    Mixer, ReportFaultTest,
    ::testing::Values(
        TQueryFault{"SecondDeviceCaps", 1, TMixerOp::GetDevCaps, -1, -2, "Device 1", 0},
        TQueryFault{"SecondSourceLine", 0, TMixerOp::GetLineInfo, 1, -2, "  Source 1,", 0},
        TQueryFault{"DestinationControls", 0, TMixerOp::GetLineControls, 0, -1, " Destination 0,",
                    1},
        TQueryFault{"SourceControls", 1, TMixerOp::GetLineControls, 0, 2, "  Source 2,", 1}),
    [](const auto& Info) { return std::string(Info.param.What); });

} // namespace
