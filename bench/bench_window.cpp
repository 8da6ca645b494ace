// The main window on the simulated sound card at real-time speed, offscreen:
//   BM_StartupToCreationDone  window shown -> "Creation is done." (Start enabled)
//   BM_StartToFirstReadout    Start clicked in Measurement mode -> first readout
//   BM_MeasurementCpu         CPU of the whole process and of the GUI thread
//                             during a measurement (default 60 s; set
//                             VORNIK_BENCH_SECONDS to change it), and the
//                             GUI thread's wake-ups per second
//   BM_DisplayUpdate          the window's work for one display (series,
//                             captions, readout, the chart drawn), on a
//                             stepped card: processor time per display
// Times are wall-clock (manual time) but for BM_DisplayUpdate; run by hand:
//   QT_QPA_PLATFORM=offscreen ./bench_window
#include "uMainForm.h"
#include "uRunControl.h"
#include "uSimTestRig.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>

using namespace vornik::platform::sim;

namespace {

bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!Done()) {
        if (t.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

TSimOptions RealTimeCard()
{
    TSimOptions o; // default faults and noise
    o.Clock = TClockMode::RealTime;
    o.Speed = 1;
    return o;
}

struct TBench
{
    QTemporaryDir Dir;
    TSimTestRig Rig{RealTimeCard()};
    std::unique_ptr<TfmLCR> Form;

    TBench()
    {
        Form = std::make_unique<TfmLCR>(TFormFiles{(Dir.path() + "/vornik.ini").toStdString(),
                                                   (Dir.path() + "/vornik.txt").toStdString(),
                                                   {}});
    }
    ~TBench() { Form.reset(); }

    bool Startup()
    {
        Form->show();
        return WaitFor([this] { return Form->StartupDone(); });
    }
    void ToMeasurementMode() { QTest::mouseClick(Form->rbMeasurement, Qt::LeftButton); }
};

double CpuSeconds(int Who)
{
    rusage u{};
    getrusage(Who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// How often the calling thread has slept until something woke it (its
// voluntary context switches), or a negative value where /proc has no count.
double ThreadWakeUps()
{
    std::ifstream f("/proc/thread-self/status");
    for (std::string Line; std::getline(f, Line);)
        if (Line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return static_cast<double>(std::stoull(Line.substr(Line.find(':') + 1)));
    return -1;
}

void RunEventLoopFor(int Ms)
{
    QEventLoop Loop;
    QTimer::singleShot(Ms, &Loop, &QEventLoop::quit);
    Loop.exec();
}

void BM_StartupToCreationDone(benchmark::State& State)
{
    for (auto _ : State) {
        TBench b;
        QElapsedTimer t;
        t.start();
        if (!b.Startup()) {
            State.SkipWithError("start-up did not finish");
            break;
        }
        State.SetIterationTime(static_cast<double>(t.nsecsElapsed()) * 1e-9);
    }
}
BENCHMARK(BM_StartupToCreationDone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StartToFirstReadout(benchmark::State& State)
{
    for (auto _ : State) {
        TBench b;
        if (!b.Startup()) {
            State.SkipWithError("start-up did not finish");
            break;
        }
        b.ToMeasurementMode();
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(b.Form->btnStart, Qt::LeftButton);
        if (!WaitFor([&b] { return b.Form->HasReadings(); })) {
            State.SkipWithError("no readout");
            break;
        }
        State.SetIterationTime(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        QTest::mouseClick(b.Form->btnStart, Qt::LeftButton);
        WaitFor([&b] { return !b.Form->RunControl()->IsRecording(); });
    }
}
BENCHMARK(BM_StartToFirstReadout)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_MeasurementCpu(benchmark::State& State)
{
    const int Seconds = qEnvironmentVariableIntValue("VORNIK_BENCH_SECONDS") > 0
                            ? qEnvironmentVariableIntValue("VORNIK_BENCH_SECONDS")
                            : 60;
    for (auto _ : State) {
        TBench b;
        if (!b.Startup()) {
            State.SkipWithError("start-up did not finish");
            break;
        }
        b.ToMeasurementMode();
        QTest::mouseClick(b.Form->btnStart, Qt::LeftButton);
        RunEventLoopFor(2000); // level rules settle
        const std::uint64_t Displays0 = b.Form->RunControl()->Estimate().GetDisplayCount();
        const double Process0 = CpuSeconds(RUSAGE_SELF);
        const double Gui0 = CpuSeconds(RUSAGE_THREAD);
        const double Wakes0 = ThreadWakeUps();
        QElapsedTimer t;
        t.start();
        RunEventLoopFor(Seconds * 1000);
        const double Wall = static_cast<double>(t.nsecsElapsed()) * 1e-9;
        const double Process = CpuSeconds(RUSAGE_SELF) - Process0;
        const double Gui = CpuSeconds(RUSAGE_THREAD) - Gui0;
        State.SetIterationTime(Wall);
        State.counters["process_cpu_pct"] = 100 * Process / Wall;
        State.counters["gui_thread_cpu_pct"] = 100 * Gui / Wall;
        if (const double Wakes = ThreadWakeUps(); Wakes0 >= 0 && Wakes >= 0)
            State.counters["gui_wakeups_per_s"] = (Wakes - Wakes0) / Wall;
        State.counters["displays"] =
            static_cast<double>(b.Form->RunControl()->Estimate().GetDisplayCount() - Displays0);
        QTest::mouseClick(b.Form->btnStart, Qt::LeftButton);
        WaitFor([&b] { return !b.Form->RunControl()->IsRecording(); });
    }
}
BENCHMARK(BM_MeasurementCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The run control hands Display to the view, as at the end of a display
// interval, and the event loop draws what changed.
[[gnu::noinline]] void ReplayDisplay(TfmLCR& Form, const TImpedanceDisplay& Display,
                                     const int& Replots)
{
    const int Before = Replots;
    Form.RunControl()->Estimate().OnDisplay(Display);
    while (Replots == Before)
        QCoreApplication::processEvents();
    // The repaint the replot asked for.
    QCoreApplication::processEvents();
}

void BM_DisplayUpdate(benchmark::State& State)
{
    TSimOptions o; // default faults and noise
    o.Clock = TClockMode::Stepped;
    QTemporaryDir Dir;
    TSimTestRig Rig{o};
    Rig.DriveWhenIdle();
    TfmLCR Form(TFormFiles{(Dir.path() + "/vornik.ini").toStdString(),
                           (Dir.path() + "/vornik.txt").toStdString(),
                           {}});
    Form.show();
    // The window's own timers keep the machine's time, the blocks the card's:
    // each wait ends after ten seconds of both.
    const auto RunUntil = [&Rig](const std::function<bool()>& Done) {
        QElapsedTimer t;
        t.start();
        return Rig.RunUntil(Done, 100000 * 10, [&t] { return t.elapsed() > 10000; });
    };
    if (!RunUntil([&] { return Form.StartupDone(); })) {
        State.SkipWithError("start-up did not finish");
        return;
    }
    QTest::mouseClick(Form.rbMeasurement, Qt::LeftButton);
    QTest::mouseClick(Form.btnStart, Qt::LeftButton);
    // Two displays of the running measurement take turns below, so that the
    // values and the axes change from one display to the next as in a run.
    TImpedanceDisplay Shown[2];
    const TImpedanceEstimate& Estimate = Form.RunControl()->Estimate();
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t Wanted = Estimate.GetDisplayCount() + 1;
        if (!RunUntil([&] { return Estimate.GetDisplayCount() >= Wanted; })) {
            State.SkipWithError("no display");
            return;
        }
        Shown[i] = Estimate.GetDisplay();
    }
    QTest::mouseClick(Form.btnStart, Qt::LeftButton);
    if (!RunUntil([&] { return !Form.RunControl()->IsRecording(); })) {
        State.SkipWithError("the measurement did not stop");
        return;
    }
    int Replots = 0;
    QObject::connect(Form.Chart1, &QCustomPlot::afterReplot, [&Replots] { ++Replots; });
    std::size_t n = 0;
    for (auto _ : State)
        ReplayDisplay(Form, Shown[n++ % 2], Replots);
}
BENCHMARK(BM_DisplayUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
