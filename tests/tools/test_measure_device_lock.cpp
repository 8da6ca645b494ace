// One program per card, through vornik-measure as a process: a second run on
// the simulated card of a running one (the same mixer file) refuses to start
// with the line that names the first and exit code 3, and leaves the first
// undisturbed; runs on simulated cards of their own do not meet; a killed
// run's lock is taken over.
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

namespace {

struct TResult
{
    int Exit = -1;
    std::string Out;
    std::string Err;
};

TResult RunProgram(const QString& Program, const QStringList& Args)
{
    QProcess P;
    P.start(Program, Args);
    TResult R;
    if (!P.waitForStarted(10000) || (P.closeWriteChannel(), !P.waitForFinished(120000))) {
        P.kill();
        P.waitForFinished();
        R.Err = "did not finish";
        return R;
    }
    R.Exit = P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
    R.Out = P.readAllStandardOutput().toStdString();
    R.Err = P.readAllStandardError().toStdString();
    return R;
}

// Starts a run of Displays displays on Card and waits until it measures.
bool StartMeasuring(QProcess& P, const QString& Program, const QStringList& Card, int Displays,
                    std::string& Err)
{
    P.start(Program, Card + QStringList{"--speed", "max", "--displays", QString::number(Displays),
                                        "--no-prompt"});
    if (!P.waitForStarted(10000))
        return false;
    P.closeWriteChannel();
    while (Err.find("Start measurement...") == std::string::npos && P.waitForReadyRead(60000))
        Err += P.readAllStandardError().toStdString();
    return Err.find("Start measurement...") != std::string::npos;
}

class DeviceLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        // A copy of its own, so that its settings folder (where the locks are
        // without $XDG_RUNTIME_DIR) is this test's.
        Program = Dir.filePath("vornik-measure");
        ASSERT_TRUE(QFile::copy(QStringLiteral(VORNIK_MEASURE), Program));
        qputenv("XDG_RUNTIME_DIR", Dir.path().toLocal8Bit());
        Card = {"--sim", "1mH + 1.5",   "--sim-card",
                "ideal", "--sim-mixer", Dir.filePath("card-mixer")};
    }
    QTemporaryDir Dir;
    QString Program;
    QStringList Card;
};

TEST_F(DeviceLock, SecondRunOnTheSameCard_RefusesNamingTheFirstAndLeavesItAlone)
{
    QProcess First;
    std::string FirstErr;
    ASSERT_TRUE(StartMeasuring(First, Program, Card, 200, FirstErr)) << FirstErr;

    const TResult Second =
        RunProgram(Program, Card + QStringList{"--no-prompt", "--displays", "1"});
    EXPECT_EQ(Second.Exit, 3) << Second.Err;
    const std::string Holder =
        "is in use by vornik-measure (process " + std::to_string(First.processId()) + ") since ";
    EXPECT_NE(Second.Err.find(Holder), std::string::npos) << Second.Err;
    EXPECT_EQ(Second.Err.find("Creation"), std::string::npos) << "the second run touched the card";
    EXPECT_EQ(Second.Out, "");

    // A run on a simulated card of its own meets nobody.
    const TResult Own = RunProgram(Program, QStringList{"--sim", "1mH + 1.5", "--speed", "max",
                                                        "--no-prompt", "--displays", "1", "-q"});
    EXPECT_EQ(Own.Exit, 0) << Own.Err;

    // The first run goes on measuring, and ends as it would have.
    ASSERT_TRUE(First.waitForFinished(120000));
    FirstErr += First.readAllStandardError().toStdString();
    const std::string FirstOut = First.readAllStandardOutput().toStdString();
    EXPECT_EQ(First.exitCode(), 0) << FirstErr;
    EXPECT_NE(FirstOut.find("Display 200:"), std::string::npos) << FirstOut.substr(0, 400);
    EXPECT_NE(FirstErr.find("The mixer is as it was before the run."), std::string::npos)
        << FirstErr;
    EXPECT_EQ(FirstErr.find("error:"), std::string::npos) << FirstErr;
}

TEST_F(DeviceLock, KilledRun_ItsLockIsTakenOver)
{
    QProcess First;
    std::string FirstErr;
    ASSERT_TRUE(StartMeasuring(First, Program, Card, 1000000, FirstErr)) << FirstErr;
    First.kill();
    First.waitForFinished(60000);

    const TResult Next =
        RunProgram(Program, Card + QStringList{"--no-prompt", "--displays", "1", "--speed", "max"});
    EXPECT_EQ(Next.Exit, 0) << Next.Err;
    EXPECT_EQ(Next.Err.find("is in use"), std::string::npos) << Next.Err;
}

} // namespace
