/*
 * Takes hold of sound mixer controls, keeps them at the program's values and gives the user's
 * settings back afterwards. AddControl reads the user's value of a control, CaptureControl tests
 * whether another program is holding it and, if not, holds it, SetValue changes it, and
 * LeaveControl writes the user's value back. Writes other than a give-back go through the journal
 * first, so the user's value is on record before it is replaced. Change messages from the mixer
 * arrive through FTarget and lead to a put-back when a held control has drifted. Methods leave
 * their result text in FErrorText, where empty means success.
 */
#include "uMixerControls.h"

#include "uMixerJournal.h"

#include "uMessageTarget.h"
#include "uMixerTexts.h"
#include "uSoundServices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

// The mixer detail functions take an HMIXEROBJ; the MIXER_OBJECTF_HMIXER flag passed beside it
// says that the value is an open mixer handle.
HMIXEROBJ AsObject(HMIXER Handle)
{
    return reinterpret_cast<HMIXEROBJ>(Handle);
}

// Element Element (4 bytes) of Block; throws std::out_of_range past its end.
DWORD GetElement(const TCtrlDataArray& Block, std::size_t Element)
{
    // Block counts bytes, elements are 4 bytes wide: a block of 8 bytes has elements 0 and 1, and
    // element 2 throws.
    if (Element >= Block.size() / 4)
        throw std::out_of_range("mixer value element out of range");
    DWORD v;
    std::memcpy(&v, Block.data() + Element * 4, 4);
    return v;
}

void SetElement(TCtrlDataArray& Block, std::size_t Element, DWORD Value)
{
    if (Element >= Block.size() / 4)
        throw std::out_of_range("mixer value element out of range");
    std::memcpy(Block.data() + Element * 4, &Value, 4);
}

} // namespace

TMixerControls::TMixerControls(QObject* AOwner) : QObject(AOwner), FTarget(new TMessageTarget(this))
{
    // The handler captures this, which is why the destructor takes it off the target again.
    FTarget->SetHandler([this](UINT Msg, WPARAM wParam, LPARAM lParam) {
        if (Msg == MM_MIXM_CONTROL_CHANGE)
            ControlChanged(wParam, lParam);
    });
    FControls.clear();
    TMixerControls::Clear();
}

TMixerControls::~TMixerControls()
{
    // Runs while the handle and the control list still exist, since giving the values back needs
    // both.
    TMixerControls::Clear();
    FTarget->SetHandler(nullptr);
}

HWND TMixerControls::Handle() const
{
    return FTarget->Handle();
}

namespace {
std::atomic<int> GiveBackFailureCount{0};
} // namespace

// Counts over all objects of the process, one for each control that Clear could not give back.
int TMixerControls::GiveBackFailures()
{
    return GiveBackFailureCount.load();
}

// The order matters: LeaveControl needs the open mixer, and Forget needs FMixerName, so the handle
// is closed and the name emptied after them. Controls are left last to first, so a control
// registered later is restored before the ones it was added after. FErrorText ends empty even
// after failures, which are told through the log and the counter.
void TMixerControls::Clear()
{
    // Each control whose user value cannot be written back gets its line:
    // the user must know which settings the program left changed. What was
    // given back leaves the journal at the end, in one rewrite: a crash in
    // between gives those values back once more, which changes nothing.
    FForgetLater = true;
    for (int i = static_cast<int>(FControls.size()) - 1; i >= 0; --i) {
        if (LeaveControl(i))
            continue;
        ++GiveBackFailureCount;
        const std::string Name = FControls[static_cast<std::size_t>(i)].Name;
        WriteLog(OnLog,
                 "Error: " + FPrefix + ClassName() + ".Clear: the control \"" + Name +
                     "\" could not be given back: " + FErrorText,
                 false);
    }
    FForgetLater = false;
    if (!FForgotten.empty())
        TMixerJournal::Instance().Forget(this, FMixerName, FForgotten);
    FForgotten.clear();
    FErrorText.clear();
    FControls.clear();
    mixerClose(FMixerHandle);
    FMixerHandle = nullptr;
    FMixerId = static_cast<UINT>(-1);
    FMixerName.clear();
}

bool TMixerControls::CheckIndex(int Index)
{
    if (Index >= 0 && static_cast<std::size_t>(Index) < FControls.size())
        return true;
    FErrorText = "Control index is out of range.";
    return false;
}

MMRESULT TMixerControls::ReadBlock(TControlEntry& Entry, TCtrlDataArray& Block)
{
    // Details is kept for the life of the entry, but the block differs from call to call, so the
    // pointer is set anew before each use.
    Entry.Details.paDetails = Block.data();
    return mixerGetControlDetails(AsObject(FMixerHandle), &Entry.Details,
                                  MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
}

// Records the user's values (Saved) of those entries that have no record yet, in a single Record
// call. An entry already journaled is skipped, so repeated writes to one control do not touch the
// journal again.
void TMixerControls::Journal(const std::vector<TControlEntry*>& Entries)
{
    // The name is fetched at the first need and kept until Clear; the journal files its records
    // under it.
    if (FMixerName.empty()) {
        MIXERCAPSA Caps{};
        if (mixerGetDevCapsA(FMixerId, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
            FMixerName.assign(Caps.szPname, strnlen(Caps.szPname, sizeof Caps.szPname));
    }
    std::vector<TMixerJournal::TEntry> Records;
    for (TControlEntry* Entry : Entries) {
        if (Entry->Journaled)
            continue;
        TMixerJournal::TEntry J;
        J.Mixer = FMixerName;
        J.ControlId = Entry->Details.dwControlID;
        J.ControlType = Entry->ControlType;
        J.Channels = Entry->Details.cChannels;
        J.Items = Entry->Details.cMultipleItems;
        J.Value = Entry->Saved;
        J.Name = Entry->Name;
        Records.push_back(std::move(J));
        Entry->Journaled = true;
        // Recorded but not yet changed: WriteBlock sets this at the first write, and
        // ForgetUnwritten uses it to find records that turned out not to be needed.
        Entry->Written = false;
        // Given back earlier in this step and taken again: it stays.
        FForgotten.erase(
            std::remove(FForgotten.begin(), FForgotten.end(), Entry->Details.dwControlID),
            FForgotten.end());
    }
    if (Records.empty())
        return;
    std::string Error;
    if (!TMixerJournal::Instance().Record(this, Records, Error)) {
        // Said once: the change is made all the same.
        static bool Said = false;
        if (!Said)
            WriteLog(OnLog, "Error: the mixer journal cannot be written: " + Error, false);
        Said = true;
    }
}

// Gives back and removes the controls from index Count on, last first; the earlier ones keep their
// indices. With 5 controls and Count = 3, controls 4 and 3 are left and 0 to 2 remain.
void TMixerControls::DropControlsFrom(std::size_t Count)
{
    for (std::size_t i = FControls.size(); i > Count; --i)
        LeaveControl(static_cast<int>(i - 1));
    if (FControls.size() > Count)
        FControls.resize(Count);
}

// Records several controls in one go before they are written, so that the later WriteBlock calls
// find them journaled. Indices out of range are skipped. The collected pointers point into
// FControls and are good only as long as the vector is not resized.
void TMixerControls::JournalControls(const std::vector<int>& Indices)
{
    std::vector<TControlEntry*> Entries;
    for (const int Index : Indices)
        if (Index >= 0 && static_cast<std::size_t>(Index) < FControls.size())
            Entries.push_back(&FControls[static_cast<std::size_t>(Index)]);
    Journal(Entries);
}

// Drops the records of controls that were journaled ahead but not written, since these still have
// the user's value. The ids put off by Unjournal go out in the same Forget call.
void TMixerControls::ForgetUnwritten()
{
    std::vector<DWORD> Ids;
    Ids.swap(FForgotten);
    for (TControlEntry& e : FControls) {
        if (e.Journaled && !e.Written) {
            e.Journaled = false;
            Ids.push_back(e.Details.dwControlID);
        }
    }
    if (!Ids.empty())
        TMixerJournal::Instance().Forget(this, FMixerName, Ids);
}

// Ends the record of one entry. During Clear or an open step the id is only collected in
// FForgotten, so that many controls cost one rewrite of the journal; otherwise it is forgotten at
// once.
void TMixerControls::Unjournal(TControlEntry& Entry)
{
    if (!Entry.Journaled)
        return;
    Entry.Journaled = false;
    if (FForgetLater || FStepDepth > 0)
        FForgotten.push_back(Entry.Details.dwControlID);
    else
        TMixerJournal::Instance().Forget(this, FMixerName, Entry.Details.dwControlID);
}

MMRESULT TMixerControls::WriteBlock(TControlEntry& Entry, TCtrlDataArray& Block)
{
    // The blocks are told apart by address: writing Saved is the give-back and needs no record.
    // With any other block, test patterns included, the journal must come before the write, or a
    // crash in between would lose the user's value.
    if (&Block != &Entry.Saved) {
        Journal({&Entry});
        Entry.Written = true;
    }
    Entry.Details.paDetails = Block.data();
    return mixerSetControlDetails(AsObject(FMixerHandle), &Entry.Details,
                                  MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
}

void TMixerControls::RaiseChange()
{
    if (OnChange)
        OnChange(this);
}

// Appends an entry and answers its index, or -1 with FErrorText set. The placeholder text set
// first is what remains if an exception ends the set-up; success empties it.
int TMixerControls::AddControl(const MIXERCONTROLA& Control, int ChannelCount)
{
    FErrorText = "Execution error.";
    const std::size_t before = FControls.size();
    int result = -1;
    try {
        if (before >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw std::overflow_error("too many mixer controls");
        result = static_cast<int>(before);
        FControls.emplace_back();
        TControlEntry& e = FControls.back();
        e.ControlType = Control.dwControlType;
        e.Name.assign(Control.szName, strnlen(Control.szName, sizeof Control.szName));
        // A uniform control has one value for all channels, so it is kept as a single channel
        // whatever ChannelCount says.
        e.Channels = (Control.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : ChannelCount;
        if (Control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) {
            if (Control.cMultipleItems >
                static_cast<DWORD>(std::numeric_limits<std::int32_t>::max()))
                throw std::overflow_error("mixer control item count out of range");
            e.Details.cMultipleItems = Control.cMultipleItems;
            e.Items = static_cast<std::int32_t>(Control.cMultipleItems);
        } else {
            // The mixer interface wants 0 items for a control without multiple items, while the
            // size and element arithmetic here needs 1.
            e.Details.cMultipleItems = 0;
            e.Items = 1;
        }
        e.Details.cbStruct = sizeof(MIXERCONTROLDETAILS);
        e.Details.cbDetails = 4;
        e.Details.dwControlID = Control.dwControlID;
        if (e.Channels < 0)
            throw std::range_error("negative mixer channel count");
        e.Details.cChannels = static_cast<DWORD>(e.Channels);

        // One 4-byte element per item and channel: a stereo volume takes 1 * 4 * 2 = 8 bytes, a
        // uniform selector of 3 items 3 * 4 * 1 = 12. With 0 channels the block is empty, and
        // SetElement below throws for the types that have test patterns.
        const long long size = static_cast<long long>(e.Items) * 4 * e.Channels;
        if (size > std::numeric_limits<std::int32_t>::max())
            throw std::overflow_error("mixer value block too large");
        const auto n = static_cast<std::size_t>(size);
        // All blocks get the same size, so whole blocks can be compared with == and swapped in for
        // one another in the calls.
        e.Saved.assign(n, 0);
        e.Value.assign(n, 0);
        e.Readback.assign(n, 0);
        e.Check[0].assign(n, 0);
        e.Check[1].assign(n, 0);

        // Prepares two different patterns for CapturedTest. Mute gets 0 and 1 in its first
        // element, volume 0 and 0xFFFF; a selector of 3 items gets 1,0,0 and 0,1,0. Other types
        // keep two patterns of zeros.
        switch (e.ControlType) {
        case MIXERCONTROL_CONTROLTYPE_MUTE:
            SetElement(e.Check[1], 0, 1);
            break;
        case MIXERCONTROL_CONTROLTYPE_VOLUME:
            SetElement(e.Check[1], 0, 0xFFFF);
            break;
        case MIXERCONTROL_CONTROLTYPE_MUX:
        case MIXERCONTROL_CONTROLTYPE_MIXER:
            // A selector needs two elements; fewer fail here.
            SetElement(e.Check[0], 0, 1);
            SetElement(e.Check[1], 1, 1);
            break;
        default:
            break;
        }

        // Saved is the user's value from here on; it is what the journal records and LeaveControl
        // writes back.
        const MMRESULT r = ReadBlock(e, e.Saved);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText =
                "mixerGetControlDetails: " + FErrorText + ": " + MixerControlToStr(Control);
        } else {
            e.Value = e.Saved;
            e.Held = false;
            FErrorText.clear();
        }
    } catch (const std::exception&) {
        // The placeholder text stays and reaches the caller's error line.
    }
    if (!FErrorText.empty()) {
        // Takes the half-built entry off again, so the indices given out earlier stay valid and
        // the next control gets this one's index.
        if (FControls.size() > before)
            FControls.resize(before);
        result = -1;
        FErrorText = "AddControl: " + FErrorText;
    }
    return result;
}

// Answers true when the control is held by this object already or by another program. It writes
// each test pattern, waits, and reads it back; a difference means that someone changed it in
// between. Two patterns are needed because one may equal the value the other program insists on: a
// mute held at 0 passes the first pattern and shows itself at the second.
bool TMixerControls::CapturedTest(int Index)
{
    if (!CheckIndex(Index))
        return false;
    if (FControls[Index].Held)
        return true;
    {
        TControlEntry& e = FControls[Index];
        // Value keeps the setting from before the test, which CaptureControl writes back over the
        // last pattern.
        const MMRESULT r = ReadBlock(e, e.Value);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetControlDetails(Current): " + FErrorText;
            return false;
        }
    }
    for (int n = 0; n < 2; ++n) {
        {
            TControlEntry& e = FControls[Index];
            const MMRESULT r = WriteBlock(e, e.Check[n]);
            if (r != MMSYSERR_NOERROR) {
                TranslateError(r);
                FErrorText =
                    "mixerSetControlDetails(Check=" + std::to_string(n) + "): " + FErrorText;
                return false;
            }
        }
        // Gives other programs about 20 ms per pattern to react. Messages are processed meanwhile,
        // so handlers of this program can run here; the entry is not Held yet, so ControlChanged
        // does not fight the pattern.
        for (int k = 0; k < 2; ++k) {
            ProcessPendingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Handlers that ran in the wait report their own errors; the test
        // goes on with a clean text. They may also have emptied the set.
        FErrorText.clear();
        if (!CheckIndex(Index))
            return false;
        // The reference is taken anew after the wait, because a handler may have resized FControls
        // and left an older one dangling.
        TControlEntry& e = FControls[Index];
        const MMRESULT r = ReadBlock(e, e.Readback);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerGetControlDetails(Query): " + FErrorText;
            return false;
        }
        if (e.Readback != e.Check[n])
            return true; // another program holds the control
    }
    return false;
}

bool TMixerControls::Captured(int Index)
{
    FErrorText.clear();
    try {
        return CapturedTest(Index);
    } catch (const std::exception&) {
        if (!FErrorText.empty())
            FErrorText = "Captured: " + FErrorText;
        return false;
    }
}

// Answers whether the control is held at the end. False with an empty FErrorText means that
// another program holds it; false with a text means that a call failed or the index is out of
// range.
bool TMixerControls::CaptureControl(int Index)
{
    FErrorText.clear();
    const bool captured = Captured(Index);
    // Checked after the test, not before, since the messages processed in it may have emptied the
    // list.
    const bool valid = Index >= 0 && static_cast<std::size_t>(Index) < FControls.size();
    if (!captured && valid) {
        TControlEntry& e = FControls[Index];
        const MMRESULT r = WriteBlock(e, e.Value);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerSetControlDetails: " + FErrorText;
        } else {
            e.Held = true;
            FErrorText.clear();
        }
    }
    // A control that was held before also makes Captured answer true, so Held is what decides, not
    // captured.
    const bool result = valid && FControls[Index].Held;
    if (!FErrorText.empty())
        FErrorText = "CaptureControl: " + FErrorText;
    return result;
}

bool TMixerControls::LeaveControl(int Index)
{
    FErrorText = "Execution error.";
    if (Index < 0 || static_cast<std::size_t>(Index) >= FControls.size()) {
        FErrorText = "Control index is out of range.";
    } else if (!FControls[Index].Held) {
        // Not held: the program does not give it back, nor does the journal.
        Unjournal(FControls[Index]);
        FErrorText.clear();
    } else {
        TControlEntry& e = FControls[Index];
        // Cleared before the write, so that the change message caused by the give-back is not
        // answered with a put-back.
        e.Held = false;
        e.Contested = false;
        e.PutBacks = 0;
        const MMRESULT r = WriteBlock(e, e.Saved);
        if (r != MMSYSERR_NOERROR) {
            TranslateError(r);
            FErrorText = "mixerSetControlDetails: " + FErrorText;
        } else {
            // Reached only when the write succeeded; after a failure the record stays, and with it
            // the user's value in the journal.
            Unjournal(e);
            FErrorText.clear();
        }
    }
    if (!FErrorText.empty())
        FErrorText = "LeaveControl: " + FErrorText;
    return FErrorText.empty();
}

// Changes one element of a control and writes the whole block. A value equal to the one kept
// counts as success without a write and without OnChange.
bool TMixerControls::SetValue(int Index, int Channel, int Item, DWORD Value)
{
    FErrorText.clear();
    bool written = false;
    if (CheckIndex(Index)) {
        TControlEntry& e = FControls[Index];
        if (Channel < 0 || Channel >= e.Channels)
            FErrorText += " Channel index is out of range.";
        if (Item < 0 || Item >= e.Items)
            FErrorText += " Item index is out of range.";
        if (FErrorText.empty()) {
            // The items of a channel lie side by side, channel after channel: with 3 items, item 2
            // of channel 1 is element 2 + 1 * 3 = 5.
            const auto element =
                static_cast<std::size_t>(Item) +
                static_cast<std::size_t>(Channel) * static_cast<std::size_t>(e.Items);
            FErrorText = "Execution error.";
            try {
                if (GetElement(e.Value, element) == Value) {
                    FErrorText.clear();
                } else {
                    // Only one item of a MUX can be selected, so the old selection is wiped before
                    // the new one is set; a MIXER selector keeps its other items.
                    if (e.ControlType == MIXERCONTROL_CONTROLTYPE_MUX)
                        std::fill(e.Value.begin(), e.Value.end(), BYTE{0});
                    SetElement(e.Value, element, Value);
                    const MMRESULT r = WriteBlock(e, e.Value);
                    if (r != MMSYSERR_NOERROR) {
                        TranslateError(r);
                        FErrorText = "mixerSetControlDetails: " + FErrorText;
                    } else {
                        FErrorText.clear();
                        written = true;
                    }
                }
            } catch (const std::exception&) {
                // The placeholder text stays.
            }
        }
    }
    if (!FErrorText.empty())
        FErrorText = "SetValue: " + FErrorText;
    // Taken before the event, because a handler may call methods that overwrite FErrorText.
    const bool ok = FErrorText.empty();
    if (written)
        RaiseChange();
    return ok;
}

// Answers a change message: wParam is the mixer handle, lParam the control id. A held control
// whose value differs from the one kept is written back.
void TMixerControls::ControlChanged(WPARAM wParam, LPARAM lParam)
{
    if (FMixerHandle == nullptr || wParam != reinterpret_cast<WPARAM>(FMixerHandle))
        return;
    FErrorText.clear();
    bool putBack = false;
    try {
        const auto id = static_cast<DWORD>(lParam);
        for (TControlEntry& e : FControls) {
            if (!e.Held || e.Contested || e.Details.dwControlID != id)
                continue;
            MMRESULT r = ReadBlock(e, e.Readback);
            if (r != MMSYSERR_NOERROR) {
                TranslateError(r);
                FErrorText = "mixerGetControlDetails: " + FErrorText;
                break;
            }
            // The object's own writes raise messages too; they read back as the kept value and end
            // here, otherwise each put-back would cause the next.
            if (e.Value == e.Readback)
                break;
            // Another program that holds the control too would write it back
            // as often as this one does, for ever.
            const auto now = std::chrono::steady_clock::now();
            // Starts a new count at the first put-back or once the window has run out, so
            // occasional changes by the user or a program do not add up.
            if (e.PutBacks == 0 || now - e.PutBackSince > FightWindow) {
                e.PutBackSince = now;
                e.PutBacks = 0;
            }
            // The first FightPutBacks changes within a window are put back; the next one marks the
            // control contested. It stays Held, so LeaveControl still restores the user's value
            // and clears the mark.
            if (++e.PutBacks > FightPutBacks) {
                e.Contested = true;
                FErrorText = "\"" + e.Name +
                             "\" is changed back by another program again and again: it is no "
                             "longer held against it.";
                break;
            }
            FErrorText = "OnChange execution error.";
            r = WriteBlock(e, e.Value);
            if (r != MMSYSERR_NOERROR) {
                TranslateError(r);
                FErrorText = "mixerSetControlDetails: " + FErrorText;
            } else {
                FErrorText.clear();
                putBack = true;
            }
            break;
        }
    } catch (const std::exception&) {
        // The placeholder text is reported below.
    }
    // Raised after the loop, since a handler may change FControls while the loop still walks it.
    if (putBack)
        RaiseChange();
    ReportError("OnChange");
}

// Replaces FErrorText with the name of the code, so callers add their own prefix afterwards.
// MMSYSERR_NOERROR leaves it empty.
void TMixerControls::TranslateError(MMRESULT Code)
{
    FErrorText.clear();
    switch (Code) {
    case MMSYSERR_NOERROR:
        break;
    case MMSYSERR_BADDEVICEID:
        FErrorText = "MMSYSERR_BADDEVICEID";
        break;
    case MMSYSERR_INVALHANDLE:
        FErrorText = "MMSYSERR_INVALHANDLE";
        break;
    case MMSYSERR_NODRIVER:
        FErrorText = "MMSYSERR_NODRIVER";
        break;
    case MMSYSERR_INVALFLAG:
        FErrorText = "MMSYSERR_INVALFLAG";
        break;
    case MMSYSERR_INVALPARAM:
        FErrorText = "MMSYSERR_INVALPARAM";
        break;
    case MIXERR_INVALLINE:
        FErrorText = "MIXERR_INVALLINE";
        break;
    case MIXERR_INVALCONTROL:
        FErrorText = "MIXERR_INVALCONTROL";
        break;
    case MIXERR_INVALVALUE:
        FErrorText = "MIXERR_INVALVALUE";
        break;
    default:
        // A backend's own failure (ALSA's error) keeps its text.
        FErrorText = vornik::platform::BackendResultText(Code);
        if (FErrorText.empty())
            FErrorText = "Mixer unknown error";
        break;
    }
}

// Logs the pending error, if there is one, and answers whether there was. FErrorText keeps the
// full line afterwards, so a second call without clearing would prefix it twice.
bool TMixerControls::ReportError(const std::string& Place)
{
    if (FErrorText.empty())
        return false;
    FErrorText = "Error: " + FPrefix + ClassName() + "." + Place + ": " + FErrorText;
    WriteLog(OnLog, FErrorText, false);
    return true;
}
