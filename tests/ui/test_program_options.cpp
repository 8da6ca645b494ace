// The window program's command line, as a process: --help and --version
// answer, and an option that is neither the program's nor Qt's is refused
// with exit code 2 and the usage line, before any display is needed (so
// also where there is none).
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <gtest/gtest.h>

#include <string>

namespace {

struct TCase
{
    const char* Name;
    QStringList Args;
    bool Display; // an offscreen display, or none at all
    int Exit;
    const char* Err; // part of standard error, or nullptr for none
    const char* Out; // part of standard output, or nullptr
};

const TCase Cases[] = {
    {"UnknownWithoutDisplay",
     {"--bogus"},
     false,
     2,
     "vornik: unknown option: --bogus (see --help)\nUsage: vornik [options]\n",
     nullptr},
    {"UnknownWithDisplay",
     {"--bogus"},
     true,
     2,
     "vornik: unknown option: --bogus (see --help)\nUsage: vornik [options]\n",
     nullptr},
    {"AfterQtOptionWithoutDisplay",
     {"-platform", "offscreen", "-style=Fusion", "--bogus"},
     false,
     2,
     "vornik: unknown option: --bogus (see --help)\n",
     nullptr},
    {"NotAnOptionAtAll", {"file.ini"}, false, 2, "vornik: unknown option: file.ini", nullptr},
    {"HelpWithoutDisplay", {"--help"}, false, 0, nullptr, "Usage: vornik [options]\n"},
    {"VersionWithoutDisplay", {"--version"}, false, 0, nullptr, "vornik "},
};

class ProgramOptionsTest : public ::testing::TestWithParam<TCase>
{
};

} // namespace

TEST_P(ProgramOptionsTest, AnswersOrRefusesBeforeTheDisplay)
{
    const TCase& C = GetParam();
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    for (const char* Key : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        Env.remove(Key);
    if (C.Display)
        Env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess P;
    P.setProcessEnvironment(Env);
    P.start(QStringLiteral(VORNIK_PROGRAM), C.Args);
    ASSERT_TRUE(P.waitForStarted(10000));
    ASSERT_TRUE(P.waitForFinished(60000));
    const std::string Out = P.readAllStandardOutput().toStdString();
    const std::string Err = P.readAllStandardError().toStdString();
    ASSERT_EQ(P.exitStatus(), QProcess::NormalExit) << Err;
    EXPECT_EQ(P.exitCode(), C.Exit) << Err;
    if (C.Err) {
        EXPECT_NE(Err.find(C.Err), std::string::npos) << Err;
    }
    if (C.Out) {
        EXPECT_EQ(Out.rfind(C.Out, 0), 0u) << Out;
    } else {
        EXPECT_TRUE(Out.empty()) << Out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramOptionsTest, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });
