// Every kind of thing a path given to the programs can name, made in a
// scratch folder of the test's own: a regular file, nothing, symbolic links,
// a folder, a FIFO, a device node (made with mknod, the numbers of the null
// and zero devices, so that nothing of the machine's /dev is ever touched), a
// socket and a file too large to be a settings file.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace filekinds {

enum class TKind {
    Regular,
    Missing,
    LinkToRegular,
    DanglingLink,
    Folder,
    Fifo,
    Device,
    LinkToDevice, // like a journal linked to /dev/zero
    Socket,
    Oversized
};

inline constexpr TKind AllKinds[] = {
    TKind::Regular, TKind::Missing, TKind::LinkToRegular, TKind::DanglingLink, TKind::Folder,
    TKind::Fifo,    TKind::Device,  TKind::LinkToDevice,  TKind::Socket,       TKind::Oversized};

inline const char* Name(TKind Kind)
{
    switch (Kind) {
    case TKind::Regular:
        return "regular file";
    case TKind::Missing:
        return "missing";
    case TKind::LinkToRegular:
        return "link to a regular file";
    case TKind::DanglingLink:
        return "dangling link";
    case TKind::Folder:
        return "folder";
    case TKind::Fifo:
        return "FIFO";
    case TKind::Device:
        return "device node";
    case TKind::LinkToDevice:
        return "link to a device node";
    case TKind::Socket:
        return "socket";
    case TKind::Oversized:
        return "oversized file";
    }
    return "?";
}

// A write may go there (the path or the link's target is a regular file or
// nothing).
inline bool Writable(TKind Kind)
{
    return Kind == TKind::Regular || Kind == TKind::Missing || Kind == TKind::LinkToRegular ||
           Kind == TKind::DanglingLink || Kind == TKind::Oversized;
}

// A read finds text there.
inline bool Readable(TKind Kind)
{
    return Kind == TKind::Regular || Kind == TKind::LinkToRegular;
}

// Reads as nothing at all, without a word.
inline bool Absent(TKind Kind)
{
    return Kind == TKind::Missing || Kind == TKind::DanglingLink;
}

// Makes Path of Kind; a regular file (also a link's target, Path +
// ".target") holds Text. Answers "" or why it could not (a device node needs
// the right to make one).
inline std::string Make(TKind Kind, const std::filesystem::path& Path, const std::string& Text)
{
    namespace fs = std::filesystem;
    const std::string P = Path.string();
    const std::string Target = P + ".target";
    const auto Fail = [&](const char* What) {
        return std::string(What) + ": " + std::strerror(errno);
    };
    switch (Kind) {
    case TKind::Regular:
        std::ofstream(P, std::ios::binary) << Text;
        return {};
    case TKind::Missing:
        return {};
    case TKind::LinkToRegular:
        std::ofstream(Target, std::ios::binary) << Text;
        return symlink(Target.c_str(), P.c_str()) == 0 ? std::string() : Fail("symlink");
    case TKind::DanglingLink:
        return symlink(Target.c_str(), P.c_str()) == 0 ? std::string() : Fail("symlink");
    case TKind::Folder:
        fs::create_directory(Path);
        return {};
    case TKind::Fifo:
        return mkfifo(P.c_str(), 0600) == 0 ? std::string() : Fail("mkfifo");
    case TKind::Device:
        return mknod(P.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? std::string() : Fail("mknod");
    case TKind::LinkToDevice:
        if (mknod(Target.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
            return Fail("mknod");
        return symlink(Target.c_str(), P.c_str()) == 0 ? std::string() : Fail("symlink");
    case TKind::Socket: {
        sockaddr_un A{};
        A.sun_family = AF_UNIX;
        if (P.size() >= sizeof A.sun_path)
            return "the socket's path is too long";
        std::memcpy(A.sun_path, P.c_str(), P.size() + 1);
        const int Fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool Ok = Fd >= 0 && bind(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof A) == 0;
        const std::string Why = Ok ? std::string() : Fail("socket");
        if (Fd >= 0)
            close(Fd);
        return Why;
    }
    case TKind::Oversized: {
        std::ofstream F(P, std::ios::binary);
        F << Text;
        F << std::string(3u << 20, ';');
        return {};
    }
    }
    return "unknown kind";
}

// The file type at Path itself (links not followed), for checking that a
// refused write left it alone.
inline mode_t TypeAt(const std::filesystem::path& Path)
{
    struct stat St
    {
    };
    return lstat(Path.c_str(), &St) == 0 ? (St.st_mode & S_IFMT) : 0;
}

} // namespace filekinds
