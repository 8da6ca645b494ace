// The files vornik-measure writes in place of a path given (--corrections-file,
// --sim-mixer) for every kind of path: a device node, a FIFO, a folder or a
// socket is refused with one line and exit code 2 before anything touches
// the card, and is left as it was; a regular file, nothing yet or a link to
// either is used (a link's target written).
#include "FileKinds.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using filekinds::TKind;

namespace {

struct TFileOption
{
    const char* Name;
    const char* Option;
};

const TFileOption FileOptions[] = {{"CorrectionsFile", "--corrections-file"},
                                   {"SimMixer", "--sim-mixer"}};

class MeasureFileKinds : public ::testing::TestWithParam<std::tuple<TFileOption, TKind>>
{
};

TEST_P(MeasureFileKinds, RefusedBeforeTheRunUnlessARegularFileOrNothing)
{
    const auto [Option, Kind] = GetParam();
    QTemporaryDir Dir;
    ASSERT_TRUE(Dir.isValid());
    const fs::path Path = fs::path(Dir.path().toStdString()) / "file";
    const std::string Why = filekinds::Make(Kind, Path, "");
    if (!Why.empty())
        GTEST_SKIP() << Why;
    const mode_t Type = filekinds::TypeAt(Path);

    QProcess P;
    P.setWorkingDirectory(Dir.path());
    P.start(QStringLiteral(VORNIK_MEASURE),
            {"--sim", "1mH + 1.5", "--speed", "max", "--no-prompt", "--displays", "1", "-q",
             Option.Option, QString::fromStdString(Path.string())});
    ASSERT_TRUE(P.waitForStarted(10000));
    P.closeWriteChannel();
    ASSERT_TRUE(P.waitForFinished(120000));
    const std::string Err = P.readAllStandardError().toStdString();
    // The simulated card reads its mixer file first: one too large to read is
    // refused too (the corrections file is only ever replaced whole).
    const bool SimMixer = std::string(Option.Option) == "--sim-mixer";
    const bool Accepted = filekinds::Writable(Kind) && !(SimMixer && Kind == TKind::Oversized);
    if (Accepted) {
        EXPECT_EQ(P.exitCode(), 0) << Err;
        const fs::path Written = Kind == TKind::LinkToRegular || Kind == TKind::DanglingLink
                                     ? fs::path(Path.string() + ".target")
                                     : Path;
        EXPECT_TRUE(fs::is_regular_file(Written)) << Err;
        EXPECT_LT(fs::file_size(Written), 1u << 20) << "the run wrote it";
        EXPECT_EQ(filekinds::TypeAt(Path), Kind == TKind::Missing ? mode_t(S_IFREG) : Type);
    } else {
        EXPECT_EQ(P.exitCode(), 2) << Err;
        EXPECT_NE(Err.find(Path.string()), std::string::npos) << Err;
        EXPECT_EQ(Err.find('\n'), Err.size() - 1) << "one line: " << Err;
        EXPECT_EQ(filekinds::TypeAt(Path), Type);
        if (Kind == TKind::LinkToDevice) {
            EXPECT_EQ(filekinds::TypeAt(Path.string() + ".target"), mode_t(S_IFCHR));
        }
        if (Kind == TKind::Oversized) {
            EXPECT_GE(fs::file_size(Path), 3u << 20);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MeasureFileKinds,
                         ::testing::Combine(::testing::ValuesIn(FileOptions),
                                            ::testing::ValuesIn(filekinds::AllKinds)),
                         [](const auto& Info) {
                             std::string Name = std::string(std::get<0>(Info.param).Name) + "_" +
                                                filekinds::Name(std::get<1>(Info.param));
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C)))
                                     C = '_';
                             return Name;
                         });

} // namespace
