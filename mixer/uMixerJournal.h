// TMixerJournal: the user's mixer settings that the program has to give back,
// kept in a file while they are changed, so that a run that does not end
// cleanly (killed, crashed, a power cut) loses none of them.
//
// Before the first write to a control, its value at registration is recorded;
// once it has been given back (or the program let go of it) it is forgotten.
// The journal of a process is the file "vornik-mixer.<process id>.journal" in
// the folder given to SetFolder (the settings file's folder), rewritten
// atomically (a temporary file, flushed to the disk, then renamed over it,
// the folder flushed too when the rename recorded something new) after every
// change and removed when nothing is left to give back. While it exists the
// process holds a lock on it (flock, taken on each new file before it takes
// the name), so a journal whose lock can be taken belongs to no running
// program, whatever process has the id in its name now (ids are reused, and
// start again from 1 after a power cut). A mixer component records every
// control a step of its work is about to change in one call, so that the
// step costs one rewrite, not one per control. At start, Recover gives back
// what the journals that no running program holds contain, for the mixers
// that still exist, and removes those journals; anything named like a
// journal that is not a regular file of a sane size (a folder, a FIFO, a
// link) is left alone with one error line.
//
// Threads: GUI thread only. Without a folder the journal does nothing.
#pragma once

#include "mmsystem.h"
#include "uCommon.h"

#include <string>
#include <vector>

class TMixerJournal
{
public:
    // The process's journal.
    static TMixerJournal& Instance();

    // Where journals are kept; empty turns the journal off (the default).
    void SetFolder(const std::string& Folder);
    const std::string& Folder() const { return FFolder; }
    // This process's journal file ("" while off).
    std::string Path() const;

    // One control's value to give back.
    struct TEntry
    {
        std::string Mixer; // the mixer's name (szPname)
        DWORD ControlId = 0;
        DWORD ControlType = 0;
        DWORD Channels = 0;
        DWORD Items = 0; // cMultipleItems of its details, 0 for a single item
        std::vector<BYTE> Value;
        std::string Name; // the control's name, for lines
    };

    // Records Entry for Owner (a mixer component) unless that control of
    // that mixer is recorded already (the first value recorded is the
    // user's). False, with the reason in Error, when the file cannot be
    // written (the change is made all the same).
    bool Record(const void* Owner, const TEntry& Entry, std::string& Error);
    // The same for several controls at once: the file is rewritten once,
    // and only when one of them was not recorded yet.
    bool Record(const void* Owner, const std::vector<TEntry>& Entries, std::string& Error);
    // Owner has given the control back or let go of it.
    void Forget(const void* Owner, const std::string& Mixer, DWORD ControlId);
    // The same for several controls of one mixer, with one rewrite.
    void Forget(const void* Owner, const std::string& Mixer, const std::vector<DWORD>& ControlIds);
    // What this process has recorded and not yet forgotten.
    std::size_t Size() const { return FEntries.size(); }

    // Gives back what the journals no running program holds contain.
    // Writes "Mixer settings of the last run given back (it did not end
    // cleanly)." when it gave something back, and one error line per
    // journal line or control that could not be read or written. Entries of
    // mixers that are not present now stay in their journal for a later
    // start. Answers the number of controls given back.
    int Recover(const TLogEvent& Log);

    // The journal text of Entries, and back; Parse answers false at the first
    // line it cannot read, with its number in BadLine.
    static std::string Format(const std::vector<TEntry>& Entries);
    static bool Parse(const std::string& Text, std::vector<TEntry>& Entries, int& BadLine);

private:
    struct TOwned
    {
        TEntry Entry;
        std::vector<const void*> Owners;
    };
    // Grown: entries were added, so the folder is flushed after the rename.
    bool Save(bool Grown, std::string& Error);
    void Unlock();

    std::string FFolder;
    // The lock held on the journal file while it exists (-1: none).
    int FLockFd = -1;
    std::vector<TOwned> FEntries;
};
