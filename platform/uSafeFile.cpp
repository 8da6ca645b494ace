/*
 * Loads files whole and replaces them whole. Both readers open through OpenRegular, which vets the
 * file before and after opening it, then load it with ReadAll, which enforces the size limit
 * again; ReadLockedFile takes the file's lock between the two. WriteFileAtomically resolves links
 * with WritableTarget, fills a temporary file beside the target, resolves the path again and
 * renames the new file into place. Writer and locked reader fit together: the writer can lock the
 * new file before it takes the name, and the reader compares inodes after locking. The counter for
 * temporary names is the only state kept between calls.
 */
#include "uSafeFile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornik::platform {

namespace {

// Link can only come from an lstat mode, since stat reports what a link leads to.
TFileKind KindOfMode(mode_t Mode)
{
    if (S_ISREG(Mode))
        return TFileKind::Regular;
    if (S_ISDIR(Mode))
        return TFileKind::Folder;
    if (S_ISFIFO(Mode))
        return TFileKind::Fifo;
    if (S_ISCHR(Mode) || S_ISBLK(Mode))
        return TFileKind::Device;
    if (S_ISSOCK(Mode))
        return TFileKind::Socket;
    if (S_ISLNK(Mode))
        return TFileKind::Link;
    return TFileKind::Other;
}

std::string NotRegular(const std::string& Path, TFileKind Kind)
{
    return Path + ": " + FileKindText(Kind) + ", not a regular file";
}

std::string SystemError(const std::string& Path, int Error)
{
    return Path + ": " + std::strerror(Error);
}

// Path with its symbolic links followed to the name they end at, which need
// not exist; a loop ends after 40 links.
std::string FollowLinks(const std::string& Path)
{
    namespace fs = std::filesystem;
    fs::path P(Path);
    std::error_code Ec;
    // A name that does not exist is not a link, so the walk ends there and returns it. After 40
    // hops round a loop the result is still a link, which WritableTarget then refuses.
    for (int Hops = 0; Hops < 40 && fs::is_symlink(fs::symlink_status(P, Ec)); ++Hops) {
        const fs::path Target = fs::read_symlink(P, Ec);
        if (Ec)
            break;
        P = Target.is_absolute() ? Target : P.parent_path() / Target;
    }
    return P.string();
}

bool WriteAll(int Fd, const std::string& Text)
{
    std::size_t Done = 0;
    while (Done < Text.size()) {
        // write may take only part of the text: of 10000 bytes, 4096 taken leave Done at 4096, and
        // the next call offers the remaining 5904.
        const ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        Done += static_cast<std::size_t>(N);
    }
    return true;
}

std::string FolderOf(const std::string& Path)
{
    const std::size_t Slash = Path.rfind('/');
    // "a.ini" gives ".", "/a.ini" gives "/" and "/x/a.ini" gives "/x".
    return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

bool SyncFolder(const std::string& Path, std::string& Error)
{
    const std::string Folder = FolderOf(Path);
    const int Fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) {
        Error = SystemError(Folder, errno);
        return false;
    }
    const bool Ok = fsync(Fd) == 0;
    // Kept before close, which may change errno.
    const int Saved = errno;
    close(Fd);
    if (!Ok)
        Error = SystemError(Folder, Saved);
    return Ok;
}

// A new temporary file beside Target, made by this call alone (O_EXCL, no
// link followed); -1 with Error when none can be made.
int MakeTemporary(const std::string& Target, mode_t Mode, std::string& Temp, std::string& Error)
{
    static std::atomic<unsigned> Counter{0};
    for (int Try = 0; Try < 100; ++Try) {
        // The process id separates programs, the counter separates calls and threads within one:
        // "a.ini.812.3.tmp". Staying in the target's folder keeps the later rename within one
        // directory.
        Temp = Target + "." + std::to_string(getpid()) + "." + std::to_string(Counter++) + ".tmp";
        const int Fd =
            open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
        if (Fd >= 0)
            return Fd;
        // Only a name already taken is worth another number; a missing folder or a denied
        // permission ends the search at once.
        if (errno != EEXIST) {
            Error = SystemError(Target, errno);
            return -1;
        }
    }
    Error = Target + ": no temporary file can be made beside it";
    return -1;
}

} // namespace

// The texts carry their article because NotRegular sets them straight into its line after the
// path.
const char* FileKindText(TFileKind Kind)
{
    switch (Kind) {
    case TFileKind::Missing:
        return "missing";
    case TFileKind::Regular:
        return "a regular file";
    case TFileKind::Folder:
        return "a folder";
    case TFileKind::Fifo:
        return "a FIFO";
    case TFileKind::Device:
        return "a device node";
    case TFileKind::Socket:
        return "a socket";
    case TFileKind::Link:
        return "a symbolic link";
    case TFileKind::Other:
        break;
    }
    return "not reachable";
}

TFileKind KindOfFile(const std::string& Path, bool FollowLinks)
{
    struct stat St
    {
    };
    const int R = FollowLinks ? stat(Path.c_str(), &St) : lstat(Path.c_str(), &St);
    // ENOTDIR means that a part of the path before the last is no folder, so nothing can exist
    // under it. Other failures, such as a denied permission, do not tell what is there.
    if (R != 0)
        return errno == ENOENT || errno == ENOTDIR ? TFileKind::Missing : TFileKind::Other;
    return KindOfMode(St.st_mode);
}

namespace {

// Opens Path for reading when it is a regular file of at most MaxSize bytes,
// looked at before the open (opening a FIFO or a device has effects) and
// again on the open descriptor (the name may have changed meanwhile).
TReadResult OpenRegular(const std::string& Path, std::size_t MaxSize, bool FollowLinks, int& Fd,
                        std::string& Error)
{
    Fd = -1;
    struct stat St
    {
    };
    const int R = FollowLinks ? stat(Path.c_str(), &St) : lstat(Path.c_str(), &St);
    if (R != 0) {
        // Only ENOENT counts as missing here; ENOTDIR is refused with the system's reason, unlike
        // in KindOfFile.
        if (errno == ENOENT)
            return TReadResult::Missing;
        Error = SystemError(Path, errno);
        return TReadResult::Refused;
    }
    if (!S_ISREG(St.st_mode)) {
        Error = NotRegular(Path, KindOfMode(St.st_mode));
        return TReadResult::Refused;
    }
    // Should the name have become a FIFO since the stat, O_NONBLOCK keeps the open from waiting
    // for a writer; O_NOCTTY keeps a terminal from becoming the controlling one. With O_NOFOLLOW a
    // link fails with ELOOP, reported below as a link.
    Fd = open(Path.c_str(),
              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (FollowLinks ? 0 : O_NOFOLLOW));
    if (Fd < 0) {
        if (errno == ENOENT)
            return TReadResult::Missing;
        Error = errno == ELOOP ? NotRegular(Path, TFileKind::Link) : SystemError(Path, errno);
        return TReadResult::Refused;
    }
    TReadResult Result = TReadResult::Read;
    if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
        Error = NotRegular(Path, KindOfMode(St.st_mode));
        Result = TReadResult::Refused;
    } else if (static_cast<unsigned long long>(St.st_size) > MaxSize) {
        Error = Path + ": larger than " + std::to_string(MaxSize) + " bytes";
        Result = TReadResult::Refused;
    }
    // Fd leaves this function open only together with Read, so callers close it on that result
    // alone.
    if (Result != TReadResult::Read) {
        close(Fd);
        Fd = -1;
    }
    return Result;
}

// Reads the open file to its end, never more than MaxSize bytes (a file that
// grows while it is read stops at the limit all the same).
TReadResult ReadAll(int Fd, const std::string& Path, std::size_t MaxSize, std::string& Text,
                    std::string& Error)
{
    char Block[8192];
    for (;;) {
        const ssize_t N = read(Fd, Block, sizeof Block);
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0) {
            Error = SystemError(Path, errno);
            break;
        }
        if (N == 0)
            return TReadResult::Read;
        // Tested before appending, so Text never outgrows the limit. With MaxSize 10000, a block
        // of 8192 and then one of 1808 just fit; a second block of 1809 is refused.
        if (Text.size() + static_cast<std::size_t>(N) > MaxSize) {
            Error = Path + ": larger than " + std::to_string(MaxSize) + " bytes";
            break;
        }
        Text.append(Block, static_cast<std::size_t>(N));
    }
    // Both a read error and an oversized file end here: the part already read is dropped, so no
    // caller sees half a file.
    Text.clear();
    return TReadResult::Refused;
}

} // namespace

TReadResult ReadRegularFile(const std::string& Path, std::string& Text, std::string& Error,
                            std::size_t MaxSize, bool FollowLinks)
{
    Text.clear();
    Error.clear();
    int Fd = -1;
    TReadResult R = OpenRegular(Path, MaxSize, FollowLinks, Fd, Error);
    if (R != TReadResult::Read)
        return R;
    R = ReadAll(Fd, Path, MaxSize, Text, Error);
    close(Fd);
    return R;
}

TReadResult ReadLockedFile(const std::string& Path, std::string& Text, std::string& Error,
                           int& LockedFd, std::size_t MaxSize)
{
    Text.clear();
    Error.clear();
    LockedFd = -1;
    int Fd = -1;
    TReadResult R = OpenRegular(Path, MaxSize, false, Fd, Error);
    if (R != TReadResult::Read)
        return R;
    // LOCK_NB returns at once instead of waiting for the holder. The lock belongs to this open
    // file and goes when its descriptor is closed.
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        const int Saved = errno;
        close(Fd);
        if (Saved == EWOULDBLOCK)
            return TReadResult::Busy;
        Error = SystemError(Path, Saved);
        return TReadResult::Refused;
    }
    // The lock is the file's that has the name now: a writer that renamed a
    // new locked file over it meanwhile still holds the name.
    struct stat Open
    {
    }, Named{};
    // Inode numbers are unique only within one device, so both are compared. A name that has
    // vanished since the open also gives Busy.
    if (fstat(Fd, &Open) != 0 || lstat(Path.c_str(), &Named) != 0 || Open.st_ino != Named.st_ino ||
        Open.st_dev != Named.st_dev) {
        close(Fd);
        return TReadResult::Busy;
    }
    R = ReadAll(Fd, Path, MaxSize, Text, Error);
    if (R != TReadResult::Read) {
        close(Fd);
        return R;
    }
    // From here the caller owns the descriptor, and with it the lock; every other result leaves
    // LockedFd at -1.
    LockedFd = Fd;
    return R;
}

bool WritableTarget(const std::string& Path, std::string& Target, std::string& Error)
{
    Target = FollowLinks(Path);
    struct stat St
    {
    };
    if (lstat(Target.c_str(), &St) != 0) {
        // Nothing there yet is a valid target: the rename will create it.
        if (errno == ENOENT)
            return true;
        Error = SystemError(Path, errno);
        return false;
    }
    if (S_ISREG(St.st_mode))
        return true;
    // When a link led elsewhere, the line names both the given path and the file it ends at.
    Error = Target == Path ? NotRegular(Path, KindOfMode(St.st_mode))
                           : NotRegular(Path + " (" + Target + ")", KindOfMode(St.st_mode));
    return false;
}

std::string WhyNotWritable(const std::string& Path)
{
    std::string Target, Error;
    return WritableTarget(Path, Target, Error) ? std::string() : Error;
}

bool WriteFileAtomically(const std::string& Path, const std::string& Text, std::string& Error,
                         const TWriteOptions& Options)
{
    std::string Target;
    if (!WritableTarget(Path, Target, Error))
        return false;
    std::string Temp;
    const int Fd = MakeTemporary(Target, Options.NewFileMode, Temp, Error);
    if (Fd < 0)
        return false;
    struct stat Old
    {
    };
    bool Ok = true;
    // A replaced file's permissions are put on the new one, unaffected by the umask. The mask
    // drops the file type bits: 0100640 becomes 0640.
    if (lstat(Target.c_str(), &Old) == 0 && S_ISREG(Old.st_mode))
        Ok = fchmod(Fd, Old.st_mode & 07777) == 0;
    Ok = Ok && (!Options.LockedFd || flock(Fd, LOCK_EX | LOCK_NB) == 0);
    // The first step that fails stops the chain. The flush comes before the rename, so the name is
    // not given to data still waiting to reach the disk.
    Ok = Ok && WriteAll(Fd, Text) && (!Options.Sync || fsync(Fd) == 0);
    const int WriteErrno = errno;
    const auto Fail = [&] {
        if (Options.LockedFd)
            close(Fd);
        unlink(Temp.c_str());
        return false;
    };
    // close stands first so that it runs even when an earlier step failed. A file to be locked
    // stays open, since closing it would give up the lock; Fail closes it instead.
    if (!Options.LockedFd)
        Ok = close(Fd) == 0 && Ok;
    if (!Ok) {
        Error = SystemError(Target, WriteErrno);
        return Fail();
    }
    // Looked at again right before the rename: a name that has become
    // something else meanwhile is left alone.
    std::string Again;
    if (!WritableTarget(Path, Again, Error) || Again != Target) {
        if (Error.empty())
            Error = Path + ": changed while it was written";
        return Fail();
    }
    if (rename(Temp.c_str(), Target.c_str()) != 0) {
        Error = SystemError(Target, errno);
        return Fail();
    }
    // Handed over only once the new file has the name; on earlier failures the caller's variable
    // is untouched.
    if (Options.LockedFd)
        *Options.LockedFd = Fd;
    return !Options.SyncName || SyncFolder(Target, Error);
}

} // namespace vornik::platform
