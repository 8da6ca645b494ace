/*
 * Runs remote command lines against an instrument and collects their answers. Received bytes are
 * split into lines and queued; Run takes one line at a time, parses it into units, looks each unit
 * up in the command table and calls its handler. Answers gather per line and leave as one text
 * when the line ends. A handler that must wait for the instrument stops everything behind it, and
 * Resume later calls that same handler again from its start. Handlers therefore return Wait before
 * they change anything.
 */
#include "uScpiSession.h"

#include "uScpiHeader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// A handler's answer that the line must wait for the instrument.
constexpr int Wait = 1;

bool IsNumber(const TScpiParam& P)
{
    return P.Kind == TScpiParam::TKind::Number;
}

// True when P is character data matching Pattern ("INTernal").
bool Keyword(const TScpiParam& P, const char* Pattern)
{
    return P.Kind == TScpiParam::TKind::Text && TScpiHeader(Pattern).Matches({P.Text});
}

// A number in Unit ("HZ"), or the code that says why not.
int ValueIn(const TScpiParam& P, const char* Unit, double& Value)
{
    // Converts to the base unit: "1kHz" arrives as Value 1 with Suffix "KHZ" and gives 1000 for
    // "HZ". On an error Value is left as it was.
    if (!IsNumber(P))
        return ScpiError::DataType;
    const std::optional<double> V = ScpiValueIn(P, Unit);
    if (!V)
        return ScpiError::InvalidSuffix;
    Value = *V;
    return 0;
}

const char* SpeedName(TScpiSpeed S)
{
    // Medium leaves the switch and shares the final return, so the function has an answer on every
    // path.
    switch (S) {
    case TScpiSpeed::Short:
        return "SHOR";
    case TScpiSpeed::Long:
        return "LONG";
    case TScpiSpeed::Medium:
        break;
    }
    return "MED";
}

} // namespace

// One row of the command table. The handler returns 0 for success, a negative error code, or Wait.
struct TScpiSession::TCommand
{
    bool Common;
    TScpiHeader Header; // for a common command: its name alone ("IDN")
    bool Query;
    // RunUnit checks both limits before the call, so a handler whose row has a minimum of 1 may
    // read Params[0] without a test.
    std::size_t MinParams;
    std::size_t MaxParams;
    THandler Handler;
};

TScpiSession::TScpiSession(TScpiInstrument& Instrument, std::string Idn)
    : FInstrument(Instrument), FIdn(std::move(Idn))
{
    // The callbacks only queue; nothing runs inside Feed. An overrun takes its own place in the
    // queue, so its error is reported in order with the lines around it.
    FSplitter.OnLine = [this](const std::string& Line) { FLines.push_back({Line, false}); };
    FSplitter.OnOverrun = [this] { FLines.push_back({std::string(), true}); };
}

const std::vector<TScpiSession::TCommand>& TScpiSession::Table()
{
    using S = TScpiSession;
    // This is only the table's limit for a frequency list; ListFrequencySet checks the count again
    // against what the instrument measures.
    constexpr std::size_t Many = 64;
    // Built once, at the first call. A setting and its query are separate rows with the same
    // header, told apart by the Query flag. Find returns the first row that fits, so a second row
    // with the same header and form would never be reached.
    static const std::vector<TCommand> Commands = {
        {true, TScpiHeader("IDN"), true, 0, 0, &S::Idn},
        {true, TScpiHeader("RST"), false, 0, 0, &S::Rst},
        {true, TScpiHeader("CLS"), false, 0, 0, &S::Cls},
        {true, TScpiHeader("OPC"), false, 0, 0, &S::Opc},
        {true, TScpiHeader("OPC"), true, 0, 0, &S::OpcQuery},
        {true, TScpiHeader("WAI"), false, 0, 0, &S::Wai},
        {true, TScpiHeader("ESR"), true, 0, 0, &S::Esr},
        {true, TScpiHeader("ESE"), false, 1, 1, &S::Ese},
        {true, TScpiHeader("ESE"), true, 0, 0, &S::EseQuery},
        {true, TScpiHeader("STB"), true, 0, 0, &S::Stb},
        {true, TScpiHeader("TRG"), false, 0, 0, &S::Trg},
        {false, TScpiHeader("SYSTem:ERRor[:NEXT]"), true, 0, 0, &S::ErrorQuery},
        {false, TScpiHeader("FORMat[:DATA]"), false, 1, 1, &S::Format},
        {false, TScpiHeader("FORMat[:DATA]"), true, 0, 0, &S::FormatQuery},
        {false, TScpiHeader("FUNCtion:IMPedance[:TYPE]"), false, 1, 1, &S::FunctionSet},
        {false, TScpiHeader("FUNCtion:IMPedance[:TYPE]"), true, 0, 0, &S::FunctionQuery},
        {false, TScpiHeader("FREQuency[:CW]"), false, 1, 1, &S::FrequencySet},
        {false, TScpiHeader("FREQuency[:CW]"), true, 0, 0, &S::FrequencyQuery},
        {false, TScpiHeader("FETCh[:IMPedance][:FORMatted]"), true, 0, 0, &S::Fetch},
        {false, TScpiHeader("FETCh:IMPedance:CORRected"), true, 0, 0, &S::FetchCorrected},
        {false, TScpiHeader("TRIGger[:IMMediate]"), false, 0, 0, &S::Trg},
        {false, TScpiHeader("TRIGger:SOURce"), false, 1, 1, &S::TriggerSourceSet},
        {false, TScpiHeader("TRIGger:SOURce"), true, 0, 0, &S::TriggerSourceQuery},
        {false, TScpiHeader("INITiate:CONTinuous"), false, 1, 1, &S::ContinuousSet},
        {false, TScpiHeader("INITiate:CONTinuous"), true, 0, 0, &S::ContinuousQuery},
        {false, TScpiHeader("APERture"), false, 1, 2, &S::ApertureSet},
        {false, TScpiHeader("APERture"), true, 0, 0, &S::ApertureQuery},
        {false, TScpiHeader("LIST:MODE"), false, 1, 1, &S::ListModeSet},
        {false, TScpiHeader("LIST:MODE"), true, 0, 0, &S::ListModeQuery},
        {false, TScpiHeader("LIST:FREQuency"), false, 1, Many, &S::ListFrequencySet},
        {false, TScpiHeader("LIST:FREQuency"), true, 0, 0, &S::ListFrequencyQuery},
        {false, TScpiHeader("DISPlay:PAGE"), false, 1, 1, &S::PageSet},
        {false, TScpiHeader("DISPlay:PAGE"), true, 0, 0, &S::PageQuery},
        {false, TScpiHeader("VOLTage[:LEVel]"), false, 1, 1, &S::VoltageSet},
        {false, TScpiHeader("VOLTage[:LEVel]"), true, 0, 0, &S::VoltageQuery},
        {false, TScpiHeader("CURRent[:LEVel]"), false, 1, 1, &S::CurrentSet},
        {false, TScpiHeader("CURRent[:LEVel]"), true, 0, 0, &S::CurrentQuery},
        {false, TScpiHeader("CORRection:SHORt"), false, 0, 0, &S::CorrectionShort},
        {false, TScpiHeader("CORRection:OPEN"), false, 0, 0, &S::CorrectionOpen},
        {false, TScpiHeader("CORRection:LOAD"), false, 1, 1, &S::CorrectionLoad},
        {false, TScpiHeader("CORRection:SHORt:STATe"), true, 0, 0, &S::ShortState},
        {false, TScpiHeader("CORRection:OPEN:STATe"), true, 0, 0, &S::OpenState},
        {false, TScpiHeader("CORRection:LOAD:STATe"), true, 0, 0, &S::LoadState},
    };
    return Commands;
}

// ---- running lines

void TScpiSession::Receive(std::string_view Bytes)
{
    // Lines that complete during a wait are still queued here, but Run leaves them alone until
    // Resume ends the wait.
    FSplitter.Feed(Bytes);
    Run();
}

void TScpiSession::Resume()
{
    if (FWaiting && !FInstrument.OperationPending())
        FWaiting = false;
    // This is done even when no line is waiting, because *OPC does not stop the line. It comes
    // before Run so that a queued *ESR? already sees the bit.
    CheckOperationComplete();
    Run();
}

void TScpiSession::Run()
{
    // Each pass does one step: take a line, run a unit or finish the line. When RunUnit asks for a
    // wait, FNext has not moved, so the same unit runs again after Resume. A blank line has no
    // units and goes straight to FinishLine.
    while (!FWaiting) {
        if (!FInLine) {
            if (FLines.empty())
                return;
            // The line is moved out first because pop_front destroys the queue's element.
            const TLine Line = std::move(FLines.front());
            FLines.pop_front();
            StartLine(Line);
        } else if (FNext < FUnits.size()) {
            if (!RunUnit(FUnits[FNext]))
                FWaiting = true;
        } else {
            FinishLine();
        }
    }
}

void TScpiSession::StartLine(const TLine& Line)
{
    // FInLine stays false here, so Run simply goes on to the next queued line.
    if (Line.Overrun) {
        Fail(ScpiError::InputOverrun);
        return;
    }
    TScpiLine Parsed = ParseScpiLine(Line.Text);
    FUnits = std::move(Parsed.Units);
    // The parser's error is held back until FinishLine, because the valid units before the
    // unreadable one still run.
    FLineError = Parsed.ErrorCode;
    FNext = 0;
    // Each line starts at the root; a header path never carries over from the line before.
    FPath.clear();
    FAnswers.clear();
    FInLine = true;
}

void TScpiSession::FinishLine()
{
    // Reported after the units have run, so the error queue follows the order of the text.
    if (FLineError)
        Fail(FLineError);
    if (!FAnswers.empty()) {
        std::string Text;
        // Answers of one line are joined with ';' and closed by one newline: "1" and "ASC" become
        // "1;ASC".
        for (const std::string& A : FAnswers)
            Text += (Text.empty() ? "" : ";") + A;
        // The server clears OnAnswer when it drops the client, while Run may still be working
        // through queued lines.
        if (OnAnswer)
            OnAnswer(Text + "\n");
    }
    FAnswers.clear();
    FUnits.clear();
    FInLine = false;
}

const TScpiSession::TCommand*
TScpiSession::Find(const TScpiUnit& Unit, std::vector<std::string>& Path, bool& WrongForm) const
{
    // Resolves a header against the path left by the unit before. After ":TRIGGER:SOURCE BUS" the
    // path is TRIGGER, so a following "SOURCE?" is looked up as TRIGGER:SOURCE. A leading ':'
    // ignores the path, and common commands neither use nor change it.
    std::vector<std::string> Nodes = Unit.Nodes;
    if (!Unit.Common && !Unit.Absolute)
        Nodes.insert(Nodes.begin(), Path.begin(), Path.end());
    // The new path is everything but the last mnemonic, so Nodes must hold at least one. Path is
    // the caller's copy and is updated even when no row matches.
    if (!Unit.Common)
        Path.assign(Nodes.begin(), Nodes.end() - 1);
    WrongForm = false;
    for (const TCommand& C : Table()) {
        if (C.Common != Unit.Common || !C.Header.Matches(Nodes))
            continue;
        if (C.Query == Unit.Query)
            return &C;
        // The header exists but in the other form, such as "*IDN" without '?'. The search goes on,
        // since the row for the wanted form may come later.
        WrongForm = true;
    }
    return nullptr;
}

bool TScpiSession::RunUnit(const TScpiUnit& Unit)
{
    // Works on a copy because a waiting unit is resolved again later. Had
    // "FETCH:IMPEDANCE:CORRECTED?" already stored its path, the second try would look for
    // FETCH:IMPEDANCE:FETCH:IMPEDANCE:CORRECTED.
    std::vector<std::string> Path = FPath;
    bool WrongForm = false;
    const TCommand* C = Find(Unit, Path, WrongForm);
    int Code = 0;
    if (!C)
        Code = WrongForm ? ScpiError::Command : ScpiError::UndefinedHeader;
    else if (Unit.Params.size() > C->MaxParams)
        Code = ScpiError::ParameterNotAllowed;
    else if (Unit.Params.size() < C->MinParams)
        Code = ScpiError::MissingParameter;
    std::string Answer;
    if (Code == 0) {
        // Some handlers pass on the instrument's own code, so the instrument must return 0 or a
        // negative number: a 1 would be taken for Wait.
        Code = (this->*(C->Handler))(Unit, Answer);
        // Leaves before the path and FNext change, and the local Answer is thrown away, so the
        // repeated call starts clean.
        if (Code == Wait)
            return false;
    }
    FPath = std::move(Path);
    ++FNext;
    if (Code < 0) {
        Fail(Code);
        // A command error ends the line, and clearing FLineError keeps a syntax error further on
        // from being reported as well. After other errors the next unit still runs. Answers
        // already collected are sent in both cases.
        if (ScpiEventBit(Code) == ScpiEvent::CommandError) {
            FNext = FUnits.size(); // the rest of the line is not run
            FLineError = 0;
        }
    } else if (Unit.Query) {
        FAnswers.push_back(std::move(Answer));
    }
    return true;
}

void TScpiSession::Fail(int Code)
{
    // The error queue and the event register are changed together here, so *ESR? and SYSTem:ERRor?
    // tell of the same errors.
    FErrors.Push(Code);
    FEsr |= ScpiEventBit(Code);
}

void TScpiSession::CheckOperationComplete()
{
    // Disarming makes one *OPC set the bit once, not again at each later Resume.
    if (FOpcArmed && !FInstrument.OperationPending()) {
        FOpcArmed = false;
        FEsr |= ScpiEvent::OperationComplete;
    }
}

std::optional<double> TScpiSession::Nearest(const std::vector<double>& Frequencies, double Hz)
{
    // The negated comparison also refuses NaN, which a plain Hz <= 0 would let through.
    if (!(Hz > 0) || !std::isfinite(Hz))
        return std::nullopt;
    if (Frequencies.empty())
        return Hz; // not known yet: snapped when the measurement starts
    // Accepts from half the lowest to twice the highest frequency. The first and last entries
    // serve as these limits, so Frequencies must be in ascending order.
    if (Hz < Frequencies.front() / 2 || Hz > Frequencies.back() * 2)
        return std::nullopt;
    double Best = Frequencies.front();
    // Distance is measured as a ratio, not a difference: with 100 and 1000 available, 400 goes to
    // 1000, a factor of 2.5 away, and not to 100, a factor of 4 away.
    for (double F : Frequencies)
        if (std::fabs(std::log(F / Hz)) < std::fabs(std::log(Best / Hz)))
            Best = F;
    return Best;
}

std::string TScpiSession::Number(double Value)
{
    // SCPI has fixed numbers for values that are not finite: 9.91E+37 stands for not a number and
    // 9.9E+37 for infinity.
    if (std::isnan(Value))
        return "9.91E+37";
    if (std::isinf(Value))
        return Value > 0 ? "9.9E+37" : "-9.9E+37";
    char Buffer[40];
    // to_chars ignores the locale, so the decimal sign is always a point. 1000 gives
    // "1.000000E+03"; the longest result has 14 characters, well within the buffer.
    const auto R =
        std::to_chars(Buffer, Buffer + sizeof Buffer, Value, std::chars_format::scientific, 6);
    std::string Text(Buffer, R.ptr);
    for (char& c : Text)
        if (c == 'e')
            c = 'E';
    return Text;
}

// ---- IEEE 488.2 common commands

int TScpiSession::Idn(const TScpiUnit&, std::string& Answer)
{
    Answer = FIdn;
    return 0;
}

int TScpiSession::Rst(const TScpiUnit&, std::string&)
{
    // Only the session's measurement settings and a pending *OPC are reset here. The error queue,
    // the event register and the *ESE mask stay as they are.
    FFunction = TScpiFunction::CPD;
    FListPage = false;
    FList.clear();
    FOpcArmed = false;
    FInstrument.Reset();
    return 0;
}

int TScpiSession::Cls(const TScpiUnit&, std::string&)
{
    FErrors.Clear();
    FEsr = 0;
    // Without this, an operation still running would set the completion bit in the register just
    // cleared. The *ESE mask is kept.
    FOpcArmed = false;
    return 0;
}

int TScpiSession::Opc(const TScpiUnit&, std::string&)
{
    FOpcArmed = true;
    // On an idle instrument the bit is set at once; otherwise Resume sets it later. The line
    // itself does not wait, unlike with *OPC? and *WAI.
    CheckOperationComplete();
    return 0;
}

int TScpiSession::OpcQuery(const TScpiUnit&, std::string& Answer)
{
    // The answer itself is the signal: it is produced only by the call that finds the instrument
    // idle.
    if (FInstrument.OperationPending())
        return Wait;
    Answer = '1';
    return 0;
}

int TScpiSession::Wai(const TScpiUnit&, std::string&)
{
    return FInstrument.OperationPending() ? Wait : 0;
}

int TScpiSession::Esr(const TScpiUnit&, std::string& Answer)
{
    Answer = std::to_string(FEsr);
    // Reading the register empties it, so an event is reported to one *ESR? only.
    FEsr = 0;
    return 0;
}

int TScpiSession::Ese(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (!IsNumber(P))
        return ScpiError::DataType;
    if (!P.Suffix.empty())
        return ScpiError::InvalidSuffix;
    // Rounded before the range check, so 255.4 is taken as 255 while 255.5 becomes 256 and is
    // refused.
    const double Mask = std::round(P.Value);
    if (Mask < 0 || Mask > 255)
        return ScpiError::DataOutOfRange;
    FEse = static_cast<std::uint8_t>(Mask);
    return 0;
}

int TScpiSession::EseQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = std::to_string(FEse);
    return 0;
}

int TScpiSession::Stb(const TScpiUnit&, std::string& Answer)
{
    int Status = 0;
    // 0x04 says the error queue has entries, 0x20 that an event enabled by *ESE is set; both
    // together answer "36". Unlike *ESR?, reading this clears nothing.
    if (!FErrors.Empty())
        Status |= 0x04;
    if (FEsr & FEse)
        Status |= 0x20;
    Answer = std::to_string(Status);
    return 0;
}

int TScpiSession::Trg(const TScpiUnit&, std::string&)
{
    // Serves both *TRG and TRIGger[:IMMediate]. The instrument decides whether a trigger is
    // allowed, and its code becomes the unit's result.
    return FInstrument.Trigger();
}

// ---- system and format

int TScpiSession::ErrorQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = FErrors.PopText();
    return 0;
}

int TScpiSession::Format(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (P.Kind != TScpiParam::TKind::Text)
        return ScpiError::DataType;
    // ASCii is the only format accepted, so there is nothing to store and FormatQuery answers a
    // constant.
    return Keyword(P, "ASCii") ? 0 : ScpiError::IllegalParameter;
}

int TScpiSession::FormatQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = "ASC";
    return 0;
}

// ---- measurement

int TScpiSession::FunctionSet(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (P.Kind != TScpiParam::TKind::Text)
        return ScpiError::DataType;
    const std::optional<TScpiFunction> F = ScpiFunctionFromName(P.Text);
    if (!F)
        return ScpiError::IllegalParameter;
    // Kept in the session and not passed to the instrument. Fetch converts R and X with it, so a
    // new function applies to the next fetch without a new measurement.
    FFunction = *F;
    return 0;
}

int TScpiSession::FunctionQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = ScpiFunctionName(FFunction);
    return 0;
}

int TScpiSession::FrequencySet(const TScpiUnit& U, std::string&)
{
    double Hz = 0;
    if (const int Code = ValueIn(U.Params[0], "HZ", Hz))
        return Code;
    // Only values that cannot be a frequency are refused here; whether the instrument can use the
    // others is up to SetTestFrequency.
    if (!(Hz > 0) || !std::isfinite(Hz))
        return ScpiError::DataOutOfRange;
    return FInstrument.SetTestFrequency(Hz);
}

int TScpiSession::FrequencyQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = Number(FInstrument.TestFrequency());
    return 0;
}

int TScpiSession::Fetch(const TScpiUnit&, std::string& Answer)
{
    if (FInstrument.OperationPending())
        return Wait;
    // A list may have been entered before the measuring frequencies were known, so its points are
    // matched to them now.
    SnapList();
    std::vector<double> Frequencies = FList;
    // The list is used only while the list page is selected and has points; otherwise the single
    // test frequency is fetched.
    const bool List = FListPage && !FList.empty();
    if (!List)
        Frequencies = {FInstrument.TestFrequency()};
    const std::vector<TScpiPoint> Points = FInstrument.Fetch(Frequencies);
    for (const TScpiPoint& P : Points) {
        // A point that is neither valid nor overloaded keeps this pair and answers 9.91E+37 twice,
        // followed by its status, so the number of fields stays the same.
        TScpiPair V{std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::quiet_NaN()};
        if (P.Status == TScpiStatus::Valid || P.Status == TScpiStatus::Overload)
            V = ScpiFunctionValues(FFunction, P.R, P.X, P.Frequency);
        if (!Answer.empty())
            Answer += ',';
        Answer += Number(V.Primary) + ',' + Number(V.Secondary) + ',' +
                  std::to_string(static_cast<int>(P.Status));
        // List points carry a fourth field, always 0. A list of three points therefore answers 12
        // fields, a single point 3.
        if (List)
            Answer += ",0";
    }
    return 0;
}

int TScpiSession::FetchCorrected(const TScpiUnit&, std::string& Answer)
{
    if (FInstrument.OperationPending())
        return Wait;
    // Gives R and X as they are, whatever function is set, without a status field, and for the
    // test frequency even when the list page is selected.
    const std::vector<TScpiPoint> Points = FInstrument.Fetch({FInstrument.TestFrequency()});
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    // The empty check must come first, as Points[0] does not exist when the instrument returns
    // nothing.
    const bool Has = !Points.empty() && (Points[0].Status == TScpiStatus::Valid ||
                                         Points[0].Status == TScpiStatus::Overload);
    Answer = Number(Has ? Points[0].R : NaN) + ',' + Number(Has ? Points[0].X : NaN);
    return 0;
}

// ---- trigger

int TScpiSession::TriggerSourceSet(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (P.Kind != TScpiParam::TKind::Text)
        return ScpiError::DataType;
    // EXTernal is accepted as another word for HOLD, so a later TRIGger:SOURce? answers "HOLD" for
    // it.
    if (Keyword(P, "INTernal"))
        FInstrument.SetTriggerSource(TScpiTriggerSource::Internal);
    else if (Keyword(P, "BUS"))
        FInstrument.SetTriggerSource(TScpiTriggerSource::Bus);
    else if (Keyword(P, "HOLD") || Keyword(P, "EXTernal"))
        FInstrument.SetTriggerSource(TScpiTriggerSource::Hold);
    else
        return ScpiError::IllegalParameter;
    return 0;
}

int TScpiSession::TriggerSourceQuery(const TScpiUnit&, std::string& Answer)
{
    switch (FInstrument.TriggerSource()) {
    case TScpiTriggerSource::Internal:
        Answer = "INT";
        break;
    case TScpiTriggerSource::Bus:
        Answer = "BUS";
        break;
    case TScpiTriggerSource::Hold:
        Answer = "HOLD";
        break;
    }
    return 0;
}

int TScpiSession::ContinuousSet(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    bool On = false;
    // Takes a bare 0 or 1, or ON or OFF. Any other number, such as 2 or a 1 with a suffix, is out
    // of range; any other word is an illegal parameter.
    if (IsNumber(P) && P.Suffix.empty() && (P.Value == 0 || P.Value == 1))
        On = P.Value == 1;
    else if (Keyword(P, "ON") || Keyword(P, "OFF"))
        On = Keyword(P, "ON");
    else
        return IsNumber(P) ? ScpiError::DataOutOfRange : ScpiError::IllegalParameter;
    FInstrument.SetContinuous(On);
    return 0;
}

int TScpiSession::ContinuousQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = FInstrument.Continuous() ? '1' : '0';
    return 0;
}

int TScpiSession::ApertureSet(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (P.Kind != TScpiParam::TKind::Text)
        return ScpiError::DataType;
    TScpiSpeed Speed = TScpiSpeed::Medium;
    if (Keyword(P, "SHORt"))
        Speed = TScpiSpeed::Short;
    else if (Keyword(P, "MEDium"))
        Speed = TScpiSpeed::Medium;
    else if (Keyword(P, "LONG"))
        Speed = TScpiSpeed::Long;
    else
        return ScpiError::IllegalParameter;
    // The count is optional: "LONG" alone changes the speed and keeps the present averaging.
    int Count = FInstrument.AverageCount();
    if (U.Params.size() == 2) {
        const TScpiParam& C = U.Params[1];
        if (!IsNumber(C))
            return ScpiError::DataType;
        if (!C.Suffix.empty())
            return ScpiError::InvalidSuffix;
        // Rounded first, so 0.5 counts as 1 and 0.4 is refused. Nothing reaches the instrument
        // until both parameters have passed.
        const double N = std::round(C.Value);
        if (N < 1 || N > FInstrument.MaxAverage())
            return ScpiError::DataOutOfRange;
        Count = static_cast<int>(N);
    }
    return FInstrument.SetAperture(Speed, Count);
}

int TScpiSession::ApertureQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = std::string(SpeedName(FInstrument.Speed())) + "," +
             std::to_string(FInstrument.AverageCount());
    return 0;
}

// ---- list sweep and display page

int TScpiSession::ListModeSet(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (P.Kind != TScpiParam::TKind::Text)
        return ScpiError::DataType;
    if (!Keyword(P, "SEQuence"))
        return ScpiError::IllegalParameter;
    // Choosing the sequence mode also selects the list page, so the next FETCh? answers the list
    // if it has points.
    FListPage = true;
    return 0;
}

int TScpiSession::ListModeQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = "SEQ";
    return 0;
}

int TScpiSession::ListFrequencySet(const TScpiUnit& U, std::string&)
{
    const std::vector<double> Measuring = FInstrument.MeasuringFrequencies();
    // Until the instrument knows its measuring frequencies, the fixed MaxListPoints is the limit.
    const std::size_t Most = Measuring.empty() ? MaxListPoints : Measuring.size();
    if (U.Params.size() > Most)
        return ScpiError::ParameterNotAllowed;
    std::vector<double> List;
    for (const TScpiParam& P : U.Params) {
        double Hz = 0;
        if (const int Code = ValueIn(P, "HZ", Hz))
            return Code;
        // Stores the measuring frequency nearest to the request. Two requests can land on the same
        // one, and both entries are kept.
        const std::optional<double> F = Nearest(Measuring, Hz);
        if (!F)
            return ScpiError::DataOutOfRange;
        List.push_back(*F);
    }
    // The list is replaced only when all points are good; one bad point leaves the old list in
    // force.
    FList = std::move(List);
    return 0;
}

void TScpiSession::SnapList()
{
    const std::vector<double> Measuring = FInstrument.MeasuringFrequencies();
    if (Measuring.empty())
        return;
    // Uses the same ratio distance as Nearest but no range limit, so a point entered early always
    // ends on some measuring frequency, however far. Points are above zero because Nearest refused
    // the others, which the logarithm needs. A point already matched does not move.
    for (double& Point : FList) {
        double Best = Measuring.front();
        for (double F : Measuring)
            if (std::fabs(std::log(F / Point)) < std::fabs(std::log(Best / Point)))
                Best = F;
        Point = Best;
    }
}

int TScpiSession::ListFrequencyQuery(const TScpiUnit&, std::string& Answer)
{
    // Matching first makes the answer show the frequencies Fetch will use. This query can
    // therefore change the stored list.
    SnapList();
    for (double F : FList) {
        if (!Answer.empty())
            Answer += ',';
        Answer += Number(F);
    }
    return 0;
}

int TScpiSession::PageSet(const TScpiUnit& U, std::string&)
{
    const TScpiParam& P = U.Params[0];
    if (P.Kind != TScpiParam::TKind::Text)
        return ScpiError::DataType;
    // The page is session state that decides what Fetch answers; the instrument is not told.
    // Leaving the list page keeps the list.
    if (Keyword(P, "LIST"))
        FListPage = true;
    else if (Keyword(P, "MEASurement"))
        FListPage = false;
    else
        return ScpiError::IllegalParameter;
    return 0;
}

int TScpiSession::PageQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = FListPage ? "LIST" : "MEAS";
    return 0;
}

// ---- signal level

int TScpiSession::VoltageSet(const TScpiUnit& U, std::string&)
{
    double V = 0;
    if (const int Code = ValueIn(U.Params[0], "V", V))
        return Code;
    // The value is checked but not stored, so VOLTage? goes on answering the instrument's own
    // level.
    if (!(V > 0) || V > FInstrument.MaxVoltageLevel())
        return ScpiError::DataOutOfRange;
    return 0; // the automatic level control keeps the level
}

int TScpiSession::VoltageQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = Number(FInstrument.VoltageLevel());
    return 0;
}

int TScpiSession::CurrentSet(const TScpiUnit& U, std::string&)
{
    double A = 0;
    if (const int Code = ValueIn(U.Params[0], "A", A))
        return Code;
    // Compared in amperes: "2mA" arrives here as 0.002. As with the voltage, an accepted value
    // changes nothing.
    if (!(A > 0) || A > FInstrument.MaxCurrentLevel())
        return ScpiError::DataOutOfRange;
    return 0;
}

int TScpiSession::CurrentQuery(const TScpiUnit&, std::string& Answer)
{
    Answer = Number(FInstrument.CurrentLevel());
    return 0;
}

// ---- correction

int TScpiSession::CorrectionShort(const TScpiUnit&, std::string&)
{
    // The 0 fills the place of the load resistance. The line does not wait here, so a client that
    // needs the instrument idle before its next command sends *WAI or *OPC?.
    return FInstrument.StartCorrection(TScpiCorrection::Short, 0);
}

int TScpiSession::CorrectionOpen(const TScpiUnit&, std::string&)
{
    return FInstrument.StartCorrection(TScpiCorrection::Open, 0);
}

int TScpiSession::CorrectionLoad(const TScpiUnit& U, std::string&)
{
    double Ohms = 0;
    if (const int Code = ValueIn(U.Params[0], "OHM", Ohms))
        return Code;
    // Checked in ohms after the suffix is applied: "2kOhm" is 2000 and "1MOhm" is 1000000, since M
    // before OHM means mega.
    if (!(Ohms > 0) || Ohms > 1e9)
        return ScpiError::DataOutOfRange;
    return FInstrument.StartCorrection(TScpiCorrection::Load, Ohms);
}

int TScpiSession::ShortState(const TScpiUnit&, std::string& Answer)
{
    // Asked of the instrument each time; the session keeps no copy of the correction state that
    // could go stale.
    Answer = FInstrument.CorrectionInForce(TScpiCorrection::Short) ? '1' : '0';
    return 0;
}

int TScpiSession::OpenState(const TScpiUnit&, std::string& Answer)
{
    Answer = FInstrument.CorrectionInForce(TScpiCorrection::Open) ? '1' : '0';
    return 0;
}

int TScpiSession::LoadState(const TScpiUnit&, std::string& Answer)
{
    Answer = FInstrument.CorrectionInForce(TScpiCorrection::Load) ? '1' : '0';
    return 0;
}
