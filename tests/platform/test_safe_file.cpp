// The program's files are read only where a path is a regular file of a sane
// size and written only where it is a regular file or nothing (a link's
// target): every kind of path x every reader and writer of the platform
// layer (the checked file calls themselves, the settings file, the
// simulated card's mixer file). Nothing else is opened, replaced or read
// without end, and each refusal names the path.
#include "FileKinds.h"
#include "uIniFile.h"
#include "uSafeFile.h"
#include "uSimSettingsFile.h"
#include "uSoundServices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vornik::platform;
using filekinds::TKind;

namespace {

// Checks the platform layer's file access by giving each test one kind of path at a time. SetUp
// builds that path in a fresh directory and notes its type, the test makes its calls, and
// ExpectUntouched compares the path with the noted state after a refusal. The predicates of
// filekinds choose the expected outcome, so one test body covers kinds that succeed, are absent or
// are refused. Settings is the content handed to Make, and its Output=3 is the value the tests
// look for.
const std::string Settings = "[Vornik]\nOutput=3\n";

class SafeFile : public ::testing::TestWithParam<TKind>
{
protected:
    fs::path Dir;
    fs::path Path;
    void SetUp() override
    {
        // The process id and the kind's number keep test processes running side by side out of
        // each other's directories.
        Dir = fs::temp_directory_path() / ("vornik_safe_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(static_cast<int>(GetParam())));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        Path = Dir / "vornik.ini";
        const std::string Why = filekinds::Make(GetParam(), Path, Settings);
        // A non-empty reason skips the test body, but TearDown still runs and removes the
        // directory.
        if (!Why.empty())
            GTEST_SKIP() << Why;
        Type = filekinds::TypeAt(Path);
    }
    void TearDown() override
    {
        // The mixer file test points the sound services at a file in Dir, so the default
        // configuration returns before the directory goes.
        ConfigureSoundServices(DefaultSoundServicesConfig());
        fs::remove_all(Dir);
    }
    static std::string Read(const fs::path& File)
    {
        std::ifstream In(File, std::ios::binary);
        std::stringstream S;
        S << In.rdbuf();
        return S.str();
    }
    // The file a write lands in: the link's target, or the path itself.
    fs::path Written() const
    {
        // For a link to a regular file, vornik.ini gives vornik.ini.target.
        return GetParam() == TKind::LinkToRegular || GetParam() == TKind::DanglingLink
                   ? fs::path(Path.string() + ".target")
                   : Path;
    }
    // A refused write left the path as it was.
    void ExpectUntouched() const
    {
        EXPECT_EQ(filekinds::TypeAt(Path), Type);
        // The link keeping its type says nothing about its target, so the device behind it is
        // checked too.
        if (GetParam() == TKind::LinkToDevice) {
            EXPECT_EQ(filekinds::TypeAt(Path.string() + ".target"), mode_t(S_IFCHR));
        }
        // A truncated or replaced file would still be a regular one; only a size above 3 MiB (3 <<
        // 20 = 3145728 bytes) shows that it was left alone.
        if (GetParam() == TKind::Oversized) {
            EXPECT_GT(fs::file_size(Path), 3u << 20);
        }
    }
    mode_t Type = 0;
};

TEST_P(SafeFile, ReadRegularFile_ReadsOnlyARegularFileOfASaneSize)
{
    // Text starts non-empty so that the refused case proves the call clears it.
    std::string Text = "old", Error;
    const TReadResult R = ReadRegularFile(Path.string(), Text, Error);
    if (filekinds::Readable(GetParam())) {
        EXPECT_EQ(R, TReadResult::Read);
        EXPECT_EQ(Text, Settings);
    } else if (filekinds::Absent(GetParam())) {
        EXPECT_EQ(R, TReadResult::Missing);
        EXPECT_EQ(Error, "");
    } else {
        EXPECT_EQ(R, TReadResult::Refused);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(Error.rfind(Path.string() + ": ", 0), 0u) << Error;
        EXPECT_EQ(Text, "");
    }
}

TEST_P(SafeFile, WriteFileAtomically_WritesOnlyARegularFileOrNothing)
{
    std::string Error;
    const bool Ok = WriteFileAtomically(Path.string(), "new\n", Error);
    EXPECT_EQ(Ok, filekinds::Writable(GetParam())) << Error;
    if (Ok) {
        EXPECT_EQ(Read(Written()), "new\n");
        // Only a missing path changes type, to a regular file. A link must still be a link
        // afterwards, which shows that the write went to its target.
        EXPECT_EQ(filekinds::TypeAt(Path), GetParam() == TKind::Missing ? mode_t(S_IFREG) : Type);
    } else {
        EXPECT_EQ(Error.rfind(Path.string(), 0), 0u) << Error;
        ExpectUntouched();
    }
    // No temporary file is left beside it.
    for (const auto& E : fs::directory_iterator(Dir))
        EXPECT_EQ(E.path().string().find(".tmp"), std::string::npos) << E.path();
}

TEST_P(SafeFile, SettingsFile_ReadAndWrittenOnlyWhereItCanBe)
{
    TIniFile Ini(Path.string());
    EXPECT_EQ(Ini.ReadInteger("Vornik", "Output", -1), filekinds::Readable(GetParam()) ? 3 : -1);
    // An absent file counts as usable: reads give the default and the first write creates it.
    const bool Usable = filekinds::Readable(GetParam()) || filekinds::Absent(GetParam());
    EXPECT_EQ(Ini.Problem().empty(), Usable) << Ini.Problem();
    if (Usable) {
        ASSERT_TRUE(Ini.WriteInteger("Vornik", "Input", 2));
        EXPECT_EQ(Ini.ReadInteger("Vornik", "Input", -1), 2);
        EXPECT_EQ(filekinds::TypeAt(Path), GetParam() == TKind::Missing ? mode_t(S_IFREG) : Type);
    } else {
        EXPECT_THROW(Ini.WriteInteger("Vornik", "Input", 2), EIniFileError);
        EXPECT_THROW(Ini.DeleteKey("Vornik", "Output"), EIniFileError);
        ExpectUntouched();
    }
}

TEST_P(SafeFile, SimulatedMixerFile_UsedOnlyWhereItCanBeReadAndWritten)
{
    // Make filled the file with settings text, so it is emptied first, at the link's target where
    // there is one.
    if (filekinds::Readable(GetParam()))
        std::ofstream(Written(), std::ios::binary | std::ios::trunc); // a card's mixer as it comes
    TSoundServicesConfig Config;
    ASSERT_EQ(ParseSoundServicesSpec("sim:clock=stepped,mixer file=" + Path.string(), Config), "");
    const std::string Error = ConfigureSoundServices(Config);
    if (filekinds::Readable(GetParam()) || filekinds::Absent(GetParam())) {
        EXPECT_EQ(Error, "");
    } else {
        EXPECT_EQ(Error.rfind("sim: the mixer file " + Path.string(), 0), 0u) << Error;
        ExpectUntouched();
    }
}

TEST_P(SafeFile, SimulatorSection_ReadOnlyFromARegularFileWithALineOtherwise)
{
    sim::TSimOptions Options;
    std::vector<std::string> Lines;
    sim::ReadSimOptions(TIniFile(Path.string()), Options,
                        [&](const std::string& Line) { Lines.push_back(Line); });
    if (filekinds::Readable(GetParam()) || filekinds::Absent(GetParam())) {
        // The message is evaluated only on failure, so front() is never called on an empty list.
        EXPECT_TRUE(Lines.empty()) << Lines.front();
    } else {
        // Must be an ASSERT, because the next line indexes the first element.
        ASSERT_EQ(Lines.size(), 1u);
        EXPECT_NE(Lines[0].find(Path.string() + ": "), std::string::npos) << Lines[0];
    }
    // Settings has no simulator section, so the default component stays even when the file is
    // readable.
    EXPECT_EQ(Options.Component, sim::TSimOptions{}.Component);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SafeFile, ::testing::ValuesIn(filekinds::AllKinds),
                         [](const auto& Info) {
                             std::string Name = filekinds::Name(Info.param);
                             // GoogleTest parameter names may hold only letters, digits and
                             // underscores.
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C)))
                                     C = '_';
                             return Name;
                         });

TEST(SafeFileLimit, AFileLargerThanTheLimitAskedFor_RefusedNotCut)
{
    const fs::path P =
        fs::temp_directory_path() / ("vornik_safe_limit_" + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so all 100 bytes are written
    // before the first read.
    std::ofstream(P, std::ios::binary) << std::string(100, 'x');
    std::string Text, Error;
    EXPECT_EQ(ReadRegularFile(P.string(), Text, Error, 99), TReadResult::Refused);
    EXPECT_EQ(Text, "");
    // The limit is inclusive: 100 bytes pass a limit of 100 and are refused at 99.
    EXPECT_EQ(ReadRegularFile(P.string(), Text, Error, 100), TReadResult::Read);
    EXPECT_EQ(Text.size(), 100u);
    fs::remove(P);
}

} // namespace
