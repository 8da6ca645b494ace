// The instrument's own components on ALSA's default device, through a
// private sound server (PulseAudio, or PipeWire) that records what is
// played: the output stream's multi-sine recorded by the input stream, the
// mixers holding, stepping and giving back the server's volumes, and a
// calibration and measurement over the loopback.
#include "AlsaTestSupport.h"
#include "SoundServer.h"
#include "ThreadNames.h"
#include "mmsystem.h"
#include "uMixer.h"
#include "uRunControl.h"
#include "uSignalIn.h"
#include "uSignalOut.h"
#include "uWaveIn.h"
#include "uWaveOut.h"

#include <QObject>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct TLine
{
    std::string Text;
    bool Normal;
};

// The number of the first device whose name begins with "Default".
int DefaultDevice(bool Input)
{
    const UINT Count = Input ? waveInGetNumDevs() : waveOutGetNumDevs();
    for (UINT i = 0; i < Count; ++i) {
        std::string Name;
        if (Input) {
            WAVEINCAPSA Caps{};
            if (waveInGetDevCapsA(i, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
                Name = Caps.szPname;
        } else {
            WAVEOUTCAPSA Caps{};
            if (waveOutGetDevCapsA(i, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
                Name = Caps.szPname;
        }
        if (Name.rfind("Default", 0) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

long double Rms(const TDataVector& V)
{
    long double Sum = 0;
    for (long double X : V)
        Sum += X * X;
    return V.empty() ? 0 : std::sqrt(Sum / V.size());
}

class AlsaLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SERVER_OR_SKIP();
        OutId = DefaultDevice(false);
        InId = DefaultDevice(true);
        ASSERT_GE(OutId, 0) << "the services list no default output device";
        ASSERT_GE(InId, 0) << "the services list no default input device";
    }
    TLogEvent Log()
    {
        return [this](const std::string& Text, bool Normal) { Lines.push_back({Text, Normal}); };
    }
    std::string Errors() const
    {
        std::string Text;
        for (const TLine& L : Lines)
            if (!L.Normal)
                Text += L.Text + "\n";
        return Text;
    }
    // The raw playback (or capture) volume of the server's Master (Capture) element.
    std::string ServerVolume(const char* Element)
    {
        return SoundServer().Output(std::string("amixer -D default sget ") + Element);
    }

    QObject Owner;
    std::vector<TLine> Lines;
    int OutId = -1;
    int InId = -1;
};

// Records Count blocks with In (already set up) and hands them back.
std::vector<TDataMatrix> RecordBlocks(TWaveIn& In, std::size_t Count)
{
    std::vector<TDataMatrix> Blocks;
    bool Closed = false;
    In.OnProcess = [&](TDataMatrix& Data) -> std::int32_t {
        Blocks.push_back(Data);
        return Blocks.size() >= Count ? 1 : 0;
    };
    In.OnClosed = [&](QObject*) { Closed = true; };
    In.Open();
    PumpUntil([&] { return Closed; }, 30.0);
    In.OnProcess = nullptr;
    In.OnClosed = nullptr;
    return Blocks;
}

} // namespace

TEST_F(AlsaLoopback, Services_ListTheDefaultDeviceFirstWithItsMixer)
{
    // Real devices come before the simulated card.
    EXPECT_EQ(OutId, 0);
    EXPECT_EQ(InId, 0);
    WAVEOUTCAPSA OutCaps{};
    ASSERT_EQ(waveOutGetDevCapsA(OutId, &OutCaps, sizeof OutCaps), MMSYSERR_NOERROR);
    EXPECT_EQ(OutCaps.szPname, SoundServer().DefaultDeviceName());
    EXPECT_NE(OutCaps.dwFormats & WAVE_FORMAT_4S16, 0u);
    EXPECT_EQ(OutCaps.wChannels, 2);
    // Both wave devices map to the server's mixer.
    UINT OutMixer = 99, InMixer = 98;
    ASSERT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(OutId)), &OutMixer,
                         MIXER_OBJECTF_WAVEOUT),
              MMSYSERR_NOERROR);
    ASSERT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(InId)), &InMixer,
                         MIXER_OBJECTF_WAVEIN),
              MMSYSERR_NOERROR);
    EXPECT_EQ(OutMixer, InMixer);
    MIXERCAPSA Caps{};
    ASSERT_EQ(mixerGetDevCapsA(OutMixer, &Caps, sizeof Caps), MMSYSERR_NOERROR);
    EXPECT_EQ(Caps.szPname, SoundServer().DefaultDeviceName());
    EXPECT_EQ(Caps.cDestinations, 2u);
    // A format query through the services opens nothing.
    const WAVEFORMATEX Format = PcmFormat(2, 48000, 16);
    EXPECT_EQ(waveOutOpen(nullptr, static_cast<UINT>(OutId), &Format, 0, 0, WAVE_FORMAT_QUERY),
              MMSYSERR_NOERROR);
    const std::string Streams = SoundServer().PlaybackStreams();
    EXPECT_EQ(Streams, "");
}

TEST_F(AlsaLoopback, MultiSin_EveryRecordedBlockHoldsOnePeriod)
{
    bool OutOk = false, InOk = false;
    TWaveOut Out(&Owner, OutOk, Log());
    TWaveIn In(&Owner, InOk, Log());
    ASSERT_TRUE(OutOk && InOk) << Errors();
    Out.SetDevice(OutId);
    In.SetDevice(InId);
    ASSERT_EQ(Out.DeviceId(), OutId);
    ASSERT_EQ(In.DeviceId(), InId);
    // The server takes any rate: the probe settles on the highest.
    EXPECT_EQ(Out.GetSampleRate(), 100000u);
    EXPECT_EQ(In.GetSampleRate(), 100000u);
    EXPECT_EQ(Out.GetBitsPerSample(), 16);
    // At the server's own rate nothing is resampled and the loop is bit-exact.
    Out.SetSampleRate(44100);
    In.SetSampleRate(44100);
    Out.MultiSin(9, 1, 1024);
    ASSERT_TRUE(Out.Active()) << Errors();
    const DWORD Period = Out.BufferLength();
    ASSERT_EQ(Period, 2048u);
    In.SetBufferLength(Period);

    const auto Blocks = RecordBlocks(In, 40);
    ASSERT_EQ(Blocks.size(), 40u) << Errors();
    // Skip the blocks recorded before the sound reached the monitor.
    std::size_t First = 0;
    while (First < Blocks.size() && Rms(Blocks[First][0]) < 0.1)
        ++First;
    ASSERT_LT(First + 20, Blocks.size()) << "the played signal was not recorded";
    for (std::size_t b = First + 2; b < Blocks.size(); ++b)
        for (std::size_t Ch = 0; Ch < 2; ++Ch) {
            ASSERT_EQ(Blocks[b][Ch].size(), Period);
            EXPECT_TRUE(Blocks[b][Ch] == Blocks[b - 1][Ch])
                << "block " << b << " channel " << Ch << " is not the period of the block before";
        }
    Out.Close();
    ASSERT_TRUE(PumpUntil([&] { return !Out.Active(); }));
    EXPECT_EQ(Errors(), "");
}

TEST_F(AlsaLoopback, Threads_CarryTheNamesOfTheirJobs)
{
    bool OutOk = false, InOk = false;
    TWaveOut Out(&Owner, OutOk, Log());
    TWaveIn In(&Owner, InOk, Log());
    ASSERT_TRUE(OutOk && InOk) << Errors();
    TMixer MixerIn(&Owner);
    MixerIn.OnLog = Log();
    Out.SetDevice(OutId);
    In.SetDevice(InId);
    MixerIn.SetInDevice(InId);
    Out.SetSampleRate(44100);
    In.SetSampleRate(44100);
    Out.MultiSin(9, 1, 1024);
    ASSERT_TRUE(Out.Active()) << Errors();
    In.SetBufferLength(Out.BufferLength());
    std::multiset<std::string> Names;
    bool Closed = false;
    In.OnProcess = [&](TDataMatrix&) -> std::int32_t {
        Names = threadnames::ThreadNames();
        return 1;
    };
    In.OnClosed = [&](QObject*) { Closed = true; };
    In.Open();
    ASSERT_TRUE(PumpUntil([&] { return Closed; }, 30.0)) << Errors();
    EXPECT_EQ(Names.count("alsa-playback"), 1u);
    EXPECT_EQ(Names.count("alsa-capture"), 1u);
    EXPECT_EQ(Names.count("alsa-mixer"), 1u);
    In.OnProcess = nullptr;
    In.OnClosed = nullptr;
    Out.Close();
    ASSERT_TRUE(PumpUntil([&] { return !Out.Active(); }));
}

TEST_F(AlsaLoopback, Mixers_ServerVolumeLeftAloneCaptureHeldStepsInHalvingsRestored)
{
    // The user's settings before the program starts.
    ASSERT_EQ(SoundServer().Run("amixer -D default sset Master 70%"), 0);
    ASSERT_EQ(SoundServer().Run("amixer -D default sset Capture 80%"), 0);
    const std::string UserMaster = ServerVolume("Master");
    const std::string UserCapture = ServerVolume("Capture");
    {
        // The output channel as the program has it: on a sound server's
        // device its volumes are its own stream's gain.
        bool OutOk = false, InOk = false;
        TSignalOut Out(&Owner, OutOk, Log());
        TWaveIn In(&Owner, InOk, Log());
        ASSERT_TRUE(OutOk && InOk) << Errors();
        Out.SetDevice(OutId);
        In.SetDevice(InId);
        TMixer MixerIn(&Owner);
        MixerIn.OnLog = Log();
        int Changes = 0;
        MixerIn.OnChange = [&](auto) { ++Changes; };
        MixerIn.SetInDevice(InId);
        ASSERT_EQ(Errors(), "");
        ASSERT_TRUE(Out.MixerOut()->StreamGain());
        EXPECT_EQ(Out.GetVolumeChannelCount(), 2);
        // The server's playback volume is every program's: left as it was.
        EXPECT_EQ(ServerVolume("Master"), UserMaster);
        // The recording volume is held at full scale.
        EXPECT_NE(ServerVolume("Capture").find("Capture 65536 [100%]"), std::string::npos);

        // Another program lowers the recording volume: it is put back.
        Changes = 0;
        ASSERT_EQ(SoundServer().Run("amixer -D default sset Capture 20%"), 0);
        EXPECT_TRUE(PumpUntil(
            [&] {
                return Changes > 0 &&
                       ServerVolume("Capture").find("Capture 65536 [100%]") != std::string::npos;
            },
            10.0))
            << ServerVolume("Capture");

        // Each halving of either volume halves the recorded level.
        Out.SetSampleRate(44100);
        In.SetSampleRate(44100);
        Out.MultiSin(9, 1, 1024);
        ASSERT_TRUE(Out.WaveOut()->Active()) << Errors();
        In.SetBufferLength(Out.GetBufferLength());
        const std::function<void(int)> Steps[] = {
            [&](int Step) {
                for (int Ch = 0; Ch < 2; ++Ch)
                    Out.SetAttenuation(Ch, Step);
            },
            [&](int Step) {
                for (UINT Ch = 0; Ch < 2; ++Ch)
                    MixerIn.SetVolume(Ch, std::ldexp(1.0, -Step));
            },
        };
        for (int Side = 0; Side < 2; ++Side) {
            long double Previous = 0;
            for (int Step = 0; Step <= 2; ++Step) {
                Steps[Side](Step);
                const auto Blocks = RecordBlocks(In, 30);
                ASSERT_EQ(Blocks.size(), 30u) << Errors();
                const long double Level = Rms(Blocks.back()[0]);
                ASSERT_GT(Level, 0.01L);
                if (Step > 0) {
                    EXPECT_NEAR(static_cast<double>(Level / Previous), 0.5, 0.005)
                        << (Side == 0 ? "output" : "Capture") << " step " << Step;
                }
                Previous = Level;
            }
            Steps[Side](0);
        }
        EXPECT_EQ(ServerVolume("Master"), UserMaster) << "the output steps reached the server";
        Out.Stop();
        ASSERT_TRUE(PumpUntil([&] { return !Out.WaveOut()->Active(); }));
        EXPECT_EQ(Errors(), "");
    }
    // The mixers are gone: the user's settings are back.
    if (SoundServer().DefaultDeviceName() == "Default: PipeWire" &&
        ServerVolume("Capture") != UserCapture)
        GTEST_SKIP() << "known fault: PipeWire's ALSA control plugin answers the first read of a "
                        "volume set just before by another program with the right channel at its "
                        "old value, so that value is what is given back";
    EXPECT_EQ(ServerVolume("Master"), UserMaster);
    EXPECT_EQ(ServerVolume("Capture"), UserCapture);
}

namespace {

class THeadlessView : public TNullRunView
{
public:
    explicit THeadlessView(std::vector<TLine>& Lines) : FLines(Lines) {}
    void Log(const std::string& Text, bool Normal) override { FLines.push_back({Text, Normal}); }
    void ShowReadings(const TImpedanceDisplay& D, const TSeriesValues&) override
    {
        ++Displays;
        Last = D;
    }
    int Displays = 0;
    TImpedanceDisplay Last;

private:
    std::vector<TLine>& FLines;
};

} // namespace

TEST_F(AlsaLoopback, CalibrationThenMeasurement_OverTheLoopback)
{
    THeadlessView View(Lines);
    TRunControl Run(View);
    bool OutOk = false, InOk = false;
    auto Out = std::make_unique<TSignalOut>(&Owner, OutOk, Run.LogEvent());
    auto In = std::make_unique<TSignalIn>(&Owner, InOk, Run.LogEvent());
    ASSERT_TRUE(OutOk && InOk) << Errors();
    // The default device comes first: both channels are on it.
    ASSERT_EQ(In->GetDevice(), InId);
    Run.SetRunMode(TRunMode::Calibration);
    Run.Attach(Out.get(), In.get());

    Run.btnStartClick(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Run.GetLastEnd() == TRunEnd::CalibrationDone; }, 120.0))
        << Errors();
    bool Done = false;
    for (const TLine& L : Lines)
        Done = Done || L.Text == "Calibration done.";
    EXPECT_TRUE(Done);
    // Every step's gain undoes its halving (2^s) to within 1 %, on both
    // inputs: the volumes step in exact halvings and both channels agree.
    const TCalibrIn* Calibr = In->CalibrIn();
    ASSERT_NE(Calibr, nullptr);
    ASSERT_EQ(Calibr->Channels.size(), 2u);
    for (std::size_t Ch = 0; Ch < 2; ++Ch) {
        const auto& Entries = Calibr->Channels[Ch].Entries;
        ASSERT_EQ(Entries.size(), 5u);
        for (std::size_t s = 0; s < Entries.size(); ++s)
            EXPECT_NEAR(
                static_cast<double>(Entries[s].Gain / std::ldexp(1.0L, static_cast<int>(s))), 1.0,
                0.01)
                << "channel " << Ch << " step " << s;
    }
    EXPECT_EQ(Errors(), "");

    // The calibration ended with the channels' response, measured over the
    // loopback for these devices: both inputs record the same signal.
    const TCompensationRecord Measured = Run.GetCompensation();
    ASSERT_TRUE(Measured.Tables.HasResponse);
    EXPECT_FALSE(Measured.Tables.HasOpen || Measured.Tables.HasLoad);
    EXPECT_EQ(Measured.SampleRate, In->GetSampleRate());
    for (const TComplex& K : Measured.Tables.Response)
        EXPECT_LT(std::hypot(double(K.Re - 1), double(K.Im)), 1e-3) << K.Re << " " << K.Im;

    // A measurement runs display after display without an error line, its
    // blocks corrected. (A bit-exact loopback reads Zx = 0, which the
    // estimate weighs with nothing: its points need not be valid.)
    Run.SetRunMode(TRunMode::Measurement);
    const long double R = Run.GetRefResistance();
    auto Measure = [&] {
        View.Displays = 0;
        Run.btnStartClick(nullptr);
        EXPECT_TRUE(PumpUntil([&] { return View.Displays >= 4; }, 60.0)) << Errors();
        Run.btnStartClick(nullptr); // stop
        EXPECT_TRUE(
            PumpUntil([&] { return Run.GetLastEnd() == TRunEnd::MeasurementStopped; }, 10.0));
        EXPECT_EQ(Errors(), "");
        EXPECT_TRUE(View.Last.ResponseCorrected);
    };
    Measure();
    for (int k = 0; k < 10; ++k) {
        if (View.Last.Valid[k]) {
            EXPECT_LT(std::hypot(double(View.Last.Zx[k].Re), double(View.Last.Zx[k].Im)),
                      double(2e-3L * R))
                << "k " << k;
        }
    }
    // A response table 1 % and 2 degrees off what the channels do: the
    // ALSA blocks are corrected by it exactly as the simulated card's are,
    // Zx = R (F - 1) with F the table over the channels' true ratio.
    TCompensationRecord Off = Measured;
    const long double Phi = 2 * 3.14159265358979323846L / 180;
    const TComplex F{1.01L * std::cos(Phi), 1.01L * std::sin(Phi)};
    for (TComplex& K : Off.Tables.Response)
        K = TComplex{K.Re * F.Re - K.Im * F.Im, K.Re * F.Im + K.Im * F.Re};
    Run.SetCompensation(Off);
    Measure();
    EXPECT_EQ(View.Last.ValidCount, 10);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(double(View.Last.Zx[k].Re), double(R * (F.Re - 1)), double(2e-3L * R))
            << "k " << k;
        EXPECT_NEAR(double(View.Last.Zx[k].Im), double(R * F.Im), double(2e-3L * R)) << "k " << k;
    }
    Run.Detach();
    In.reset();
    Out.reset();
}

// vornik-measure on the server's default device, calibrating and measuring:
// the server's playback volume, every other program's loudness, never moves.
TEST_F(AlsaLoopback, VornikMeasure_NeverChangesTheServerVolume)
{
#ifndef VORNIK_MEASURE_PROGRAM
    GTEST_SKIP() << "vornik-measure is not built";
#else
    ASSERT_EQ(SoundServer().Run("amixer -D default sset Master 70%"), 0);
    const std::string User = ServerVolume("Master");
    // A copy in a folder of its own keeps its settings and journal there.
    char Folder[] = "/tmp/vornik-server-volume.XXXXXX";
    ASSERT_NE(mkdtemp(Folder), nullptr);
    const std::filesystem::path Dir = Folder;
    const std::string Program = (Dir / "vornik-measure").string();
    std::filesystem::copy_file(VORNIK_MEASURE_PROGRAM, Program);
    const std::string Err = (Dir / "run.err").string();
    const pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        if (!std::freopen(Err.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout))
            _exit(126);
        const std::string In = std::to_string(InId), Out = std::to_string(OutId);
        execl(Program.c_str(), Program.c_str(), "--input", In.c_str(), "--output", Out.c_str(),
              "--rate", "44100", "--displays", "2", "--timeout", "60", "--no-prompt",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The volume, read over and over while the program runs.
    std::vector<std::string> Seen;
    int Status = 0;
    bool Ended = false;
    for (int i = 0; i < 1200 && !Ended; ++i) {
        const std::string Now = ServerVolume("Master");
        if (Now != User && (Seen.empty() || Seen.back() != Now))
            Seen.push_back(Now);
        Ended = waitpid(Pid, &Status, WNOHANG) == Pid;
        if (!Ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!Ended) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &Status, 0);
    }
    std::ifstream F(Err);
    const std::string Text((std::istreambuf_iterator<char>(F)), {});
    ASSERT_TRUE(Ended) << Text;
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Text;
    EXPECT_NE(Text.find("Start measurement..."), std::string::npos) << Text;
    EXPECT_NE(Text.find("Output: Set volume."), std::string::npos) << Text;
    EXPECT_TRUE(Seen.empty()) << "the server's volume moved to\n" << Seen.front();
    EXPECT_EQ(ServerVolume("Master"), User);
    std::filesystem::remove_all(Dir);
#endif
}
