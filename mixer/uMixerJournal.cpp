/*
 * Holds the values that changed mixer controls had before, mirrors them to a text file of this
 * process, and writes values found in files of ended runs back to the mixers. Record and Forget
 * edit FEntries, and Save turns the list into the file through Format whenever an entry was added
 * or dropped. Recover goes the other way: it picks files by name, takes their lock, reads them
 * with Parse and sets each control. SetFolder has to come first, since Record, Save and Recover do
 * nothing while the folder is empty.
 */
#include "uMixerJournal.h"

#include "uEscape.h"

#include "uSafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

namespace {

const char Header[] = "vornik mixer journal 1";
// Path builds the file name from these two and Recover searches with them, so both sides change
// together.
const char Prefix[] = "vornik-mixer.";
const char Suffix[] = ".journal";

// Accepts 1 to 10 decimal digits with no sign or space. Ten digits cannot overflow N, so the range
// check can wait until after the loop: "4294967295" passes, "4294967296" does not. V is set only
// on success.
bool ParseNumber(const std::string& Text, DWORD& V)
{
    if (Text.empty() || Text.size() > 10)
        return false;
    unsigned long long N = 0;
    for (const char C : Text) {
        if (C < '0' || C > '9')
            return false;
        N = N * 10 + static_cast<unsigned>(C - '0');
    }
    if (N > 0xFFFFFFFFull)
        return false;
    V = static_cast<DWORD>(N);
    return true;
}

// Keeps empty fields, so positions stay fixed: "a", tab, tab, "b" gives three fields, the middle
// one empty. An empty line gives one empty field.
std::vector<std::string> Split(const std::string& Line)
{
    std::vector<std::string> Fields;
    std::size_t Start = 0;
    for (;;) {
        const std::size_t Tab = Line.find('\t', Start);
        Fields.push_back(
            Line.substr(Start, Tab == std::string::npos ? std::string::npos : Tab - Start));
        if (Tab == std::string::npos)
            return Fields;
        Start = Tab + 1;
    }
}

} // namespace

TMixerJournal& TMixerJournal::Instance()
{
    static TMixerJournal Journal;
    return Journal;
}

// The lock held belongs to the file in the former folder, so it is let go when the folder changes.
// FEntries stays as it is, and the next Save writes under the new folder.
void TMixerJournal::SetFolder(const std::string& Folder)
{
    if (Folder != FFolder)
        Unlock();
    FFolder = Folder;
}

std::string TMixerJournal::Path() const
{
    if (FFolder.empty())
        return {};
    return FFolder + "/" + Prefix + std::to_string(getpid()) + Suffix;
}

std::string TMixerJournal::Format(const std::vector<TEntry>& Entries)
{
    std::ostringstream Out;
    Out << Header << '\n';
    for (const TEntry& E : Entries) {
        // A raw tab or line break in a name would shift the fields that Split finds, hence the
        // escaping of both names. The value is written as two upper-case hex digits per byte, high
        // half first: bytes 15 and 160 become "0FA0".
        Out << EscapePercent(E.Mixer) << '\t' << E.ControlId << '\t' << E.ControlType << '\t'
            << E.Channels << '\t' << E.Items << '\t';
        static const char Digits[] = "0123456789ABCDEF";
        for (const BYTE B : E.Value)
            Out << Digits[B >> 4] << Digits[B & 15];
        Out << '\t' << EscapePercent(E.Name) << '\n';
    }
    return Out.str();
}

bool TMixerJournal::Parse(const std::string& Text, std::vector<TEntry>& Entries, int& BadLine)
{
    Entries.clear();
    std::istringstream In(Text);
    std::string Line;
    int Number = 0;
    BadLine = 0;
    while (std::getline(In, Line)) {
        ++Number;
        if (Number == 1) {
            if (Line != Header) {
                BadLine = 1;
                return false;
            }
            continue;
        }
        if (Line.empty())
            continue;
        const std::vector<std::string> F = Split(Line);
        TEntry E;
        // The field count is tested first because the chain stops at the first failure; only then
        // are F[0] to F[6] known to exist.
        bool Ok = F.size() == 7 && UnescapePercent(F[0], E.Mixer) &&
                  ParseNumber(F[1], E.ControlId) && ParseNumber(F[2], E.ControlType) &&
                  ParseNumber(F[3], E.Channels) && ParseNumber(F[4], E.Items) &&
                  UnescapePercent(F[6], E.Name);
        // A value is Channels x max(Items, 1) elements of 4 bytes.
        const unsigned long long Elements =
            static_cast<unsigned long long>(E.Channels) * std::max<DWORD>(E.Items, 1);
        // Two hex digits per byte make 8 per element: 2 channels with Items 0 are 2 elements, so
        // 16 digits. The product is taken in 64 bits so that two large numbers cannot wrap to a
        // small one and pass the limit.
        Ok = Ok && E.Channels > 0 && Elements <= 4096 && F[5].size() == Elements * 8;
        for (std::size_t i = 0; Ok && i + 1 < F[5].size(); i += 2) {
            int Hi = 0, Lo = 0;
            Ok = HexDigitValue(F[5][i], Hi) && HexDigitValue(F[5][i + 1], Lo);
            E.Value.push_back(static_cast<BYTE>(Hi * 16 + Lo));
        }
        if (!Ok) {
            BadLine = Number;
            return false;
        }
        Entries.push_back(std::move(E));
    }
    if (Number == 0) {
        BadLine = 1;
        return false;
    }
    return true;
}

void TMixerJournal::Unlock()
{
    if (FLockFd >= 0)
        close(FLockFd);
    FLockFd = -1;
}

bool TMixerJournal::Save(bool Grown, std::string& Error)
{
    const std::string File = Path();
    if (File.empty())
        return true;
    if (FEntries.empty()) {
        // A file that is already gone counts as removed. The lock is let go only after the unlink,
        // so no other process can take the journal while it still has its name.
        const bool Ok = unlink(File.c_str()) == 0 || errno == ENOENT;
        if (!Ok)
            Error = File + ": " + std::strerror(errno);
        Unlock();
        return Ok;
    }
    std::vector<TEntry> Entries;
    Entries.reserve(FEntries.size());
    for (const TOwned& O : FEntries)
        Entries.push_back(O.Entry);
    // A rename that only drops entries may be lost in a power cut: the older
    // journal then gives back values the controls have already. Each new
    // file is locked before it takes the name, and the lock is held until the
    // next one has it: a journal whose lock can be taken belongs to no
    // running program.
    int NewLock = -1;
    vornik::platform::TWriteOptions Options;
    Options.Sync = true;
    Options.SyncName = Grown;
    Options.NewFileMode = 0600;
    Options.LockedFd = &NewLock;
    const bool Ok = vornik::platform::WriteFileAtomically(File, Format(Entries), Error, Options);
    // The switch depends on whether a new descriptor arrived, not on Ok: a failed write that
    // yields none keeps the old lock. The old descriptor is closed before FLockFd is overwritten,
    // or it would leak.
    if (NewLock >= 0) {
        Unlock();
        FLockFd = NewLock;
    }
    return Ok;
}

bool TMixerJournal::Record(const void* Owner, const TEntry& Entry, std::string& Error)
{
    return Record(Owner, std::vector<TEntry>{Entry}, Error);
}

bool TMixerJournal::Record(const void* Owner, const std::vector<TEntry>& Entries,
                           std::string& Error)
{
    if (FFolder.empty())
        return true;
    bool Grown = false;
    for (const TEntry& Entry : Entries) {
        bool Known = false;
        for (TOwned& O : FEntries) {
            if (O.Entry.Mixer == Entry.Mixer && O.Entry.ControlId == Entry.ControlId) {
                // A known control keeps its first value and only gains an owner, once. If one
                // component records 10 and another then 50 for the same control, the entry still
                // holds 10 and has two owners.
                if (std::find(O.Owners.begin(), O.Owners.end(), Owner) == O.Owners.end())
                    O.Owners.push_back(Owner);
                Known = true;
                break;
            }
        }
        if (!Known) {
            FEntries.push_back(TOwned{Entry, {Owner}});
            Grown = true;
        }
    }
    // Owners are not part of the file, so adding one needs no rewrite. Entries stay in FEntries
    // even when Save fails, and the next rewrite includes them.
    return !Grown || Save(true, Error);
}

void TMixerJournal::Forget(const void* Owner, const std::string& Mixer, DWORD ControlId)
{
    Forget(Owner, Mixer, std::vector<DWORD>{ControlId});
}

void TMixerJournal::Forget(const void* Owner, const std::string& Mixer,
                           const std::vector<DWORD>& ControlIds)
{
    bool Shrunk = false;
    for (const DWORD Id : ControlIds) {
        for (auto It = FEntries.begin(); It != FEntries.end(); ++It) {
            if (It->Entry.Mixer != Mixer || It->Entry.ControlId != Id)
                continue;
            auto& Owners = It->Owners;
            Owners.erase(std::remove(Owners.begin(), Owners.end(), Owner), Owners.end());
            // The entry lasts until its last owner lets go; an unknown control or owner changes
            // nothing. Record keeps one entry per mixer and control, so the search can end here,
            // and it must, because erase has invalidated It.
            if (Owners.empty()) {
                FEntries.erase(It);
                Shrunk = true;
            }
            break;
        }
    }
    if (Shrunk) {
        std::string Error;
        Save(false, Error); // a journal left behind only gives back the user's value again
    }
}

int TMixerJournal::Recover(const TLogEvent& Log)
{
    if (FFolder.empty())
        return 0;
    std::vector<std::string> Files;
    if (DIR* D = opendir(FFolder.c_str())) {
        while (const dirent* E = readdir(D)) {
            const std::string Name = E->d_name;
            const std::size_t P = std::strlen(Prefix), S = std::strlen(Suffix);
            // At least one character has to stand between prefix and suffix.
            // "vornik-mixer.4711.journal" has 25 characters, 13 and 8 of them fixed, which leaves
            // "4711". A name ending in ".bad" fails the suffix test, so a file set aside is not
            // picked up again.
            if (Name.size() <= P + S || Name.compare(0, P, Prefix) != 0 ||
                Name.compare(Name.size() - S, S, Suffix) != 0)
                continue;
            const std::string Id = Name.substr(P, Name.size() - P - S);
            DWORD Pid = 0;
            if (!ParseNumber(Id, Pid) || static_cast<long>(Pid) == static_cast<long>(getpid()))
                continue;
            Files.push_back(FFolder + "/" + Name);
        }
        closedir(D);
    }
    std::sort(Files.begin(), Files.end());

    // The mixers present now, by name.
    std::vector<std::string> Mixers;
    // The position in Mixers serves as the device number for mixerOpen below. A device whose query
    // fails therefore still takes a place, with an empty name.
    for (UINT i = 0; i < mixerGetNumDevs(); ++i) {
        MIXERCAPSA Caps{};
        Mixers.push_back(mixerGetDevCapsA(i, &Caps, sizeof Caps) == MMSYSERR_NOERROR
                             ? std::string(Caps.szPname, strnlen(Caps.szPname, MAXPNAMELEN))
                             : std::string());
    }

    int GivenBack = 0;
    for (const std::string& File : Files) {
        // The lock tells: a running program holds its journal's lock, whatever
        // process now has the id in the name.
        std::string Text, Error;
        int Lock = -1;
        const auto Read = vornik::platform::ReadLockedFile(File, Text, Error, Lock);
        // The file can vanish between the listing and this call, for example when another starting
        // program has dealt with it.
        if (Read == vornik::platform::TReadResult::Busy ||
            Read == vornik::platform::TReadResult::Missing)
            continue;
        if (Read == vornik::platform::TReadResult::Refused) {
            WriteLog(Log, "Error: the mixer journal " + Error + "; it is left alone.", false);
            continue;
        }
        std::vector<TEntry> Entries;
        int BadLine = 0;
        if (!Parse(Text, Entries, BadLine)) {
            // Unreadable: kept aside for the user, never read again.
            WriteLog(Log,
                     "Error: the mixer journal " + File + " cannot be read (line " +
                         std::to_string(BadLine) + "); it is kept as " + File + ".bad",
                     false);
            std::rename(File.c_str(), (File + ".bad").c_str());
            close(Lock);
            continue;
        }
        std::vector<TEntry> Left;
        // Controls were recorded in the order of their first change; the
        // earliest value is the user's, so they are given back last first.
        for (auto It = Entries.rbegin(); It != Entries.rend(); ++It) {
            const TEntry& E = *It;
            const auto Found = std::find(Mixers.begin(), Mixers.end(), E.Mixer);
            // An empty name would match the place of a device that could not be queried, so it is
            // treated as absent. Inserting at the front undoes the backward walk and keeps the
            // file's order for the next start.
            if (E.Mixer.empty() || Found == Mixers.end()) {
                Left.insert(Left.begin(), E);
                continue;
            }
            HMIXER H = nullptr;
            MMRESULT R = mixerOpen(&H, static_cast<UINT>(Found - Mixers.begin()), 0, 0, 0);
            if (R == MMSYSERR_NOERROR) {
                // paDetails takes a pointer to writable memory, so a copy is passed. Parse has
                // checked that its size is Channels times max(Items, 1) times the 4 bytes in
                // cbDetails, so the block is as large as these details announce.
                std::vector<BYTE> Value = E.Value;
                MIXERCONTROLDETAILS D{};
                D.cbStruct = sizeof D;
                D.dwControlID = E.ControlId;
                D.cChannels = E.Channels;
                D.cMultipleItems = E.Items;
                D.cbDetails = 4;
                D.paDetails = Value.data();
                R = mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(H), &D,
                                           MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
                mixerClose(H);
            }
            // A control that cannot be set on a present mixer is reported but not added to Left,
            // so it is not kept for a later start.
            if (R == MMSYSERR_NOERROR) {
                ++GivenBack;
            } else {
                char Reason[MAXERRORLENGTH] = {};
                waveOutGetErrorTextA(R, Reason, sizeof Reason);
                WriteLog(Log,
                         "Error: the mixer setting \"" + E.Name + "\" of \"" + E.Mixer +
                             "\" could not be given back: " +
                             std::string(Reason, strnlen(Reason, sizeof Reason)),
                         false);
            }
        }
        if (Left.empty()) {
            unlink(File.c_str());
        } else {
            vornik::platform::TWriteOptions Options;
            Options.Sync = true;
            Options.NewFileMode = 0600;
            if (!vornik::platform::WriteFileAtomically(File, Format(Left), Error, Options))
                WriteLog(Log, "Error: the mixer journal cannot be written: " + Error, false);
        }
        // Held until the file is removed or rewritten, so that no other starting program works
        // through the same entries meanwhile.
        close(Lock);
    }
    if (GivenBack > 0)
        WriteLog(Log, "Mixer settings of the last run given back (it did not end cleanly).", true);
    return GivenBack;
}
