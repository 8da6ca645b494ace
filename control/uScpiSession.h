// TScpiSession: one remote client's conversation with the instrument. It
// takes the bytes the client sends, splits them into lines, reads each
// line's commands, runs them against a TScpiInstrument and hands back the
// answers of each line (joined with ';', ended with LF). Errors go to the
// error queue (SYSTem:ERRor?) and set their event bits (*ESR?).
//
// A command the line cannot go on past before the instrument has finished
// (*WAI, *OPC?, and a fetch while a triggered display is still being made)
// makes the session wait: Waiting() is then true, the rest stays queued,
// and Resume() (call it whenever the instrument may have finished) goes on.
// A front end stops reading from the client while the session waits, so
// the queue holds at most what one Receive handed over.
//
// After a command error (a -1xx code) the rest of its line is not run; an
// execution error (-2xx) leaves the rest to run.
//
// Plain C++; one thread (the instrument's).
#pragma once

#include "uScpiErrors.h"
#include "uScpiFunctions.h"
#include "uScpiInstrument.h"
#include "uScpiLines.h"
#include "uScpiParser.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TScpiSession
{
public:
    // A list holds at most one point per measuring frequency; this many
    // while the instrument does not know its frequencies yet.
    static constexpr std::size_t MaxListPoints = 10;

    // Idn: the *IDN? answer ("maker,model,0,version").
    TScpiSession(TScpiInstrument& Instrument, std::string Idn);
    TScpiSession(const TScpiSession&) = delete;
    TScpiSession& operator=(const TScpiSession&) = delete;

    // Every answer line, with its LF.
    std::function<void(const std::string&)> OnAnswer;

    // Bytes from the client.
    void Receive(std::string_view Bytes);
    bool Waiting() const { return FWaiting; }
    void Resume();

    // The session's own settings, for tests and front ends.
    TScpiFunction Function() const { return FFunction; }
    bool ListPage() const { return FListPage; }
    const std::vector<double>& ListFrequencies() const { return FList; }
    const TScpiErrorQueue& Errors() const { return FErrors; }

    // The nearest of Frequencies to Hz on a logarithmic scale; nothing when
    // Hz is not above 0, or outside half the lowest to twice the highest.
    // Hz itself when Frequencies is empty (the instrument does not know its
    // frequencies yet).
    static std::optional<double> Nearest(const std::vector<double>& Frequencies, double Hz);
    // A number as the answers write it: "1.234567E+03" (infinite 9.9E37,
    // not a number 9.91E37).
    static std::string Number(double Value);

private:
    struct TLine
    {
        std::string Text;
        bool Overrun = false;
    };
    struct TCommand;
    using THandler = int (TScpiSession::*)(const TScpiUnit&, std::string&);

    void Run();
    void StartLine(const TLine& Line);
    void FinishLine();
    // Runs the next unit of the line; false when it must wait.
    bool RunUnit(const TScpiUnit& Unit);
    // The command of Unit; WrongForm when the header is known only as a
    // query and Unit is none, or the other way round (-100, not -113).
    const TCommand* Find(const TScpiUnit& Unit, std::vector<std::string>& Path,
                         bool& WrongForm) const;
    void Fail(int Code);
    void CheckOperationComplete();

    // The commands (uScpiSession.cpp's table).
    int Idn(const TScpiUnit&, std::string&);
    int Rst(const TScpiUnit&, std::string&);
    int Cls(const TScpiUnit&, std::string&);
    int Opc(const TScpiUnit&, std::string&);
    int OpcQuery(const TScpiUnit&, std::string&);
    int Wai(const TScpiUnit&, std::string&);
    int Esr(const TScpiUnit&, std::string&);
    int Ese(const TScpiUnit&, std::string&);
    int EseQuery(const TScpiUnit&, std::string&);
    int Stb(const TScpiUnit&, std::string&);
    int Trg(const TScpiUnit&, std::string&);
    int ErrorQuery(const TScpiUnit&, std::string&);
    int Format(const TScpiUnit&, std::string&);
    int FormatQuery(const TScpiUnit&, std::string&);
    int FunctionSet(const TScpiUnit&, std::string&);
    int FunctionQuery(const TScpiUnit&, std::string&);
    int FrequencySet(const TScpiUnit&, std::string&);
    int FrequencyQuery(const TScpiUnit&, std::string&);
    int Fetch(const TScpiUnit&, std::string&);
    int FetchCorrected(const TScpiUnit&, std::string&);
    int TriggerSourceSet(const TScpiUnit&, std::string&);
    int TriggerSourceQuery(const TScpiUnit&, std::string&);
    int ContinuousSet(const TScpiUnit&, std::string&);
    int ContinuousQuery(const TScpiUnit&, std::string&);
    int ApertureSet(const TScpiUnit&, std::string&);
    int ApertureQuery(const TScpiUnit&, std::string&);
    int ListModeSet(const TScpiUnit&, std::string&);
    int ListModeQuery(const TScpiUnit&, std::string&);
    int ListFrequencySet(const TScpiUnit&, std::string&);
    int ListFrequencyQuery(const TScpiUnit&, std::string&);
    // Moves each list point to the measuring frequency nearest it, so that a
    // list set at one tone set names the tones of the set in force now.
    void SnapList();
    int PageSet(const TScpiUnit&, std::string&);
    int PageQuery(const TScpiUnit&, std::string&);
    int VoltageSet(const TScpiUnit&, std::string&);
    int VoltageQuery(const TScpiUnit&, std::string&);
    int CurrentSet(const TScpiUnit&, std::string&);
    int CurrentQuery(const TScpiUnit&, std::string&);
    int CorrectionShort(const TScpiUnit&, std::string&);
    int CorrectionOpen(const TScpiUnit&, std::string&);
    int CorrectionLoad(const TScpiUnit&, std::string&);
    int ShortState(const TScpiUnit&, std::string&);
    int OpenState(const TScpiUnit&, std::string&);
    int LoadState(const TScpiUnit&, std::string&);

    static const std::vector<TCommand>& Table();

    TScpiInstrument& FInstrument;
    std::string FIdn;
    TScpiLineSplitter FSplitter;
    TScpiErrorQueue FErrors;
    std::deque<TLine> FLines;

    // The line being run.
    std::vector<TScpiUnit> FUnits;
    std::size_t FNext = 0;
    int FLineError = 0; // a syntax error after the last unit
    std::vector<std::string> FPath;
    std::vector<std::string> FAnswers;
    bool FInLine = false;
    bool FWaiting = false;
    bool FOpcArmed = false;

    std::uint8_t FEsr = 0;
    std::uint8_t FEse = 0;
    TScpiFunction FFunction = TScpiFunction::CPD;
    bool FListPage = false;
    std::vector<double> FList;
};
