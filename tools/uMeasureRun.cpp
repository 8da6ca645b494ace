#include "uMeasureRun.h"

#include "uAppPaths.h"
#include "uCommon.h"
#include "uEscape.h"
#include "uMeasureText.h"
#include "uMeasureWait.h"
#include "uMixerControls.h"
#include "uMixerJournal.h"
#include "uSafeFile.h"
#include "uSoundServices.h"
#include "uVersion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>

namespace {

void Prompt(const std::string& Text)
{
    std::cerr << Text << std::flush;
    std::string Line;
    std::getline(std::cin, Line);
}

void ListDevices(TSignalOut& Out, TSignalIn& In)
{
    std::string Name;
    std::cout << "Output devices:\n";
    for (int i = 0; i < Out.GetDeviceCount(); ++i) {
        Out.GetDeviceName(i, Name);
        std::cout << "  " << i << ": " << PrintableText(Name) << (i == Out.GetDevice() ? " *" : "")
                  << "\n";
    }
    std::cout << "Input devices:\n";
    for (int i = 0; i < In.GetDeviceCount(); ++i) {
        In.GetDeviceName(i, Name);
        std::cout << "  " << i << ": " << PrintableText(Name) << (i == In.GetDevice() ? " *" : "")
                  << "\n";
    }
}

// Picks device Index of a channel; false (with the error) when it is not
// there or cannot be used.
template <class TChannel> bool PickDevice(TChannel& Channel, const char* Side, int Index)
{
    if (Index >= Channel.GetDeviceCount()) {
        Fail(std::string(Side) + " device " + std::to_string(Index) + " not found (" +
             std::to_string(Channel.GetDeviceCount()) + " devices)");
        return false;
    }
    Channel.SetDevice(Index);
    if (Channel.GetDevice() != Index) {
        Fail(std::string(Side) + " device " + std::to_string(Index) + " cannot be used");
        return false;
    }
    return true;
}

std::string Number(long double V)
{
    char Text[64];
    const auto End = std::to_chars(Text, Text + sizeof Text, static_cast<double>(V)).ptr;
    return std::string(Text, End);
}

} // namespace

TMeasureRun::TMeasureRun(const TOptions& Options) : O(Options), FView(O.Quiet), FControl(FView) {}

int TMeasureRun::Exec()
{
    // A file the run would write in place of a path given is checked before
    // anything else: a device node, a FIFO or a folder is never replaced.
    if (O.CorrectionsFile)
        if (const std::string Why = vornik::platform::WhyNotWritable(*O.CorrectionsFile);
            !Why.empty()) {
            Fail("--corrections-file: " + Why);
            return ExitUsage;
        }
    if (const int Code = ConfigureSimulatedCard(); Code != ExitOk)
        return Code;
    if (const int Code = LockDevices(); Code != ExitOk)
        return Code;
    // Mixer settings that a run which did not end cleanly left changed are
    // given back before anything else touches the mixers.
    TMixerJournal::Instance().SetFolder(
        std::filesystem::path(vornik::platform::SettingsFilePath()).parent_path().string());
    TMixerJournal::Instance().Recover(FControl.LogEvent());
    // The mixers as the user left them (after that), to be found so again at the end.
    FMixerBefore = vornik::platform::MixerStateReport();
    if (const int Code = OpenDevices(); Code != ExitOk)
        return Finish(Code);
    if (O.ListDevices) {
        ListDevices(*FOut, *FIn);
        return Finish(ExitOk);
    }
    if ((O.Output && !PickDevice(*FOut, "output", *O.Output)) ||
        (O.Input && !PickDevice(*FIn, "input", *O.Input)))
        return Finish(ExitNoDevice);
    FIn->GetDeviceName(FIn->GetDevice(), FInName);
    FOut->GetDeviceName(FOut->GetDevice(), FOutName);
    if (!O.Sim)
        SayWhenSimulated();
    if (const int Code = ApplyRate(); Code != ExitOk)
        return Finish(Code);

    FControl.SetRunMode(TRunMode::Calibration);
    FControl.Attach(FOut.get(), FIn.get());
    FControl.SetRefResistance(O.R);
    FControl.SetSwap(O.Swap);
    FControl.SetToneSet(O.Tones);
    FControl.Estimate().SetDisplayInterval(SpeedClassIntervalMs(O.SpeedClass));
    // A display averages one second of signal, whatever the device's pace.
    FControl.UseRecordedTime(true);
    StartClock();
    if (O.CorrectionsFile)
        FControl.UseCompensationFile(*O.CorrectionsFile);
    if (const int Code = StartRemoteControl(); Code != ExitOk)
        return Finish(Code);
    const int Device = FIn->GetDevice();
    FHasFixture =
        Device >= 0 && vornik::platform::WaveInFixture(static_cast<UINT>(Device)) != nullptr;

    if (O.Calibrate)
        if (const int Code = Calibrate(); Code != ExitOk)
            return Finish(Code);
    if (const int Code = CorrectionSteps(); Code != ExitOk)
        return Finish(Code);
    return Finish(Measure());
}

// A simulated card of the user's choice replaces every other device.
int TMeasureRun::ConfigureSimulatedCard()
{
    if (!O.Sim)
        return ExitOk;
    vornik::platform::TBackendChoice Sim{"sim", {{"component", *O.Sim}}, false};
    Sim.Options.emplace_back("reference resistor", Number(O.R));
    Sim.Options.emplace_back("speed", Number(O.Speed));
    if (O.SpeedMax)
        Sim.Options.emplace_back("clock", "stepped");
    if (O.Noise) {
        long double N = 0;
        // Below -200 dB the noise is far under the quantisation anyway.
        Sim.Options.emplace_back("noise", *O.Noise == "off" || !TryStrToFloat(*O.Noise, N)
                                              ? std::string("off")
                                              : Number(std::max<long double>(N, -200)));
    }
    if (O.SimSeed)
        Sim.Options.emplace_back("noise seed", std::to_string(*O.SimSeed));
    if (O.SimCard)
        Sim.Options.emplace_back("card", *O.SimCard);
    if (O.SimMixer)
        Sim.Options.emplace_back("mixer file", *O.SimMixer);
    if (O.SimFault)
        Sim.Options.emplace_back("fault", *O.SimFault);
    const std::string Error = vornik::platform::ConfigureSoundServices({{Sim}});
    if (!Error.empty()) {
        Fail("--sim: " + Error);
        return ExitUsage;
    }
    if (O.SpeedMax)
        SteppedDriver = std::make_unique<vornik::platform::TSteppedClockDriver>();
    return ExitOk;
}

// One program per card: the devices this run will use (those asked for, or
// the first usable ones the channels start on) are locked before anything
// touches them; a run already on one of them is left undisturbed.
int TMeasureRun::LockDevices()
{
    const int Out = O.Output ? *O.Output : vornik::platform::FirstUsableWaveDevice(true);
    const int In = O.Input ? *O.Input : vornik::platform::FirstUsableWaveDevice(false);
    const std::string Folder = vornik::platform::DeviceLockFolder(
        std::filesystem::path(vornik::platform::SettingsFilePath()).parent_path().string());
    const std::string InUse =
        FLock.Take(vornik::platform::DevicesToLock(Out, In), Folder, "vornik-measure");
    if (InUse.empty())
        return ExitOk;
    Fail(InUse);
    return ExitNoDevice;
}

int TMeasureRun::OpenDevices()
{
    bool Ok = false;
    FOut = std::make_unique<TSignalOut>(&FOwner, Ok, FControl.LogEvent());
    if (!Ok) {
        Fail("no usable sound output device");
        return ExitNoDevice;
    }
    Ok = false;
    FIn = std::make_unique<TSignalIn>(&FOwner, Ok, FControl.LogEvent());
    if (!Ok) {
        Fail("no usable sound input device");
        return ExitNoDevice;
    }
    return ExitOk;
}

// The simulated card is the only device with a switchable fixture; it is
// listed after the real devices, and takes their numbers when they are gone
// (a sound server that stopped): never measure it unawares.
void TMeasureRun::SayWhenSimulated() const
{
    const int InDevice = FIn->GetDevice();
    const int OutDevice = FOut->GetDevice();
    const bool SimIn =
        InDevice >= 0 && vornik::platform::WaveInFixture(static_cast<UINT>(InDevice));
    const bool SimOut =
        OutDevice >= 0 && vornik::platform::WaveOutFixture(static_cast<UINT>(OutDevice));
    if (!SimIn && !SimOut)
        return;
    std::cerr << "vornik-measure: no real sound device: the "
              << (SimIn && SimOut ? "input and the output are"
                  : SimIn         ? "input is"
                                  : "output is")
              << " the simulated sound card (input " << InDevice << " \"" << PrintableText(FInName)
              << "\", output " << OutDevice << " \"" << PrintableText(FOutName)
              << "\"); --list-devices lists the devices, --sim chooses the simulator on purpose\n";
}

int TMeasureRun::ApplyRate()
{
    if (!O.Rate)
        return ExitOk;
    const DWORD Rate = static_cast<DWORD>(*O.Rate);
    FIn->SetSampleRate(Rate);
    FOut->SetSampleRate(Rate);
    if (FIn->GetSampleRate() != Rate) {
        Fail("the input device does not record at " + std::to_string(Rate) + " frames per second");
        return ExitNoDevice;
    }
    if (const std::string Error = ToneRateError(O.Tones, Rate); !Error.empty()) {
        Fail("--tones " + std::string(ToneSetName(O.Tones)) + ": " + Error);
        return ExitUsage;
    }
    return ExitOk;
}

// The wall-clock budget of the whole run, and the alarm far beyond it.
void TMeasureRun::StartClock()
{
    const double Pace = O.Sim && !O.SpeedMax ? O.Speed : 1.0;
    const double Length = O.Seconds ? *O.Seconds : O.Displays;
    FEndless = O.ScpiPort && !O.Seconds && !O.DisplaysGiven;
    FTimeout = O.Timeout > 0 ? O.Timeout
               : FEndless    ? MaxSeconds
                             : std::min(MaxSeconds, 30 + 3 * (Length + 4) / Pace);
    FWall.start();
    InstallAlarm(FTimeout + 30, ExitNoReadings);
}

double TMeasureRun::Left() const
{
    return std::max(0.0, FTimeout - static_cast<double>(FWall.elapsed()) / 1000);
}

int TMeasureRun::Calibrate()
{
    if (!FHasFixture && O.Prompt)
        Prompt(MakeStepPrompt(TCalibrationStep::Short, O.R, 0, false).Connect +
               ", then press Enter.");
    FView.ErrorLines = 0;
    // The open and load steps asked for run inside the calibration: at once
    // where the fixture sets its terminals (or no one is asked), else after
    // their prompt.
    FView.OnAskStep = [this](const TStepPrompt& P) {
        const bool Wanted =
            P.Step == TCalibrationStep::Open ? O.OpenCalibration : O.LoadOhms.has_value();
        if (!Wanted)
            return TStepAnswer::Skip;
        return !FHasFixture && O.Prompt ? TStepAnswer::Wait : TStepAnswer::Continue;
    };
    if (O.LoadOhms)
        FControl.ProposeKnownResistor(*O.LoadOhms);
    FControl.btnStartClick(nullptr);
    bool Ended = false;
    for (;;) {
        Ended = WaitFor(
            [&] {
                return FControl.GetLastEnd() != TRunEnd::None || FControl.OutputLimitReached() ||
                       FControl.AwaitingStep();
            },
            Left());
        if (!Ended || !FControl.AwaitingStep() || Interrupted())
            break;
        Prompt(FControl.StepPrompt().Connect + ", then press Enter.");
        FControl.ContinueStep(O.LoadOhms.value_or(0));
    }
    FView.OnAskStep = nullptr;
    if (!Ended || FControl.GetLastEnd() != TRunEnd::CalibrationDone) {
        if (FControl.GetState() != TRunState::Idle) {
            FControl.btnStopCalibrationClick(nullptr);
            WaitFor([&] { return FControl.GetState() == TRunState::Idle; }, 5);
        }
        Fail(Interrupted() ? "calibration interrupted"
             : FControl.OutputLimitReached()
                 ? "calibration failed: the input is overloaded at the lowest output level"
             : Ended ? "calibration failed"
                     : "calibration timed out");
        return Interrupted() ? ExitNoReadings : ExitCalibration;
    }
    if (FView.ErrorLines > 0 || FIn->GetAttenuationCount() < 1) {
        Fail("calibration failed (see the error lines above)");
        return ExitCalibration;
    }
    return ExitOk;
}

// One open or load step, a run of its own, with the terminals as it needs them.
bool TMeasureRun::RunStep(const std::string& Instruction, const std::function<void()>& Start)
{
    if (!FHasFixture && O.Prompt)
        Prompt(Instruction);
    Start();
    WaitFor([&] { return FControl.GetState() == TRunState::Idle; }, Left());
    if (FControl.GetState() != TRunState::Idle) {
        FControl.btnStopCalibrationClick(nullptr);
        WaitFor([&] { return FControl.GetState() == TRunState::Idle; }, 5);
    }
    return FControl.GetLastEnd() == TRunEnd::StepDone;
}

int TMeasureRun::CorrectionSteps()
{
    const bool Steps = O.OpenCalibration || O.LoadOhms;
    FControl.SetRunMode(TRunMode::Measurement);
    // After a calibration they have run in it.
    if (O.OpenCalibration && !O.Calibrate &&
        !RunStep(MakeStepPrompt(TCalibrationStep::Open, O.R, 0, false).Connect +
                     ", then press Enter.",
                 [&] { FControl.btnStartOpenCalibrationClick(nullptr); })) {
        Fail(Interrupted() ? "open calibration interrupted" : "open calibration failed");
        return Interrupted() ? ExitNoReadings : ExitCalibration;
    }
    if (O.LoadOhms && !O.Calibrate &&
        !RunStep(MakeStepPrompt(TCalibrationStep::Load, O.R, *O.LoadOhms, false).Connect +
                     ", then press Enter.",
                 [&] { FControl.btnStartLoadCalibrationClick(nullptr, *O.LoadOhms); })) {
        Fail(Interrupted() ? "load calibration interrupted" : "load calibration failed");
        return Interrupted() ? ExitNoReadings : ExitCalibration;
    }
    if ((O.Calibrate || Steps) && !FHasFixture && O.Prompt)
        Prompt(O.Calibrate && !Steps
                   ? "Remove the wire and connect the component, then press Enter."
                   : "Connect the component, then press Enter.");
    if (O.NoCorrections)
        FControl.ClearCompensation();
    return ExitOk;
}

void TMeasureRun::OnReadings(const TImpedanceDisplay& D, const TSeriesValues& S)
{
    const double Now = static_cast<double>(FWall.nsecsElapsed()) / 1e9;
    if (++FSeen == 1) {
        FFirstDisplayWall = Now;
        return;
    }
    if (FEnough)
        return;
    FLastDisplayWall = Now;
    FBlocksKept += D.BlockCount;
    FBlockLength = D.BlockLength;
    FBlockRate = D.SampleRate;
    ++FPrinted;
    if (D.SampleRate > 0)
        FSignalSeconds += static_cast<double>(D.BlockCount) * D.BlockLength / D.SampleRate;
    FOutput->Write(FPrinted, D, S);
    FEnough = !FEndless && (O.Seconds ? FSignalSeconds >= *O.Seconds : FPrinted >= O.Displays);
}

// The server answers from now on; it takes the displays of the measurement
// and follows the run's states for its correction steps.
int TMeasureRun::StartRemoteControl()
{
    if (!O.ScpiPort)
        return ExitOk;
    FInstrument = std::make_unique<TRunInstrument>(FControl);
    FServer = std::make_unique<TScpiServer>(*FInstrument, std::string("Vornik,vornik-measure,0,") +
                                                              VORNIK_VERSION);
    FServer->OnLog = [this](const std::string& Text, bool Normal) {
        FControl.LogMessage(Text, Normal);
    };
    FInstrument->OnChanged = [this] { FServer->InstrumentChanged(); };
    FView.OnRunState = [this](TRunState State, TRunEnd End) {
        FInstrument->RunStateChanged(State, End);
    };
    if (!FServer->Listen(O.ScpiListen, static_cast<std::uint16_t>(*O.ScpiPort))) {
        Fail("--scpi: cannot listen on " + O.ScpiListen + " port " + std::to_string(*O.ScpiPort));
        return ExitUsage;
    }
    // For a script that asked for any free port.
    std::cerr << "Remote control port: " << FServer->Port() << "\n" << std::flush;
    return ExitOk;
}

// The measurement is running, or paused for a remote correction step.
bool TMeasureRun::Measuring() const
{
    return FControl.GetState() != TRunState::Idle || (FInstrument && FInstrument->StepInProgress());
}

int TMeasureRun::Measure()
{
    FOutput = std::make_unique<TReadingsOutput>(O, FInName, FOutName);
    if (!FOutput->OpenFiles())
        return ExitUsage;
    FView.OnReadings = [this](const TImpedanceDisplay& D, const TSeriesValues& S) {
        if (FInstrument)
            FInstrument->Display(D);
        OnReadings(D, S);
    };
    FOutput->Begin();
    FControl.btnStartClick(nullptr);
    WaitFor([&] { return FEnough || !Measuring(); }, Left());
    if (FInstrument)
        FInstrument->Stop();
    // Still measuring, neither done nor interrupted: the time is up.
    const bool TimedOut = !FEnough && !Interrupted() && FControl.GetState() != TRunState::Idle;
    if (FControl.GetState() != TRunState::Idle) {
        FControl.btnStopMeasurementClick(nullptr);
        WaitFor([&] { return FControl.GetState() == TRunState::Idle; }, 5);
    }
    FView.OnReadings = nullptr;
    if (O.Sim && !O.Quiet)
        ReportSimulatedCard();
    FOutput->End();
    if (FEnough || (FEndless && FPrinted > 0 && Interrupted()))
        return ExitOk;
    if (Interrupted() || FPrinted == 0) {
        Fail(Interrupted() ? "interrupted" : "the measurement gave no readings");
        return ExitNoReadings;
    }
    if (TimedOut) {
        Fail(MadeText());
        return ExitTimedOut;
    }
    Fail("the measurement ended before all readings were made");
    return ExitNoReadings;
}

// How much of what was asked for the run made before its time was up.
std::string TMeasureRun::MadeText() const
{
    const std::string Head = "the timeout of " + FloatToStrG(FTimeout, 6) + " s was reached: ";
    if (!O.Seconds)
        return Head + std::to_string(FPrinted) + " of the " + std::to_string(O.Displays) +
               " displays asked for were made";
    return Head + std::to_string(FPrinted) + (FPrinted == 1 ? " display" : " displays") + " of " +
           FloatToStrG(FSignalSeconds, 3) + " s of signal were made, of the " +
           FloatToStrG(*O.Seconds, 6) + " s asked for";
}

void TMeasureRun::ReportSimulatedCard() const
{
    const int Device = FIn->GetDevice();
    std::cerr << "Simulated card: "
              << (Device >= 0 ? vornik::platform::WaveInFramesLost(static_cast<UINT>(Device)) : 0)
              << " input frames lost.\n";
    if (FBlockLength > 0 && FLastDisplayWall > FFirstDisplayWall && !O.SpeedMax)
        std::cerr << "Simulated card: " << FBlocksKept << " of "
                  << std::llround((FLastDisplayWall - FFirstDisplayWall) * O.Speed * FBlockRate /
                                  FBlockLength)
                  << " blocks estimated.\n";
}

// The devices closed and the mixer compared with how the user left it. The
// exit code is made 5 when the mixer was not all given back after readings
// were made (or after a run that made none and asked for none).
int TMeasureRun::Finish(int Code)
{
    FControl.Detach();
    FIn.reset();
    FOut.reset();
    // The mixer wrote a line for each control it could not give back.
    bool GivenBack = TMixerControls::GiveBackFailures() == 0;
    if (!FMixerBefore.empty()) {
        const std::string After = vornik::platform::MixerStateReport();
        for (const std::string& Line : ChangedLines(FMixerBefore, After))
            Fail("mixer left changed: " + Line);
        GivenBack = GivenBack && After == FMixerBefore;
        if (GivenBack && !O.Quiet)
            std::cerr << "The mixer is as it was before the run.\n";
    }
    if (GivenBack)
        return Code;
    Fail("the mixer settings were not all given back");
    return Code == ExitOk || FPrinted > 0 ? ExitMixerNotGivenBack : Code;
}
