// TMixerControls: a set of controls of one sound-card mixer that this program
// takes hold of on the user's behalf. Each control's value is remembered when
// it is registered; a held control is kept at the value the program wants and
// put back when another program changes it; a released control gets its
// remembered value back.
//
// Threads: everything runs on the GUI thread. Captured() processes pending
// messages (twice 10 ms per test value), so other handlers, including
// ControlChanged of this or another mixer, may run inside it.
//
// Errors: every operation leaves its text in ErrorText() ("" on success) and
// answers through its result; only ControlChanged writes to the log itself.
// TMixer reports the others under its own operation names (ReportError).
#pragma once

#include "mmsystem.h"
#include "uCommon.h"

#include <QObject>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TMessageTarget;

// One value block of a control: Channels x Items elements of 4 bytes; the
// element of channel k and item j lies at byte offset (j + k * Items) * 4.
using TCtrlDataArray = std::vector<BYTE>;

// Notification taking the sender (the mixer component that raised it).
using TNotifyEvent = std::function<void(QObject* Sender)>;

// One registered control.
struct TControlEntry
{
    bool Held = false;      // true while this component holds the control
    bool Contested = false; // held, but no longer put back (another program holds it)
    int PutBacks = 0;       // put back since PutBackSince
    std::chrono::steady_clock::time_point PutBackSince{};
    MIXERCONTROLDETAILS Details{};       // used for every read and write of the control
    std::int32_t Channels = 0;           // 1 for a uniform control
    std::int32_t Items = 0;              // cMultipleItems for a multiple-item control, else 1
    DWORD ControlType = 0;               // MIXERCONTROL_CONTROLTYPE_*
    std::string Name;                    // the control's name, for error lines
    bool Journaled = false;              // its Saved value is in the mixer journal
    bool Written = false;                // a value other than Saved was written to it
    TCtrlDataArray Saved;                // value at registration; written back on release
    TCtrlDataArray Value;                // value this component wants the control to have
    TCtrlDataArray Readback;             // scratch for values read back
    std::array<TCtrlDataArray, 2> Check; // the two test values of the capture test
};

class TMixerControls : public QObject
{
public:
    // Creates the component empty (no mixer, MixerId() == all bits set). The
    // owner (may be null) deletes it with its other children; so may anyone
    // else earlier. Set OnLog afterwards.
    explicit TMixerControls(QObject* AOwner);
    // Puts every held control back (Clear) and closes the mixer.
    ~TMixerControls() override;
    TMixerControls(const TMixerControls&) = delete;
    TMixerControls& operator=(const TMixerControls&) = delete;

    // Raised after SetValue wrote a new value and after a held control that
    // another program changed was put back.
    TNotifyEvent OnChange;
    // Error lines go out with Normal = false, progress lines with Normal = true.
    TLogEvent OnLog;

    // Releases every control (LeaveControl) from the last registered to the
    // first, forgets them all, closes the mixer (also when none is open; the
    // result is not looked at), MixerId := all bits set. Each control whose
    // value cannot be written back writes one error line naming it.
    virtual void Clear();
    // Controls that could not be given back, counted over the whole process
    // (any thread may ask).
    static int GiveBackFailures();

    // True for 0 <= Index < number of registered controls; otherwise
    // ErrorText := "Control index is out of range." and false.
    bool CheckIndex(int Index);
    // Registers Control of the open mixer: reads its current value as Saved.
    // ChannelCount is used unless the control is uniform (then 1). Answers the
    // new index, or -1 with ErrorText "AddControl: ..." (nothing is added).
    int AddControl(const MIXERCONTROLA& Control, int ChannelCount);
    // True when the control is already held, or when a test value written to
    // it does not read back unchanged (another program holds it). A control
    // that passes the test is left holding the second test value.
    bool Captured(int Index);
    // Tests the control and takes hold of it, putting back the value it had
    // before the test. Answers whether it is held afterwards; false with an
    // empty ErrorText means another program holds it.
    bool CaptureControl(int Index);
    // Releases a held control and writes Saved back. A control that is not
    // held is left alone (true).
    bool LeaveControl(int Index);
    // Sets one element of the control's value and writes the whole block. A
    // MUX keeps only the new element set. The same value again writes nothing.
    // The control need not be held. Raises OnChange after a successful write.
    bool SetValue(int Index, int Channel, int Item, DWORD Value);
    // Handler of MM_MIXM_CONTROL_CHANGE (wParam: the mixer handle, lParam:
    // the control ID): puts a held control back when its value changed. A
    // control that has to be put back more than FightPutBacks times within
    // FightWindow is held by another program as well: it is no longer put
    // back (its value at registration is still written back on release), and
    // the one error line "... .OnChange: "<name>" is changed back by another
    // program again and again: it is no longer held against it." says so.
    void ControlChanged(WPARAM wParam, LPARAM lParam);
    static constexpr int FightPutBacks = 100;
    static constexpr std::chrono::milliseconds FightWindow{1000};
    // ErrorText := the text of a mixer result code ("" for 0): the name of a
    // standard code, a backend's own text for a code of its own (ALSA's
    // error), "Mixer unknown error" for any other.
    void TranslateError(MMRESULT Code);
    // When ErrorText is not empty: ErrorText := "Error: " + Prefix + class
    // name + "." + Place + ": " + ErrorText, sent to OnLog (Normal = false),
    // answer true. Otherwise false.
    bool ReportError(const std::string& Place);

    // The class name used in error lines.
    virtual const char* ClassName() const { return "TMixerControls"; }

    const std::vector<TControlEntry>& Controls() const { return FControls; }
    UINT MixerId() const { return FMixerId; }
    HMIXER MixerHandle() const { return FMixerHandle; }
    const std::string& ErrorText() const { return FErrorText; }
    const std::string& Prefix() const { return FPrefix; }
    // The target that receives this component's mixer messages.
    HWND Handle() const;

protected:
    std::vector<TControlEntry> FControls; // in order of registration
    UINT FMixerId = static_cast<UINT>(-1);
    HMIXER FMixerHandle = nullptr;
    std::string FErrorText;
    std::string FPrefix; // "Input: " or "Output: "; empty until set

    // Reads or writes Block of Entry on the open mixer (paDetails set anew).
    // Before the first write of anything but Saved, the entry's Saved value
    // goes into the mixer journal (unless JournalControls put it there).
    MMRESULT ReadBlock(TControlEntry& Entry, TCtrlDataArray& Block);
    MMRESULT WriteBlock(TControlEntry& Entry, TCtrlDataArray& Block);
    void RaiseChange();
    // Unregisters the controls from index Count on, last first, as
    // LeaveControl does (a held one gets its value back).
    void DropControlsFrom(std::size_t Count);
    // Puts the Saved values of the controls a step is about to change into
    // the mixer journal, all with one rewrite of it. Indices out of range
    // (-1: none) are skipped. Call inside a TJournalStep.
    void JournalControls(const std::vector<int>& Indices);
    // One step of work (a set-up, a source switch) for the time it runs.
    // Controls given back during a step leave the journal when the
    // outermost step ends, in one rewrite together with what JournalControls
    // put there for controls that were not written after all (the step
    // stopped early): a restore after a crash never sets a control the
    // program left alone.
    class TJournalStep
    {
    public:
        explicit TJournalStep(TMixerControls& Owner) : FOwner(Owner) { ++FOwner.FStepDepth; }
        ~TJournalStep()
        {
            if (--FOwner.FStepDepth == 0)
                FOwner.ForgetUnwritten();
        }
        TJournalStep(const TJournalStep&) = delete;
        TJournalStep& operator=(const TJournalStep&) = delete;

    private:
        TMixerControls& FOwner;
    };

private:
    bool CapturedTest(int Index);
    void Journal(const std::vector<TControlEntry*>& Entries);
    void Unjournal(TControlEntry& Entry);
    void ForgetUnwritten();
    int FStepDepth = 0;     // TJournalSteps running
    std::string FMixerName; // of FMixerId, for the journal; "" until needed
    // While true (inside Clear) or inside a step, Unjournal collects the
    // control IDs in FForgotten, so that the journal is rewritten once for
    // all of them.
    bool FForgetLater = false;
    std::vector<DWORD> FForgotten;
    TMessageTarget* FTarget; // child of this object
};
