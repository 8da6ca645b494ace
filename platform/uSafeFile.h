// Reading and writing the files the programs keep (settings, corrections,
// mixer journals, the simulated card's mixer file) only where a path is what
// it seems: a regular file of a sane size, or nothing yet.
//
// A reader never opens anything but a regular file: a folder, a FIFO (which
// would block the open), a device node (which might never end, or do
// something on open) or a socket is refused before it is opened, the open
// descriptor is checked again (fstat, not the path), and no more than the
// size limit is ever read. A writer writes a symbolic link's target, and
// only where that target is a regular file or does not exist yet, through a
// temporary file beside it that is renamed over it; it never replaces a
// device node, a FIFO, a socket or a folder.
//
// Errors are one line of text that starts with the path ("<path>: a FIFO, not
// a regular file", "<path>: larger than 1048576 bytes", "<path>: <the system's
// reason>"). Any thread; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace vornik::platform {

// What a path names.
enum class TFileKind {
    Missing, // nothing there (also a symbolic link to nothing, when followed)
    Regular,
    Folder,
    Fifo,
    Device, // a character or block device node
    Socket,
    Link, // a symbolic link, when links are not followed
    Other // not reachable (no permission on a folder on the way, ...)
};

// "a folder", "a FIFO", "a device node", ... for lines.
const char* FileKindText(TFileKind Kind);

// What Path is, symbolic links followed when FollowLinks.
TFileKind KindOfFile(const std::string& Path, bool FollowLinks = true);

// The largest file read by default: a settings or corrections file, a
// journal, are a few kilobytes.
inline constexpr std::size_t MaxReadSize = 1 << 20;

enum class TReadResult {
    Read,    // Text holds the whole file
    Missing, // no such file: Text is empty, nothing to say
    Refused, // not a regular file, too large, or unreadable: Error says why
    Busy     // ReadLockedFile: another open file holds the file's lock
};

// Reads Path when it is a regular file of at most MaxSize bytes. With
// FollowLinks false a symbolic link is refused (the program's own files in
// its folder, which nobody links anywhere).
TReadResult ReadRegularFile(const std::string& Path, std::string& Text, std::string& Error,
                            std::size_t MaxSize = MaxReadSize, bool FollowLinks = true);

// The same for a file that a running program holds locked while it is in use
// (see TWriteOptions::LockedFd), links not followed: Busy when the lock is
// held; otherwise the lock is taken (flock, exclusive) and its descriptor
// handed back in LockedFd for the caller to close when done.
TReadResult ReadLockedFile(const std::string& Path, std::string& Text, std::string& Error,
                           int& LockedFd, std::size_t MaxSize = MaxReadSize);

// The file a write to Path goes to: Path, or the target of the symbolic
// link(s) it names (which need not exist yet). False, with Error, when that
// is anything but a regular file or nothing.
bool WritableTarget(const std::string& Path, std::string& Target, std::string& Error);
// The same check alone, for a path given before a run: "" when a write may
// go there, else the line saying why not.
std::string WhyNotWritable(const std::string& Path);

struct TWriteOptions
{
    // Flushed to the disk before the rename.
    bool Sync = false;
    // The folder flushed after the rename too, so that the new name itself
    // survives a power cut.
    bool SyncName = false;
    // The permissions of a file made new (the umask applies); a file that
    // exists keeps its own.
    mode_t NewFileMode = 0666;
    // When not null: the new file is locked (flock, exclusive) before it
    // takes the name, and its descriptor is handed back here, open, for the
    // caller to hold and close; the name thus never stands for an unlocked
    // file while the caller holds the last one.
    int* LockedFd = nullptr;
};

// Writes Text to the target of Path (see WritableTarget) through a
// temporary file in the same folder, renamed over it, so that the file is
// either as it was or whole. False, with Error, when it could not; the
// target is then as it was.
bool WriteFileAtomically(const std::string& Path, const std::string& Text, std::string& Error,
                         const TWriteOptions& Options = {});

} // namespace vornik::platform
