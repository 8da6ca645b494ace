// The corrections file is read only from a regular file of a sane size and
// written only where its path is a regular file or nothing (a link's target):
// every kind of path the user may give. A path that is anything else is
// neither opened nor replaced, and the reason names it.
#include "FileKinds.h"
#include "RunRig.h"
#include "uCompensationFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using filekinds::TKind;

namespace {

// Makes a path of the kind under test in a temporary folder, then loads from it and saves to it,
// and compares the outcome with what filekinds calls readable, writable or absent. The fixture
// first saves a good file, hands its text to filekinds::Make and notes the type found at the path,
// which a refusal must leave unchanged. A second suite on the same fixture gives the refused kinds
// to a run control and calibrates.
TCompensationRecord Record()
{
    TCompensationRecord R;
    R.InputDevice = "Card (input)";
    R.OutputDevice = "Card (output)";
    R.SampleRate = 96000;
    R.BlockLength = 4096;
    R.RefResistance = 22;
    R.GainRatio = 1;
    R.ResponseTime = 1800000000;
    R.Tables.HasResponse = true;
    for (int k = 0; k < EstimateFrequencyCount; ++k)
        R.Tables.Response[k] = TComplex{1 + 0.001L * k, -0.001L * k};
    return R;
}

std::string ReadAll(const fs::path& Path)
{
    std::ifstream F(Path, std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
}

class CompensationFileKinds : public ::testing::TestWithParam<TKind>
{
protected:
    void SetUp() override
    {
        // The process id and the kind's number keep test processes running side by side out of
        // each other's folder; a leftover under the same name is removed first.
        Dir = fs::temp_directory_path() / ("vornik_cal_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(static_cast<int>(GetParam())));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        std::string Error;
        ASSERT_TRUE(SaveCompensationFile((Dir / "good.cal").string(), Record(), Error)) << Error;
        Text = ReadAll(Dir / "good.cal");
        Path = Dir / "vornik.cal";
        // A non-empty answer is the reason this kind could not be made on this system, and the
        // test is skipped rather than failed.
        const std::string Why = filekinds::Make(GetParam(), Path, Text);
        if (!Why.empty())
            GTEST_SKIP() << Why;
        Type = filekinds::TypeAt(Path);
    }
    void TearDown() override { fs::remove_all(Dir); }

    fs::path Dir, Path;
    std::string Text;
    // The file type bits at Path before the test acts on it.
    mode_t Type = 0;
};

TEST_P(CompensationFileKinds, ReadOnlyFromARegularFile)
{
    TCompensationRecord Back;
    std::string Error;
    const bool Ok = LoadCompensationFile(Path.string(), Back, Error);
    EXPECT_EQ(Ok, filekinds::Readable(GetParam())) << Error;
    if (Ok) {
        EXPECT_EQ(Back.InputDevice, "Card (input)");
    } else if (filekinds::Absent(GetParam())) {
        // A path with nothing there is the normal state before a first calibration, so loading
        // fails without a reason; the other refusals must name the path.
        EXPECT_EQ(Error, "");
    } else {
        EXPECT_NE(Error.find(Path.string()), std::string::npos) << Error;
    }
}

TEST_P(CompensationFileKinds, WrittenOnlyWhereARegularFileIsOrNothing)
{
    TCompensationRecord R = Record();
    // Differs from the name in the file the fixture made, so reading it back proves that the save
    // replaced the contents.
    R.InputDevice = "Another card";
    std::string Error;
    const bool Ok = SaveCompensationFile(Path.string(), R, Error);
    EXPECT_EQ(Ok, filekinds::Writable(GetParam())) << Error;
    if (Ok) {
        TCompensationRecord Back;
        ASSERT_TRUE(LoadCompensationFile(Path.string(), Back, Error)) << Error;
        EXPECT_EQ(Back.InputDevice, "Another card");
        // A link stays a link: its target holds the new table.
        EXPECT_EQ(filekinds::TypeAt(Path), GetParam() == TKind::Missing ? mode_t(S_IFREG) : Type);
    } else {
        EXPECT_NE(Error.find(Path.string()), std::string::npos) << Error;
        EXPECT_EQ(filekinds::TypeAt(Path), Type);
        // The link keeping its type is not enough: its target must still be the character device
        // and not a file written in its place.
        if (GetParam() == TKind::LinkToDevice) {
            EXPECT_EQ(filekinds::TypeAt(Path.string() + ".target"), mode_t(S_IFCHR));
        }
    }
}

// The run control given a corrections path that is no regular file says so
// once, at once, and a whole calibration afterwards never writes there.
class CompensationPathRefused : public CompensationFileKinds
{
};

TEST_P(CompensationPathRefused, RunControl_SaysSoAtOnceAndNeverWritesThere)
{
    vornik::platform::sim::TSimOptions O;
    // With the stepped clock the card moves only when RunUntil advances it, so the limits below
    // are in simulated seconds.
    O.Clock = vornik::platform::sim::TClockMode::Stepped;
    TRunRig Rig(O);
    ASSERT_TRUE(Rig.InOk && Rig.OutOk);
    Rig.Run.UseCompensationFile(Path.string());
    // Counts the lines that contain Part, so a message given twice shows as 2.
    const auto Said = [&](const std::string& Part) {
        int N = 0;
        for (const auto& L : Rig.View.Lines)
            N += L.Text.find(Part) != std::string::npos ? 1 : 0;
        return N;
    };
    EXPECT_EQ(Said(Path.string()), 1);
    EXPECT_EQ(Said("neither read nor written"), 1);
    Rig.Run.btnStartClick(nullptr);
    // Waits for whichever end comes, so that an aborted calibration shows up as such in the next
    // check and not as a timeout. No OnAskStep is set, so the view skips the open and load steps.
    ASSERT_TRUE(Rig.RunUntil([&] { return Rig.Run.GetLastEnd() != TRunEnd::None; }, 60));
    EXPECT_EQ(Rig.Run.GetLastEnd(), TRunEnd::CalibrationDone);
    EXPECT_EQ(Said(Path.string()), 1) << "the file was tried again";
    EXPECT_EQ(filekinds::TypeAt(Path), Type);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompensationFileKinds, ::testing::ValuesIn(filekinds::AllKinds),
                         [](const auto& Info) {
                             std::string Name = filekinds::Name(Info.param);
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C)))
                                     C = '_';
                             return Name;
                         });

// Kinds that exist without being a regular file; Missing is absent because a save may create the
// file there.
INSTANTIATE_TEST_SUITE_P(Kinds, CompensationPathRefused,
                         ::testing::Values(TKind::Folder, TKind::Fifo, TKind::Device,
                                           TKind::LinkToDevice, TKind::Socket),
                         [](const auto& Info) {
                             // Gtest names take letters, digits and underscores, so other
                             // characters become underscores. The cast matters because isalnum is
                             // undefined for a negative char.
                             std::string Name = filekinds::Name(Info.param);
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C)))
                                     C = '_';
                             return Name;
                         });

} // namespace
