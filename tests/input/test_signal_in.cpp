// The input channel on the simulated card: creation and destruction lines,
// steps moving the calibration and the mixer together, measurement runs, and
// whole calibration schedules through the card's fixture (shorted) and mixers.
#include "uCalibrIn.h"
#include "uIniFile.h"
#include "uMixer.h"
#include "uSignalIn.h"
#include "uSignalOut.h"
#include "uWaveIn.h"

#include "sim/uSimTestRig.h"

#include "LogRecorder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testlog::TLine;
using testlog::TLog;
using vornik::platform::sim::TSimDir;
using vornik::platform::sim::TSimFaults;
using vornik::platform::sim::TSimOptions;
using vornik::platform::sim::TSimTestRig;

namespace {

enum class TMachine { NoDevice, RefusesDefaultFormat, Normal };

struct TCreationCase
{
    const char* Name;
    TMachine Machine;
    bool Success;
    // The creation lines in order; the last one of a failed creation may be
    // matched by its beginning only (it ends with the device's format mask).
    std::vector<TLine> Lines;
};

class SignalInCreation : public ::testing::TestWithParam<TCreationCase>
{
};

} // namespace

TEST_P(SignalInCreation, WritesItsLinesAndFreesEveryPart)
{
    const TCreationCase& c = GetParam();
    TSimOptions o = TSimOptions::Exact();
    o.HasInput = c.Machine != TMachine::NoDevice;
    TSimTestRig rig(o);
    if (c.Machine == TMachine::RefusesDefaultFormat)
        rig.Card().SetFormatFilter(TSimDir::Input,
                                   [](const WAVEFORMATEX& f) { return f.wBitsPerSample == 8; });
    TLog log;
    bool success = !c.Success;
    auto in = std::make_unique<TSignalIn>(nullptr, success, log.Sink());
    EXPECT_EQ(success, c.Success);
    EXPECT_EQ(in->MixerIn() != nullptr, c.Success);
    EXPECT_EQ(in->CalibrIn() != nullptr, c.Success);

    if (c.Success) {
        // The mixer writes its own lines between "Creation MixerIn ..." and
        // "Creation CalibrIn ..."; none of them is an error.
        std::vector<TLine> own;
        for (const auto& l : log.Lines)
            if (l.Text.rfind("Creation ", 0) == 0)
                own.push_back(l);
        EXPECT_EQ(own, c.Lines);
        EXPECT_TRUE(log.ErrorLines().empty());
        EXPECT_EQ(in->BufferLength, 1024u);
        EXPECT_EQ(in->GetAttenuationCount(), 5);
        EXPECT_EQ(in->GetAttenuation(0), 0);
        EXPECT_EQ(in->GetAttenuation(1), 0);
        EXPECT_GE(in->GetSource(), 0);
    } else {
        ASSERT_EQ(log.Lines.size(), c.Lines.size());
        for (size_t i = 0; i < c.Lines.size(); ++i) {
            EXPECT_EQ(log.Lines[i].Normal, c.Lines[i].Normal) << i;
            EXPECT_EQ(log.Lines[i].Text.rfind(c.Lines[i].Text, 0), 0u) << log.Lines[i].Text;
        }
        // Everything that forwards to the missing parts answers as empty and
        // starts nothing.
        EXPECT_EQ(in->GetSource(), -1);
        EXPECT_EQ(in->GetSourceCount(), 0);
        EXPECT_EQ(in->GetAttenuationCount(), 0);
        EXPECT_EQ(in->GetAttenuation(1), 0);
        in->SetAttenuation(1, 3);
        in->SetSource(0);
        in->SetDevice(0);
        in->AddProcessing([](TDataMatrix&) { return 0; });
        in->SetOnCalibrationBlock([](const TDataMatrix&) {});
        in->StartMeasurement();
        in->StartOffsetCalibration();
        in->StartAmplitudeCalibration(459.375L);
        rig.Advance(4410);
        EXPECT_FALSE(in->WaveIn()->Active());
        QTemporaryDir dir;
        const std::string file = QDir(dir.path()).filePath("settings.ini").toStdString();
        TIniFile ini(file);
        in->SaveCalibration(ini);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(file)));
    }

    log.Lines.clear();
    in.reset();
    const std::vector<TLine> destroyed = {
        {"WaveIn destroyed.", true}, {"MixerIn destroyed.", true}, {"CalibrIn destroyed.", true}};
    EXPECT_EQ(log.Lines, destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, SignalInCreation,
    ::testing::Values(
        TCreationCase{"NoDevice",
                      TMachine::NoDevice,
                      false,
                      {{"Creation WaveIn ...", true}, {"WaveIn devices not found.", false}}},
        TCreationCase{"RefusedDefaultFormat",
                      TMachine::RefusesDefaultFormat,
                      false,
                      {{"Creation WaveIn ...", true},
                       {"WaveIn \"Simulated sound card (input)\": Invalid wave format: ", false}}},
        TCreationCase{"NormalCard",
                      TMachine::Normal,
                      true,
                      {{"Creation WaveIn ...", true},
                       {"Creation MixerIn ...", true},
                       {"Creation CalibrIn ...", true}}}),
    [](const ::testing::TestParamInfo<TCreationCase>& i) { return std::string(i.param.Name); });

namespace {

// What a calibration block met: its length, the two steps and the reference.
struct TBlock
{
    size_t Frames;
    int Step0, Step1, Ref;
    bool operator==(const TBlock&) const = default;
};

void PrintTo(const TBlock& B, std::ostream* os)
{
    *os << "{" << B.Frames << " frames, steps (" << B.Step0 << "," << B.Step1 << "), ref " << B.Ref
        << "}";
}

// The simulated card with both channels made on it and wired as the main
// window wires them; the clock moves only when the test says so.
class SignalIn : public ::testing::Test
{
protected:
    std::unique_ptr<TSimTestRig> Rig;
    TLog Log;
    std::unique_ptr<TSignalOut> Out;
    std::unique_ptr<TSignalIn> In;
    std::vector<TBlock> Blocks;  // every block that reached a calibration evaluator
    std::vector<QObject*> Stops; // the senders of the end handler, in order

    // A card with the faults of a real one (offsets, gain mismatch, noise),
    // its fixture shorted for calibration.
    static TSimOptions CalibrationCard()
    {
        TSimOptions o = TSimOptions::Exact();
        o.Faults = TSimFaults{};
        o.Shorted = true;
        return o;
    }

    void Make(TSimOptions Options = CalibrationCard())
    {
        Rig = std::make_unique<TSimTestRig>(std::move(Options));
        bool okOut = false, okIn = false;
        Out = std::make_unique<TSignalOut>(nullptr, okOut, Log.Sink());
        In = std::make_unique<TSignalIn>(nullptr, okIn, Log.Sink());
        ASSERT_TRUE(okOut && okIn);
        TSignalIn* in = In.get();
        Out->SetOnControlChange([in](QObject* Sender) { in->InvalidateInput(Sender); });
        Out->SetSampleRate(44100);
        In->SetSampleRate(44100);
        ASSERT_EQ(In->GetSampleRate(), 44100u);
        Out->SetAttenuation(0, 0);
        Out->SetAttenuation(1, 0);
        In->SetOnCalibrationBlock([this](const TDataMatrix& Data) {
            Blocks.push_back({Data.empty() ? 0 : Data[0].size(), In->GetAttenuation(0),
                              In->GetAttenuation(1), In->CalibrIn()->RefChannel});
        });
        Log.Lines.clear();
    }

    void TearDown() override
    {
        if (Out)
            Out->SetOnControlChange({});
        In.reset();
        Out.reset();
        Rig.reset();
    }

    // The main window's plain end handler.
    TNotifyEvent CountStops()
    {
        return [this](QObject* Sender) { Stops.push_back(Sender); };
    }

    // Runs the clock in small steps until Done holds; false when it did not
    // within Limit frames.
    bool RunUntil(const std::function<bool()>& Done, std::uint64_t Limit = 44100 * 30)
    {
        for (std::uint64_t frames = 0; !Done(); frames += 1024) {
            if (frames > Limit)
                return false;
            Rig->Advance(1024);
        }
        return true;
    }

    // The offset phase and then the amplitude phase with the trapezoid, chained
    // as the main window chains them.
    void Calibrate()
    {
        In->SetOnStop([this](QObject* Sender) {
            Stops.push_back(Sender);
            Out->Trapezium(1e-4L, 1e-3L);
            In->SetOnStop(CountStops());
            In->StartAmplitudeCalibration(static_cast<long double>(Out->GetSampleRate()) /
                                          Out->GetBufferLength());
        });
        In->StartOffsetCalibration();
        ASSERT_TRUE(RunUntil([this] { return Stops.size() == 2; }));
    }

    TCalibrEntry Entry(int Channel, int Step) const
    {
        return In->CalibrIn()->Channels.at(size_t(Channel)).Entries.at(size_t(Step));
    }
};

std::vector<TBlock> Schedule(std::initializer_list<std::array<int, 3>> Steps, size_t Frames)
{
    std::vector<TBlock> b;
    for (const auto& s : Steps)
        b.push_back({Frames, s[0], s[1], s[2]});
    return b;
}

} // namespace

TEST_F(SignalIn, SetAttenuation_MovesTheStepAndTheVolumeTogether)
{
    Make(TSimOptions::Exact());
    In->SetAttenuation(1, 3);
    EXPECT_EQ(In->GetAttenuation(1), 3);
    EXPECT_EQ(In->GetAttenuation(0), 0);
    EXPECT_DOUBLE_EQ(In->MixerIn()->GetVolume(1), 0.125);

    EXPECT_THROW(In->SetAttenuation(1, 31), std::out_of_range);
    EXPECT_THROW(In->SetAttenuation(1, -1), std::out_of_range);
    EXPECT_THROW(In->SetAttenuation(2, 1), std::out_of_range);
    EXPECT_EQ(In->GetAttenuation(1), 3);
    EXPECT_DOUBLE_EQ(In->MixerIn()->GetVolume(1), 0.125);
}

TEST(SignalInOwner, OwnerFreesTheMixerFirst_ChannelDoesNotFreeItAgain)
{
    TSimTestRig rig(TSimOptions::Exact());
    TLog log;
    bool success = false;
    auto owner = std::make_unique<QObject>();
    auto in = std::make_unique<TSignalIn>(owner.get(), success, log.Sink());
    ASSERT_TRUE(success);
    ASSERT_EQ(in->MixerIn()->parent(), owner.get());
    owner.reset();
    EXPECT_EQ(in->MixerIn(), nullptr);
    EXPECT_EQ(in->GetSourceCount(), 0);
    in->SetAttenuation(1, 2); // the calibration still moves; no mixer to set
    EXPECT_EQ(in->GetAttenuation(1), 2);
    log.Lines.clear();
    in.reset();
    const std::vector<TLine> destroyed = {
        {"WaveIn destroyed.", true}, {"MixerIn destroyed.", true}, {"CalibrIn destroyed.", true}};
    EXPECT_EQ(log.Lines, destroyed);
}

TEST_F(SignalIn, SetDevice_UnusableDevice_KeepsTheDeviceAndRebindsTheMixer)
{
    Make(TSimOptions::Exact());
    TMixer* mixer = In->MixerIn();
    mixer->Clear();
    ASSERT_EQ(mixer->GetSourceCount(), 0);
    In->SetDevice(5);
    EXPECT_EQ(In->GetDevice(), 0);
    EXPECT_GT(mixer->GetSourceCount(), 0);
    EXPECT_GE(In->GetSource(), 0);
}

TEST_F(SignalIn, Measurement_CorrectsEveryBlockUntilStopped)
{
    Make();
    In->CalibrIn()->Channels[0].Entries[0].Offset = 0.5;
    In->BufferLength = 2048;
    std::vector<QObject*> starts;
    In->OnStart = [&](QObject* Sender) { starts.push_back(Sender); };
    In->SetOnStop(CountStops());
    std::vector<long double> means;
    In->AddProcessing([&](TDataMatrix& Data) {
        EXPECT_EQ(Data.at(0).size(), 2048u);
        long double sum = 0;
        for (long double x : Data[0])
            sum += x;
        means.push_back(sum / Data[0].size());
        return 0;
    });
    In->StartMeasurement();
    ASSERT_TRUE(RunUntil([&] { return means.size() >= 3; }));
    In->Stop();
    ASSERT_TRUE(RunUntil([&] { return !Stops.empty(); }));
    Rig->Advance(8192);
    EXPECT_EQ(Stops, std::vector<QObject*>{In->WaveIn()});
    EXPECT_EQ(starts, std::vector<QObject*>{In->WaveIn()});
    // The silent input reads the card's offset; the correction took 0.5 off.
    EXPECT_NEAR(double(means[0]), 0.003 - 0.5, 1e-4);
    EXPECT_TRUE(Blocks.empty());
}

TEST_F(SignalIn, Destroy_WhileRecording_ClosesFirstAndCallsNoHandler)
{
    Make();
    In->SetOnStop(CountStops());
    In->StartMeasurement();
    Rig->Advance(8192);
    ASSERT_TRUE(In->WaveIn()->Active());
    Out->SetOnControlChange({});
    In.reset();
    const long closed = Log.IndexOf("Close Input");
    ASSERT_GE(closed, 0);
    EXPECT_LT(closed, Log.IndexOf("WaveIn destroyed."));
    EXPECT_LT(Log.IndexOf("WaveIn destroyed."), Log.IndexOf("MixerIn destroyed."));
    EXPECT_LT(Log.IndexOf("MixerIn destroyed."), Log.IndexOf("CalibrIn destroyed."));
    EXPECT_TRUE(Stops.empty());
}

TEST_F(SignalIn, Calibration_WholeSchedule_MeasuresTheCardsOffsetsAndGains)
{
    Make();
    Calibrate();

    std::vector<TBlock> expected =
        Schedule({{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}}, 441);
    const std::vector<TBlock> amplitude = Schedule({{0, 0, 0},
                                                    {0, 1, 0},
                                                    {0, 2, 0},
                                                    {0, 3, 0},
                                                    {0, 4, 0},
                                                    {1, 0, 1},
                                                    {2, 0, 1},
                                                    {3, 0, 1},
                                                    {4, 0, 1}},
                                                   4416);
    expected.insert(expected.end(), amplitude.begin(), amplitude.end());
    EXPECT_EQ(Blocks, expected);
    EXPECT_EQ(Stops, (std::vector<QObject*>{In.get(), In.get()}));
    EXPECT_EQ(Log.Count("Open Input: "), 14);
    EXPECT_TRUE(Log.ErrorLines().empty());

    // What the card put in: offsets 0.003 and -0.002 behind the recording
    // volume, input 1 at 0.975 times the gain of input 0, noise at -90 dB.
    const TSimFaults faults = Rig->Card().Faults();
    for (int s = 0; s < 5; ++s) {
        EXPECT_NEAR(double(Entry(0, s).Offset), faults.Offset[0], 2e-5) << "step " << s;
        EXPECT_NEAR(double(Entry(1, s).Offset), faults.Offset[1], 2e-5) << "step " << s;
        const double nominal = std::ldexp(1.0, s);
        EXPECT_NEAR(double(Entry(0, s).Gain) / nominal, 1.0, 1e-3) << "step " << s;
        EXPECT_NEAR(double(Entry(1, s).Gain) / nominal, faults.Gain[0] / faults.Gain[1], 1e-3)
            << "step " << s;
    }
    EXPECT_EQ(double(Entry(0, 0).Gain), 1.0);
    // Where the last run left the steps, with the volumes to match.
    EXPECT_EQ(In->GetAttenuation(0), 4);
    EXPECT_EQ(In->GetAttenuation(1), 0);
    EXPECT_DOUBLE_EQ(In->MixerIn()->GetVolume(0), 1.0 / 16);
    EXPECT_DOUBLE_EQ(In->MixerIn()->GetVolume(1), 1.0);

    // A corrected block reads alike on both channels, at any pair of steps;
    // without the calibration the mismatch alone would be 0.011.
    In->SetAttenuation(0, 3);
    In->SetAttenuation(1, 1);
    In->BufferLength = 4416;
    TDataMatrix corrected;
    In->AddProcessing([&](TDataMatrix& Data) {
        corrected = Data;
        return 1; // one block is enough: ends the measurement
    });
    In->StartMeasurement();
    ASSERT_TRUE(RunUntil([&] { return Stops.size() == 3; }));
    ASSERT_EQ(corrected.size(), 2u);
    long double peak = 0, worst = 0;
    for (size_t j = 0; j < corrected[0].size(); ++j) {
        peak = std::max(peak, std::fabs(corrected[0][j]));
        worst = std::max(worst, std::fabs(corrected[0][j] - corrected[1][j]));
    }
    EXPECT_NEAR(double(peak), 0.45, 0.01);
    EXPECT_LT(double(worst), 0.003);
}

TEST_F(SignalIn, Calibration_LevelCallbackDropsABlock_TheStepWaitsForTheNext)
{
    Make();
    int lastDropped = -1, drops = 0;
    In->SetOnLowLevel([&](std::int32_t Channel) -> std::int32_t {
        // Drop the first block of every step (the silent input is low on
        // both channels; the answer for the last channel decides).
        if (Channel != 1 || In->GetAttenuation(0) == lastDropped)
            return 0;
        lastDropped = In->GetAttenuation(0);
        ++drops;
        return 1;
    });
    In->SetOnStop(CountStops());
    In->StartOffsetCalibration();
    ASSERT_TRUE(RunUntil([this] { return !Stops.empty(); }));
    EXPECT_EQ(drops, 5);
    EXPECT_EQ(Blocks, Schedule({{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}}, 441));
    // Each step is still one run of the stream.
    EXPECT_EQ(Log.Count("Open Input: "), 5);
    EXPECT_EQ(Stops, std::vector<QObject*>{In.get()});
}

namespace {

struct TBlockLengthCase
{
    long double Freq;
    DWORD Rate;
    std::int32_t Periods;
    DWORD Len;
};

} // namespace

TEST(SignalInAmplitudeBlock, HoldsWholePeriodsOfAboutATenthOfASecond)
{
    const TBlockLengthCase cases[] = {
        {459.375L, 44100, 46, 4416}, // the 96-frame trapezoid
        {3, 44100, 1, 14700},        // 0.3 periods round to 0: one period
        {5, 44100, 1, 8820},         // 0.5 goes to the even 0
        {15, 44100, 2, 5880},        // 1.5 goes to the even 2
        {452.830188679245283L, 48000, 45, 4770},
        {1000, 100000, 100, 10000},
    };
    for (const auto& c : cases) {
        const auto b = TSignalIn::AmplitudeBlock(c.Freq, c.Rate);
        EXPECT_EQ(b.Periods, c.Periods) << double(c.Freq);
        EXPECT_EQ(b.Len, c.Len) << double(c.Freq);
    }
}

TEST(SignalInAmplitudeBlock, FrequenciesWhoseBlockDoesNotFit_RaiseRangeErrors)
{
    const long double cases[] = {3e10L, 1e-6L, 0, -5, NAN, INFINITY};
    for (long double f : cases)
        EXPECT_THROW(TSignalIn::AmplitudeBlock(f, 44100), std::range_error) << double(f);
}

TEST_F(SignalIn, StartAmplitudeCalibration_RangeError_StartsNoRecording)
{
    Make();
    In->SetAttenuation(0, 2);
    In->SetAttenuation(1, 3);
    const DWORD length = In->WaveIn()->BufferLength();
    EXPECT_THROW(In->StartAmplitudeCalibration(3e10L), std::range_error);
    EXPECT_THROW(In->StartAmplitudeCalibration(1e-6L), std::range_error);
    Rig->Advance(44100);
    EXPECT_FALSE(In->WaveIn()->Active());
    EXPECT_EQ(Log.Count("Open Input: "), 0);
    EXPECT_EQ(In->WaveIn()->BufferLength(), length);
    EXPECT_EQ(In->GetAttenuation(0), 2);
    EXPECT_EQ(In->GetAttenuation(1), 3);
    EXPECT_TRUE(Blocks.empty());
}

TEST_F(SignalIn, StartAmplitudeCalibration_BlocksHoldWholePeriods_StopEarlyEndsTheRun)
{
    for (long double freq : {459.375L, 3.0L}) {
        Make();
        Out->Trapezium(1e-4L, 1e-3L);
        In->SetOnStop(CountStops());
        In->StartAmplitudeCalibration(freq);
        ASSERT_TRUE(RunUntil([this] { return !Blocks.empty(); }));
        // Stopping early: the plain handler replaces the step handler.
        In->SetOnStop(CountStops());
        In->Stop();
        ASSERT_TRUE(RunUntil([this] { return !Stops.empty(); }));
        Rig->Advance(44100);
        const DWORD expected = freq == 3.0L ? 14700 : 4416;
        EXPECT_EQ(Blocks, Schedule({{0, 0, 0}}, expected)) << double(freq);
        EXPECT_EQ(Stops.size(), 1u);
        EXPECT_FALSE(In->WaveIn()->Active());
        TearDown();
        Blocks.clear();
        Stops.clear();
    }
}

namespace {

// A card whose input 1 carries almost nothing: the trapezoid arrives there at
// about 1.5 units of the 16-bit converter at step 0, so that it still shows
// at step 1 and rounds away to silence from step 2 on. Gain 0 makes it silent
// at every step.
TSimOptions FaintInput1(double Gain1)
{
    TSimOptions o = TSimOptions::Exact();
    o.Shorted = true;
    o.Faults.Gain[0] = 1.0;
    o.Faults.Gain[1] = Gain1;
    return o;
}

} // namespace

TEST_F(SignalIn, AmplitudeCalibration_Input1SilentAtStep2_ShortensTheSteps)
{
    Make(FaintInput1(1.0e-4));
    // What the tables hold when each block's run has closed, before the step
    // handler moves on: (step count, channel 1's step, its volume).
    struct TAtClose
    {
        int Count, Step1;
        double Volume1;
        bool operator==(const TAtClose&) const = default;
    };
    std::vector<TAtClose> atClose;
    Log.Watch = [&](const std::string& Text) {
        if (Text == "Close Input")
            atClose.push_back(
                {In->GetAttenuationCount(), In->GetAttenuation(1), In->MixerIn()->GetVolume(1)});
    };
    Out->Trapezium(1e-4L, 1e-3L);
    In->SetOnStop(CountStops());
    In->StartAmplitudeCalibration(459.375L);
    ASSERT_TRUE(RunUntil([this] { return !Stops.empty(); }));
    Rig->Advance(44100);

    EXPECT_EQ(Blocks, Schedule({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 1}}, 4416));
    ASSERT_EQ(atClose.size(), 4u);
    EXPECT_EQ(atClose[2], (TAtClose{2, 1, 0.25}));
    EXPECT_EQ(In->GetAttenuationCount(), 2);
    EXPECT_EQ(In->GetAttenuation(0), 1);
    EXPECT_EQ(In->GetAttenuation(1), 0);
    EXPECT_EQ(Stops, std::vector<QObject*>{In.get()});
    EXPECT_TRUE(Log.ErrorLines().empty());
}

TEST_F(SignalIn, AmplitudeCalibration_Input1SilentAtStep0_EndsCleanly)
{
    Make(FaintInput1(0.0));
    // Tables as an offset phase might have left them, and steps elsewhere.
    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < 5; ++s) {
            auto& e = In->CalibrIn()->Channels[size_t(ch)].Entries[size_t(s)];
            e.Offset = 0.001L * (s + 1) * (ch == 0 ? 1 : -1);
            e.Gain = std::ldexp(1.0L, s) * (ch == 0 ? 1 : 1.03L);
        }
    In->SetAttenuation(0, 2);
    In->SetAttenuation(1, 3);
    const std::vector<TCalibrChannel> before = In->CalibrIn()->Channels;

    Out->Trapezium(1e-4L, 1e-3L);
    In->SetOnStop(CountStops());
    In->StartAmplitudeCalibration(459.375L);
    ASSERT_TRUE(RunUntil([this] { return !Stops.empty(); }));
    Rig->Advance(44100);

    EXPECT_EQ(Blocks, Schedule({{0, 0, 0}}, 4416));
    EXPECT_EQ(Stops, std::vector<QObject*>{In.get()});
    EXPECT_FALSE(In->WaveIn()->Active());
    const std::vector<TLine> errors = {
        {"Amplitude calibration stopped: no signal on input channel 1.", false}};
    EXPECT_EQ(Log.ErrorLines(), errors);
    // The tables are back as the amplitude phase found them, both channels
    // at step 0 with full recording volume.
    ASSERT_EQ(In->GetAttenuationCount(), 5);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(In->GetAttenuation(ch), 0);
        EXPECT_DOUBLE_EQ(In->MixerIn()->GetVolume(UINT(ch)), 1.0);
        for (int s = 0; s < 5; ++s) {
            EXPECT_EQ(Entry(ch, s).Offset, before[size_t(ch)].Entries[size_t(s)].Offset);
            EXPECT_EQ(Entry(ch, s).Gain, before[size_t(ch)].Entries[size_t(s)].Gain);
        }
    }
}

namespace {

using vornik::platform::sim::TSimOp;

enum class TRun { Measurement, Offset, Amplitude };

// A device call that fails once in the middle of a run.
struct TDeviceFaultCase
{
    const char* Name;
    TRun Run;
    TSimOp Op;
    int Skip; // successful calls of Op before the failing one
    // The calibration blocks evaluated before the failure.
    std::vector<TBlock> Blocks;
    const char* Line; // the channel's own error line
};

class SignalInDeviceFault : public SignalIn, public ::testing::WithParamInterface<TDeviceFaultCase>
{
protected:
    // Tables that no calibration of the shorted card would produce.
    void MarkTables()
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < 5; ++s) {
                auto& e = In->CalibrIn()->Channels[size_t(ch)].Entries[size_t(s)];
                e.Offset = 0.001L * (s + 1) * (ch == 0 ? 1 : -1);
                e.Gain = std::ldexp(1.0L, s) * (ch == 0 ? 1 : 1.03L);
            }
    }

    void Start(TRun Run)
    {
        switch (Run) {
        case TRun::Measurement:
            In->StartMeasurement();
            break;
        case TRun::Offset:
            In->StartOffsetCalibration();
            break;
        case TRun::Amplitude:
            Out->Trapezium(1e-4L, 1e-3L);
            In->StartAmplitudeCalibration(459.375L);
            break;
        }
    }
};

} // namespace

TEST_P(SignalInDeviceFault, RunEndsOnceWithOneLine_NextCalibrationWorks)
{
    const TDeviceFaultCase& c = GetParam();
    Make();
    MarkTables();
    In->SetAttenuation(0, 2);
    In->SetAttenuation(1, 3);
    const std::vector<TCalibrChannel> before = In->CalibrIn()->Channels;
    Rig->Card().FailCall(TSimDir::Input, c.Op, MMSYSERR_NOMEM, 1, c.Skip);

    In->SetOnStop(CountStops());
    Start(c.Run);
    // The end never comes from inside the Start operation.
    EXPECT_TRUE(Stops.empty());
    ASSERT_TRUE(RunUntil([this] { return !Stops.empty(); }));
    Rig->Advance(44100);

    QObject* sender = c.Run == TRun::Measurement ? static_cast<QObject*>(In->WaveIn()) : In.get();
    EXPECT_EQ(Stops, std::vector<QObject*>{sender});
    EXPECT_EQ(Blocks, c.Blocks);
    EXPECT_FALSE(In->WaveIn()->Active());
    EXPECT_EQ(Log.Count(c.Line), 1);
    EXPECT_EQ(Log.Count("Calibration stopped") + Log.Count("Measurement stopped"), 1);
    EXPECT_EQ(In->PhaseFailed(), c.Run != TRun::Measurement);
    if (c.Run != TRun::Measurement) {
        // The tables as the phase found them, both channels at full volume.
        ASSERT_EQ(In->GetAttenuationCount(), 5);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(In->GetAttenuation(ch), 0);
            EXPECT_DOUBLE_EQ(In->MixerIn()->GetVolume(UINT(ch)), 1.0);
            for (int s = 0; s < 5; ++s) {
                EXPECT_EQ(Entry(ch, s).Offset, before[size_t(ch)].Entries[size_t(s)].Offset);
                EXPECT_EQ(Entry(ch, s).Gain, before[size_t(ch)].Entries[size_t(s)].Gain);
            }
        }
    }

    // The fault was a single one: the next calibration runs its whole course.
    Blocks.clear();
    Stops.clear();
    Log.Lines.clear();
    Calibrate();
    EXPECT_EQ(Blocks.size(), 14u);
    EXPECT_EQ(Stops, (std::vector<QObject*>{In.get(), In.get()}));
    EXPECT_FALSE(In->PhaseFailed());
    EXPECT_TRUE(Log.ErrorLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SignalInDeviceFault,
    ::testing::Values(
        TDeviceFaultCase{"MeasurementOpen",
                         TRun::Measurement,
                         TSimOp::Open,
                         0,
                         {},
                         "Measurement stopped: the input device could not be opened."},
        TDeviceFaultCase{"OffsetFirstOpen",
                         TRun::Offset,
                         TSimOp::Open,
                         0,
                         {},
                         "Calibration stopped: the input device could not be opened."},
        TDeviceFaultCase{"OffsetThirdOpen", TRun::Offset, TSimOp::Open, 2,
                         Schedule({{0, 0, 0}, {1, 1, 0}}, 441),
                         "Calibration stopped: the input device could not be opened."},
        TDeviceFaultCase{"OffsetThirdPrepare", TRun::Offset, TSimOp::Prepare,
                         // FalseBuffer and the ring of every earlier run
                         2 * (1 + 52), Schedule({{0, 0, 0}, {1, 1, 0}}, 441),
                         "Calibration stopped: the input device could not be opened."},
        TDeviceFaultCase{"OffsetSecondStart", TRun::Offset, TSimOp::Start, 1,
                         Schedule({{0, 0, 0}}, 441),
                         "Calibration stopped: the input device stopped before a block was "
                         "recorded."},
        TDeviceFaultCase{"AmplitudeThirdOpen", TRun::Amplitude, TSimOp::Open, 2,
                         Schedule({{0, 0, 0}, {0, 1, 0}}, 4416),
                         "Calibration stopped: the input device could not be opened."},
        TDeviceFaultCase{"AmplitudeSixthOpen", TRun::Amplitude, TSimOp::Open, 5,
                         Schedule({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 4, 0}}, 4416),
                         "Calibration stopped: the input device could not be opened."}),
    [](const ::testing::TestParamInfo<TDeviceFaultCase>& i) { return std::string(i.param.Name); });
