// The remote-control protocol without a socket: syntax, the command table,
// the error queue and the commands' effects on a fake instrument.
#include "FakeInstrument.h"
#include "uScpiLines.h"
#include "uScpiParser.h"
#include "uScpiSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

const char* const Idn = "Maker,Model,0,1.2.3";

struct TSessionRig
{
    // Declared before Session, whose initialiser takes it: members are built in the order of their
    // declaration.
    TFakeInstrument Instrument;
    TScpiSession Session{Instrument, Idn};
    std::string Answers;

    TSessionRig()
    {
        Session.OnAnswer = [this](const std::string& Text) { Answers += Text; };
    }
    // Sends Text and returns the answers it produced.
    std::string Send(const std::string& Text)
    {
        // Send returns just the answers to its own text. Answers that come out later, through
        // Session.Resume, are added to Answers without this clearing, so tests that resume read
        // the member directly.
        Answers.clear();
        Session.Receive(Text);
        return Answers;
    }
    // The codes in the error queue, oldest first, read through SYSTem:ERRor?.
    std::vector<int> Errors()
    {
        std::vector<int> Codes;
        // Reading an error takes it out of the queue, so the loop normally ends at code 0. The
        // bound of 40 is well above the 16 entries that the QueueOverflow row expects, and it ends
        // the loop if the queue never empties.
        for (int i = 0; i < 40; ++i) {
            const std::string A = Send("SYST:ERR?\n");
            // stoi stops at the comma, so -113,"Undefined header" gives -113. It throws if the
            // query brought no answer.
            const int Code = std::stoi(A);
            if (Code == 0) {
                EXPECT_EQ(A, "0,\"No error\"\n");
                break;
            }
            Codes.push_back(Code);
        }
        return Codes;
    }
};

// One row of the table: Input goes to a new session in a single call, and Errors lists what is
// still queued afterwards. Errors that the input itself reads or clears are therefore not listed.
struct TCase
{
    const char* Name;
    std::string Input;
    std::string Answers;
    std::vector<int> Errors;
};

std::string Repeat(const std::string& Text, int Count)
{
    std::string Out;
    for (int i = 0; i < Count; ++i)
        Out += Text;
    return Out;
}

// Has to stand before Cases, which copies it: objects in one source file are initialised from top
// to bottom.
const std::string IdnLine = std::string(Idn) + "\n";

// The rows fix some rules that are easy to break. After a semicolon the next header starts at the
// level of the last one, so FREQ after FUNC:IMP is looked up below FUNC and gives -113, while
// :FREQ starts at the root. Codes in the -100 range drop the rest of the line, those in the -200
// range let it run. A unit before the faulty one has already been answered, as in *IDN?;;*IDN?. In
// EseMasksTheSummaryBit the status byte is 4 for the queued error plus 32 for the enabled event,
// so 36.
const TCase Cases[] = {
    {"Idn", "*IDN?\n", IdnLine, {}},
    {"IdnLowerCase", "*idn?\n", IdnLine, {}},
    {"CrLf", "*IDN?\r\n", IdnLine, {}},
    {"BlankLine", "\n  \n", "", {}},
    {"TwoQueriesOneLine",
     "*IDN?;*IDN?\n",
     IdnLine.substr(0, IdnLine.size() - 1) + ";" + IdnLine,
     {}},
    {"LongForm", ":FUNCtion:IMPedance:TYPE CSRS;:FUNCTION:IMPEDANCE:TYPE?\n", "CSRS\n", {}},
    {"ShortFormOptionalNodeLeftOut", "func:imp lsq;:FUNC:IMP?\n", "LSQ\n", {}},
    {"MixedCase", "Func:Imp:Type Rx;:fUnC:iMp?\n", "RX\n", {}},
    {"SemicolonKeepsTheNodeLevel", "FUNC:IMP CPQ;IMP?\n", "CPQ\n", {}},
    {"SemicolonWithoutColonStaysBelowFunction", "FUNC:IMP CSD;FREQ 1000\n", "", {-113}},
    {"ColonReturnsToTheRoot", "FUNC:IMP CSD;:FREQ 120;FREQ?\n", "1.200000E+02\n", {}},
    {"CommonCommandKeepsTheLevel", "FUNC:IMP LPQ;*IDN?;IMP?\n", std::string(Idn) + ";LPQ\n", {}},
    {"FrequencyWithSuffix", "FREQ 1 kHz;FREQ:CW?\n", "1.000000E+03\n", {}},
    {"FrequencySnapsToTheNearestTone", "FREQ 1.4KHZ;FREQ?\n", "1.000000E+03\n", {}},
    {"FrequencyMegaSuffix", "FREQ 0.01MHZ;FREQ?\n", "1.000000E+04\n", {}},
    {"FrequencyExponent", "FREQ 1.1e2;FREQ?\n", "1.200000E+02\n", {}},
    {"FrequencyOutOfRange", "FREQ 1e6;FREQ?\n", "1.000000E+03\n", {-222}},
    {"FrequencyZero", "FREQ 0\n", "", {-222}},
    {"FrequencyNegative", "FREQ -5\n", "", {-222}},
    {"FrequencyWrongUnit", "FREQ 1000 V\n", "", {-131}},
    {"FrequencyNotANumber", "FREQ CPD\n", "", {-104}},
    {"FrequencyMissing", "FREQ\n", "", {-109}},
    {"QueryTakesNoParameter", "*IDN? 1\n", "", {-108}},
    {"TooManyParameters", "FREQ 100,200\n", "", {-108}},
    {"UnknownHeader", "FOO:BAR?\n", "", {-113}},
    {"SetFormOfAQueryOnlyHeader", "*IDN\n", "", {-100}},
    {"QueryFormOfACommandOnlyHeader", "CORR:OPEN?;*IDN?\n", "", {-100}},
    {"FetchWithoutQuestionMark", "FETC\n", "", {-100}},
    {"MnemonicLongerThanItsLongForm", "FUNCTIONS:IMP CPD\n", "", {-113}},
    {"UnknownFunction", "FUNC:IMP XYZ;:FUNC:IMP?\n", "CPD\n", {-224}},
    {"FunctionAsString", "FUNC:IMP \"CPD\"\n", "", {-104}},
    {"FormatAscii", "FORM ASCII;FORM:DATA ASC;:FORM?\n", "ASC\n", {}},
    {"FormatOther", "FORM REAL\n", "", {-224}},
    {"DoubleColon", "FUNC::IMP CPD\n", "", {-102}},
    {"BadNumber", "FREQ 1.2.3\n", "", {-102}},
    {"HeaderGluedToParameter", "FREQ,1000\n", "", {-102}},
    {"UnclosedString", "FUNC:IMP \"CPD\n", "", {-102}},
    {"EmptyUnitAfterAValidOne", "*IDN?;;*IDN?\n", IdnLine, {-102}},
    {"CommandErrorDropsTheRestOfTheLine", "FOO;*IDN?\n", "", {-113}},
    {"ExecutionErrorLetsTheRestRun", "FREQ 1e9;*IDN?\n", IdnLine, {-222}},
    {"ErrorsInOrder", "FOO\nFREQ 0\nFREQ\n", "", {-113, -222, -109}},
    {"QueueOverflow", Repeat("FOO\n", 20), "",
     [] {
         // Of the 20 errors sent, the first 15 stay and the last of the 16 places holds -350, the
         // overflow mark; the later ones are lost.
         std::vector<int> v(15, -113);
         v.push_back(-350);
         return v;
     }()},
    {"EsrAfterCommandError", "FOO\n*ESR?;*ESR?\n", "32;0\n", {-113}},
    {"EsrAfterExecutionError", "FREQ 0\n*ESR?\n", "16\n", {-222}},
    {"ClsClearsQueueAndEvents", "FOO\n*CLS;*ESR?;*STB?\n", "0;0\n", {}},
    {"StbSaysErrorQueued", "FOO\n*STB?\n", "4\n", {-113}},
    {"EseMasksTheSummaryBit", "*ESE 32;*ESE?\nFOO\n*STB?\n", "32\n36\n", {-113}},
    {"EseOutOfRange", "*ESE 256\n", "", {-222}},
    {"OpcSetsItsBit", "*OPC;*ESR?\n", "1\n", {}},
    {"OpcQueryNothingPending", "*OPC?\n", "1\n", {}},
    {"TriggerSourceBus", "TRIG:SOUR BUS;SOUR?\n", "BUS\n", {}},
    {"TriggerSourceLongForm", "TRIGGER:SOURCE INTERNAL;SOURCE?\n", "INT\n", {}},
    {"TriggerSourceExternalIsHold", "TRIG:SOUR EXT;SOUR?\n", "HOLD\n", {}},
    {"TriggerSourceUnknown", "TRIG:SOUR SOMETIMES\n", "", {-224}},
    {"TriggerIgnoredWhenInternal", "*TRG;TRIG\n", "", {-211, -211}},
    {"ContinuousOffAndOn", "INIT:CONT OFF;CONT?;CONT 1;CONT?\n", "0;1\n", {}},
    {"ContinuousBadValue", "INIT:CONT 2\n", "", {-222}},
    {"ApertureWithCount", "APER LONG,4;APER?\n", "LONG,4\n", {}},
    {"ApertureKeepsTheCount", "APER LONG,4;APER SHOR;APER?\n", "SHOR,4\n", {}},
    {"ApertureCountOutOfRange", "APER MED,0;APER MED,17\n", "", {-222, -222}},
    {"ApertureUnknown", "APER FAST\n", "", {-224}},
    {"ListFrequencies",
     "LIST:FREQ 100,1kHz,9.5e3;FREQ?\n",
     "1.000000E+02,1.000000E+03,1.000000E+04\n",
     {}},
    {"ListTooLong", "LIST:FREQ 100,120,1000,10000,100\n", "", {-108}},
    {"ListBadPointKeepsTheList", "LIST:FREQ 100;FREQ 100,0;FREQ?\n", "1.000000E+02\n", {-222}},
    {"ListMode", "LIST:MODE SEQ;MODE?;:DISP:PAGE?\n", "SEQ;LIST\n", {}},
    {"ListModeOther", "LIST:MODE STEP\n", "", {-224}},
    {"DisplayPage", "DISP:PAGE LIST;PAGE?;PAGE MEAS;PAGE?\n", "LIST;MEAS\n", {}},
    {"VoltageAccepted", "VOLT 0.5;VOLT?\n", "4.500000E-01\n", {}},
    {"VoltageTooHigh", "VOLT:LEV 2 V\n", "", {-222}},
    {"VoltageMilli", "VOLT 500 mV\n", "", {}},
    {"CurrentTooHigh", "CURR 1 A;CURR?\n", "1.000000E-02\n", {-222}},
    {"CurrentMilliAmps", "CURR:LEV 5MA\n", "", {}},
    {"CorrectionStates", "CORR:SHOR:STAT?;:CORR:OPEN:STAT?;:CORR:LOAD:STAT?\n", "0;0;0\n", {}},
    {"LevelBelowALeafIsTheLeafsParent", "CORR:SHOR:STAT?;OPEN:STAT?\n", "0\n", {-113}},
    {"CorrectionLoadNeedsOhms", "CORR:LOAD\n", "", {-109}},
    {"CorrectionLoadZero", "CORR:LOAD 0\n", "", {-222}},
    {"ErrorNextLongForm", "FOO\n:SYSTEM:ERROR:NEXT?\n", "-113,\"Undefined header\"\n", {}},
};

class ScpiSessionCases : public ::testing::TestWithParam<TCase>
{
};

TEST_P(ScpiSessionCases, AnswersAndErrors)
{
    const TCase& C = GetParam();
    TSessionRig Rig;
    // The answers are compared before Errors runs, since Errors uses Send and so overwrites them.
    // Each row has its own rig, so rows cannot influence one another.
    EXPECT_EQ(Rig.Send(C.Input), C.Answers);
    EXPECT_EQ(Rig.Errors(), C.Errors);
}

// The Name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ScpiSessionCases, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ScpiSession, LineOverLimit_RefusedWithOverrun_NextLineRuns)
{
    TSessionRig Rig;
    const std::string Long(TScpiLineSplitter::MaxLine + 10, 'A');
    // The line arrives in two pieces, so its length must be counted across calls. The overrun
    // gives one error and no answer, and the rest of the long line must not be run as a command.
    EXPECT_EQ(Rig.Send(Long.substr(0, 1000)), "");
    EXPECT_EQ(Rig.Send(Long.substr(1000) + "\n*IDN?\n"), IdnLine);
    EXPECT_EQ(Rig.Errors(), std::vector<int>{-363});
}

TEST(ScpiLineSplitter, LongLine_HeldBytesStayBounded)
{
    TScpiLineSplitter Splitter;
    int Overruns = 0;
    std::vector<std::string> Lines;
    Splitter.OnOverrun = [&] { ++Overruns; };
    Splitter.OnLine = [&](const std::string& L) { Lines.push_back(L); };
    // 100 chunks make 409600 bytes without a line end. The bytes held are checked after each
    // chunk, because a client could otherwise make the buffer grow without limit.
    const std::string Chunk(4096, 'x');
    for (int i = 0; i < 100; ++i) {
        Splitter.Feed(Chunk);
        ASSERT_LE(Splitter.Pending(), TScpiLineSplitter::MaxLine);
    }
    // "tail" still belongs to the overlong line and goes with it, "A" is delivered without its CR,
    // and "B" waits for a line end. The overrun is reported once for the line, not once for each
    // chunk.
    Splitter.Feed("tail\nA\r\nB");
    EXPECT_EQ(Overruns, 1);
    EXPECT_EQ(Lines, std::vector<std::string>{"A"});
    Splitter.Feed("\n");
    EXPECT_EQ(Lines, (std::vector<std::string>{"A", "B"}));
    // A line of exactly the limit is kept.
    Splitter.Feed(std::string(TScpiLineSplitter::MaxLine, 'y') + "\n");
    EXPECT_EQ(Lines.size(), 3u);
    EXPECT_EQ(Overruns, 1);
}

// Before its measurement starts the instrument does not know its
// frequencies: a value above 0 is kept as given, to be snapped later.
TEST(ScpiSession, FrequenciesNotKnownYet_ValueKept)
{
    TSessionRig Rig;
    // An empty tone list stands for an instrument that has not started: 1.5 kHz comes back as 1500
    // and is not moved to a tone. Zero is still refused with -222.
    Rig.Instrument.Tones.clear();
    EXPECT_EQ(Rig.Send("FREQ 1.5kHz;FREQ?;:LIST:FREQ 120,5e3;FREQ?\nFREQ 0\n"),
              "1.500000E+03;1.200000E+02,5.000000E+03\n");
    EXPECT_EQ(Rig.Errors(), std::vector<int>{-222});
}

TEST(ScpiSession, SettingsReachTheInstrument)
{
    TSessionRig Rig;
    // FREQ and TRIG share the root level, so TRIG needs no colon; the units after TRIG:SOUR do, or
    // they would be looked up below TRIG.
    Rig.Send("FREQ 120;TRIG:SOUR BUS;:INIT:CONT OFF;:APER LONG,3;:CORR:LOAD 1kOHM\n");
    EXPECT_EQ(Rig.Instrument.Frequency, 120);
    EXPECT_EQ(Rig.Instrument.Source, TScpiTriggerSource::Bus);
    EXPECT_FALSE(Rig.Instrument.On);
    EXPECT_EQ(Rig.Instrument.Aperture, TScpiSpeed::Long);
    EXPECT_EQ(Rig.Instrument.Count, 3);
    EXPECT_EQ(Rig.Instrument.LastStep, TScpiCorrection::Load);
    EXPECT_DOUBLE_EQ(Rig.Instrument.LastOhms, 1000);
    // The load correction left an operation pending in the fake; clearing the flag by hand plays
    // the part of its end.
    Rig.Instrument.Pending = false;
    Rig.Send("*RST\n");
    EXPECT_EQ(Rig.Instrument.Resets, 1);
    // The list is empty after the reset, so its query gives an empty answer: nothing stands
    // between the last semicolon and the line end.
    EXPECT_EQ(Rig.Send("FUNC:IMP?;:DISP:PAGE?;:LIST:FREQ?\n"), "CPD;MEAS;\n");
    EXPECT_EQ(Rig.Errors(), std::vector<int>{});
}

TEST(ScpiSession, TriggeredFetch_WaitsForTheDisplay_LinesAfterItKeepTheirOrder)
{
    TSessionRig Rig;
    Rig.Send("TRIG:SOUR BUS\n");
    // The trigger fires at once, then *OPC? holds back everything behind it, the two later lines
    // included. If FETC? or *IDN? overtook it, a client would match answers to the wrong queries.
    EXPECT_EQ(Rig.Send("*TRG;*OPC?\nFUNC:IMP RX;:FETC?\n*IDN?\n"), "");
    EXPECT_TRUE(Rig.Session.Waiting());
    EXPECT_EQ(Rig.Instrument.Triggers, 1);
    Rig.Session.Resume(); // still pending: nothing moves
    EXPECT_EQ(Rig.Answers, "");
    Rig.Instrument.Pending = false;
    // Cleared by hand, because Resume adds to Answers and does not empty it.
    Rig.Answers.clear();
    Rig.Session.Resume();
    EXPECT_EQ(Rig.Answers, "1\n1.000000E+00,2.000000E+00,0\n" + IdnLine);
    EXPECT_FALSE(Rig.Session.Waiting());
}

TEST(ScpiSession, OpcWithAnOperationPending_SetsItsBitWhenDone)
{
    TSessionRig Rig;
    Rig.Send("TRIG:SOUR BUS;*TRG;*OPC\n");
    Rig.Instrument.Pending = false;
    // Unlike *OPC?, *OPC gives no answer and only asks for event bit 1 once the operation is over.
    // The session notices the end when Resume is called.
    Rig.Session.Resume();
    EXPECT_EQ(Rig.Send("*ESR?\n"), "1\n");
}

TEST(ScpiSession, WaiHoldsTheCorrectionStepsInOrder)
{
    TSessionRig Rig;
    // Each *WAI stops the line until the step before it has ended, so after this call only the
    // short step has been started and the open step has not.
    EXPECT_EQ(Rig.Send("CORR:SHOR;*WAI;:CORR:OPEN;*WAI;:CORR:SHOR:STAT?\n"), "");
    EXPECT_EQ(Rig.Instrument.Steps, 1);
    EXPECT_EQ(Rig.Instrument.LastStep, TScpiCorrection::Short);
    Rig.Instrument.Pending = false;
    // Set by hand, as the fake does not finish a correction by itself; the state query at the end
    // of the line reads this entry and answers 1.
    Rig.Instrument.InForce[0] = true;
    Rig.Session.Resume();
    EXPECT_EQ(Rig.Instrument.Steps, 2);
    EXPECT_EQ(Rig.Instrument.LastStep, TScpiCorrection::Open);
    // The open step has set the flag again, so it is cleared a second time to get past the second
    // *WAI.
    Rig.Instrument.Pending = false;
    Rig.Session.Resume();
    EXPECT_EQ(Rig.Answers, "1\n");
}

// The pairs of a capacitor C with series resistance Rs at 1 kHz, and of an
// inductor L with Rs: each against the textbook relations between series and
// parallel values.
TEST(ScpiSession, FetchFunctions_MatchTheEquivalentCircuits)
{
    const double C = 1e-6, Rs = 5, L = 1e-3, F = 1000;
    // With these values w is about 6283, Dc about 0.0314 and Ql about 1.257. The parallel
    // inductance is then 1 mH * (1 + 1 / 1.579), about 1.633 mH, far enough from the series value
    // to tell the two apart, and the parallel resistance is 5 * 2.579, about 12.9 ohm.
    const double w = 2 * std::numbers::pi * F;
    const double Dc = w * C * Rs;
    const double Ql = w * L / Rs;
    struct TFn
    {
        const char* Name;
        bool Capacitor;
        double Primary, Secondary;
    };
    // The sign tells the two apart: a capacitor's reactance is negative, an inductor's positive.
    const double Xc = -1 / (w * C), Xl = w * L;
    // ZTD and YTD give the angle in degrees, ZTR and YTR in radians. The admittance rows use the
    // negated angle, since Y is 1/Z.
    const TFn Fns[] = {
        {"CSRS", true, C, Rs},
        {"CSD", true, C, Dc},
        {"CSQ", true, C, 1 / Dc},
        {"CPD", true, C / (1 + Dc * Dc), Dc},
        {"CPRP", true, C / (1 + Dc * Dc), Rs * (1 + 1 / (Dc * Dc))},
        {"CPG", true, C / (1 + Dc * Dc), 1 / (Rs * (1 + 1 / (Dc * Dc)))},
        {"LSRS", false, L, Rs},
        {"LSQ", false, L, Ql},
        {"LSD", false, L, 1 / Ql},
        {"LPQ", false, L * (1 + 1 / (Ql * Ql)), Ql},
        {"LPRP", false, L * (1 + 1 / (Ql * Ql)), Rs * (1 + Ql * Ql)},
        {"LPG", false, L * (1 + 1 / (Ql * Ql)), 1 / (Rs * (1 + Ql * Ql))},
        {"LPD", false, L * (1 + 1 / (Ql * Ql)), 1 / Ql},
        {"RX", false, Rs, Xl},
        {"ZTD", false, std::hypot(Rs, Xl), std::atan2(Xl, Rs) * 180 / std::numbers::pi},
        {"ZTR", true, std::hypot(Rs, Xc), std::atan2(Xc, Rs)},
        {"GB", true, Rs / (Rs * Rs + Xc * Xc), -Xc / (Rs * Rs + Xc * Xc)},
        {"YTD", false, 1 / std::hypot(Rs, Xl), -std::atan2(Xl, Rs) * 180 / std::numbers::pi},
        {"YTR", true, 1 / std::hypot(Rs, Xc), -std::atan2(Xc, Rs)},
    };
    for (const TFn& Fn : Fns) {
        SCOPED_TRACE(Fn.Name);
        TSessionRig Rig;
        const double X = Fn.Capacitor ? Xc : Xl;
        // The impedance ignores the frequency asked for, so X must be the value at the 1 kHz the
        // session starts with; otherwise C and L would not come back from it.
        Rig.Instrument.Z = [&](double) { return std::complex<double>(Rs, X); };
        const std::string A = Rig.Send(std::string("FUNC:IMP ") + Fn.Name + ";:FETC?\n");
        double P = 0, S = 0;
        int Status = -1;
        ASSERT_EQ(std::sscanf(A.c_str(), "%lf,%lf,%d", &P, &S, &Status), 3) << A;
        // The tolerance is relative, as the values run from microfarads to kilohms; six decimals
        // in the answer round by at most 5e-7 of the value. fabs keeps it positive for negative
        // angles and reactances.
        EXPECT_NEAR(P, Fn.Primary, std::fabs(Fn.Primary) * 1e-6);
        EXPECT_NEAR(S, Fn.Secondary, std::fabs(Fn.Secondary) * 1e-6);
        EXPECT_EQ(Status, 0);
    }
}

TEST(ScpiSession, FetchWithoutReading_SaysSoInItsStatus)
{
    TSessionRig Rig;
    Rig.Instrument.Status = TScpiStatus::NoReading;
    // 9.91E+37 is SCPI's number for "not a number". Status 3 marks the missing reading in FETC?;
    // the CORR form has no status field, so there the number alone tells it.
    EXPECT_EQ(Rig.Send("FETC?;:FETC:IMP:CORR?\n"), "9.91E+37,9.91E+37,3;9.91E+37,9.91E+37\n");
}

TEST(ScpiSession, ListFetch_FourNumbersPerPoint)
{
    TSessionRig Rig;
    // Resistance equals the frequency and reactance its negative, so each reading shows at which
    // tone it was taken.
    Rig.Instrument.Z = [](double F) { return std::complex<double>(F, -F); };
    EXPECT_EQ(Rig.Send("FUNC:IMP RX;:LIST:MODE SEQ;FREQ 100,10000;:FETC?\n"),
              "1.000000E+02,-1.000000E+02,0,0,1.000000E+04,-1.000000E+04,0,0\n");
    EXPECT_EQ(Rig.Send("DISP:PAGE MEAS;:FETC:IMP:FORM?\n"), "1.000000E+03,-1.000000E+03,0\n");
}

// A list set while the instrument measures at one tone set names the tones
// of the set it measures at later: the query and the list fetch both.
TEST(ScpiSession, ListAfterTheTonesChange_SnapsToTheTonesInForce)
{
    // Ten tones, each twice the one before, from 24.4 Hz to 12500 Hz.
    const std::vector<double> Octave = [] {
        std::vector<double> v;
        for (int k = 0; k < 10; ++k)
            v.push_back(24.4140625 * std::pow(2.0, k));
        return v;
    }();
    const std::vector<double> Standard{20, 50, 100, 120, 200, 500, 1000, 2000, 5000, 10000};
    struct Case
    {
        const char* List;
        const char* AtOctave;
        const char* AtStandard;
    };
    // The list must be kept as the frequencies asked for, not as positions in the tone set. 1 kHz
    // is nearest to 781.25 Hz, at index 5 of Octave, but index 5 of Standard is 500 Hz and the
    // right tone there is 1000 Hz. Likewise 400 Hz goes from index 4 to index 5.
    for (const Case& c : {Case{"100,1kHz,10kHz", "9.765625E+01,7.812500E+02,1.250000E+04\n",
                               "1.000000E+02,1.000000E+03,1.000000E+04\n"},
                          Case{"200,400,3e3", "1.953125E+02,3.906250E+02,3.125000E+03\n",
                               "2.000000E+02,5.000000E+02,2.000000E+03\n"}}) {
        TSessionRig Rig;
        Rig.Instrument.Tones = Octave;
        Rig.Instrument.Z = [](double F) { return std::complex<double>(F, 0); };
        EXPECT_EQ(Rig.Send(std::string("LIST:FREQ ") + c.List + ";FREQ?\n"), c.AtOctave);
        Rig.Instrument.Tones = Standard;
        EXPECT_EQ(Rig.Send("LIST:FREQ?\n"), c.AtStandard) << c.List;
        const std::string Fetched = Rig.Send("FUNC:IMP RX;:LIST:MODE SEQ;:FETC?\n");
        std::vector<std::string> Resistances;
        // Cuts the answer at commas and at its line end, and keeps fields 0, 4, 8 and so on: the
        // resistance of each point, which here equals its frequency. The loop ends when At steps
        // past the final line end, so the answer must have one.
        for (std::size_t At = 0, k = 0; At < Fetched.size(); ++k) {
            const std::size_t Comma = Fetched.find_first_of(",\n", At);
            if (k % 4 == 0)
                Resistances.push_back(Fetched.substr(At, Comma - At));
            At = Comma + 1;
        }
        std::string Points;
        for (const std::string& R : Resistances)
            Points += (Points.empty() ? "" : ",") + R;
        EXPECT_EQ(Points + "\n", c.AtStandard) << c.List;
        EXPECT_EQ(Rig.Errors(), std::vector<int>{}) << c.List;
    }
}

struct TSuffixCase
{
    std::string Text;
    const char* Unit;
    bool Fits;
    double Value;
};

TEST(ScpiParser, Suffixes)
{
    // M depends on the unit: mega for HZ and OHM, milli for V and A, whereas MA before HZ or V
    // means mega. So 4MA in amperes is 4 milliamperes. A bare number is taken in the unit asked
    // for, but a prefix without a unit, as in 1k, does not fit, nor does 1e300 GHZ, which is too
    // large for a double.
    const TSuffixCase Suffixes[] = {
        {"1", "HZ", true, 1},        {"1HZ", "HZ", true, 1},        {"1 kHz", "HZ", true, 1e3},
        {"2MHZ", "HZ", true, 2e6},   {"3MAHZ", "HZ", true, 3e6},    {"5mV", "V", true, 5e-3},
        {"5MAV", "V", true, 5e6},    {"4uA", "A", true, 4e-6},      {"4MA", "A", true, 4e-3},
        {"1MOHM", "OHM", true, 1e6}, {"470 OHM", "OHM", true, 470}, {"1k", "HZ", false, 0},
        {"1 XHZ", "HZ", false, 0},   {"1 V", "HZ", false, 0},       {"1e300 GHZ", "HZ", false, 0},
    };
    for (const TSuffixCase& C : Suffixes) {
        SCOPED_TRACE(C.Text);
        // The X is just a header for the parameter to follow; the parser does not check names. A
        // wrong unit is no syntax error either, so ErrorCode stays 0 and the refusal comes from
        // ScpiValueIn.
        const TScpiLine L = ParseScpiLine("X " + C.Text);
        ASSERT_EQ(L.ErrorCode, 0);
        ASSERT_EQ(L.Units.size(), 1u);
        ASSERT_EQ(L.Units[0].Params.size(), 1u);
        const std::optional<double> V = ScpiValueIn(L.Units[0].Params[0], C.Unit);
        ASSERT_EQ(V.has_value(), C.Fits);
        if (C.Fits) {
            EXPECT_NEAR(*V, C.Value, C.Value * 1e-12);
        }
    }
}

TEST(ScpiParser, StringsMaySpanSeparators)
{
    // Inside quotes a semicolon or comma is plain text, and a doubled quote stands for one:
    // 'it''s' gives it's, and "q""" gives q followed by one quote. Only the semicolon after the
    // third string splits the line, so there are two units.
    const TScpiLine L = ParseScpiLine("A 'x;y','it''s', \"q\"\"\";B?");
    ASSERT_EQ(L.ErrorCode, 0);
    ASSERT_EQ(L.Units.size(), 2u);
    ASSERT_EQ(L.Units[0].Params.size(), 3u);
    EXPECT_EQ(L.Units[0].Params[0].Text, "x;y");
    EXPECT_EQ(L.Units[0].Params[1].Text, "it's");
    EXPECT_EQ(L.Units[0].Params[2].Text, "q\"");
    EXPECT_TRUE(L.Units[1].Query);
}

} // namespace
