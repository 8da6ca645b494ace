/*
 * Turns wave device numbers into lock keys and holds one flock per key. DevicesToLock finds each
 * device's key and display name, DeviceLockPath maps a key to a file, and TDeviceLock::Take locks
 * those files and writes the holder into them, or reads that text back to say who is in the way.
 * The open descriptors in FHeld are the locks, so they must stay open for as long as the devices
 * are in use.
 */
#include "uDeviceLock.h"

#include "mmsystem.h"
#include "uSoundServices.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornik::platform {

namespace {

std::string CapsName(const char* Name, std::size_t Size)
{
    // A name that fills the whole array may lack its ending zero; strnlen stops at Size.
    return std::string(Name, strnlen(Name, Size));
}

void AddDevice(std::vector<TDeviceToLock>& Devices, bool Output, int Id)
{
    if (Id < 0)
        return;
    const std::string Key = WaveDeviceLockName(Output, static_cast<UINT>(Id));
    if (Key.empty())
        return;
    // A key must be listed once: flock belongs to the open file, so if Take opened the same lock
    // file again it would be refused by its own first lock.
    for (const TDeviceToLock& D : Devices)
        if (D.Key == Key)
            return;
    std::string Shown;
    if (Output) {
        WAVEOUTCAPSA Caps{};
        if (waveOutGetDevCapsA(static_cast<UINT_PTR>(Id), &Caps, sizeof Caps) == MMSYSERR_NOERROR)
            Shown = CapsName(Caps.szPname, sizeof Caps.szPname);
    } else {
        WAVEINCAPSA Caps{};
        if (waveInGetDevCapsA(static_cast<UINT_PTR>(Id), &Caps, sizeof Caps) == MMSYSERR_NOERROR)
            Shown = CapsName(Caps.szPname, sizeof Caps.szPname);
    }
    Devices.push_back({Key, Shown.empty() ? Key : Shown});
}

// A file name for Key: its plain characters, and a hash of the whole so that
// names that differ only in the others do not meet.
std::string FileNameOf(const std::string& Key)
{
    // 64-bit FNV-1a over the whole key, also past the 80 characters kept in Plain. "alsa:hw 0"
    // gives "vornik-device.alsa_hw_0.", sixteen hex digits and ".lock". Programs sharing a device
    // must derive the same name, or their locks never meet.
    std::uint64_t Hash = 14695981039346656037ull;
    std::string Plain;
    for (const char C : Key) {
        Hash = (Hash ^ static_cast<unsigned char>(C)) * 1099511628211ull;
        const bool Keep = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                          (C >= '0' && C <= '9') || C == '-' || C == '.';
        if (Plain.size() < 80)
            Plain += Keep ? C : '_';
    }
    char Hex[17];
    std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(Hash));
    return "vornik-device." + Plain + "." + Hex + ".lock";
}

// "vornik-measure (process 4242) since 14:02" from a lock file's text.
std::string HolderText(const std::string& Text)
{
    // Expects three lines, each ended by a newline, as WriteHolder writes them. A file read
    // between the new holder's truncation and its write is empty and gives "another program".
    std::string Fields[3];
    std::size_t At = 0;
    for (std::string& F : Fields) {
        const std::size_t End = Text.find('\n', At);
        if (End == std::string::npos)
            return "another program";
        F = Text.substr(At, End - At);
        At = End + 1;
    }
    const bool Digits = !Fields[1].empty() && Fields[1].size() < 12 &&
                        std::all_of(Fields[1].begin(), Fields[1].end(),
                                    [](char C) { return C >= '0' && C <= '9'; });
    const bool Named =
        !Fields[0].empty() && Fields[0].size() < 40 &&
        std::all_of(Fields[0].begin(), Fields[0].end(), [](char C) { return C > ' ' && C < 0x7f; });
    if (!Digits || !Named)
        return "another program";
    std::string Line = Fields[0] + " (process " + Fields[1] + ")";
    char* End = nullptr;
    const long long Since = std::strtoll(Fields[2].c_str(), &End, 10);
    std::tm Local{};
    const std::time_t T = static_cast<std::time_t>(Since);
    char Time[16];
    // A time that doesn't parse only drops the "since" part; name and process still show.
    if (End && *End == '\0' && Since > 0 && localtime_r(&T, &Local) &&
        std::strftime(Time, sizeof Time, "%H:%M", &Local) > 0)
        Line += std::string(" since ") + Time;
    return Line;
}

std::string ReadHolder(int Fd)
{
    char Text[256];
    const ssize_t N = pread(Fd, Text, sizeof Text, 0);
    return HolderText(N > 0 ? std::string(Text, static_cast<std::size_t>(N)) : std::string());
}

void WriteHolder(int Fd, const std::string& Program)
{
    const std::string Text = Program + "\n" + std::to_string(getpid()) + "\n" +
                             std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    // Truncating first leaves no tail of a longer earlier text. Failure is ignored, as the lock
    // holds without the text.
    if (ftruncate(Fd, 0) == 0)
        (void)!pwrite(Fd, Text.data(), Text.size(), 0);
}

} // namespace

std::vector<TDeviceToLock> DevicesToLock(int Out, int In)
{
    std::vector<TDeviceToLock> Devices;
    AddDevice(Devices, true, Out);
    AddDevice(Devices, false, In);
    return Devices;
}

int FirstUsableWaveDevice(bool Output)
{
    const UINT Count = Output ? waveOutGetNumDevs() : waveInGetNumDevs();
    for (UINT Id = 0; Id < Count; ++Id) {
        DWORD Formats = 0;
        if (Output) {
            WAVEOUTCAPSA Caps{};
            if (waveOutGetDevCapsA(Id, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
                Formats = Caps.dwFormats;
        } else {
            WAVEINCAPSA Caps{};
            if (waveInGetDevCapsA(Id, &Caps, sizeof Caps) == MMSYSERR_NOERROR)
                Formats = Caps.dwFormats;
        }
        // A device whose query failed still has 0 here and is passed over too.
        if (Formats != 0)
            return static_cast<int>(Id);
    }
    return -1;
}

std::string DeviceLockFolder(const std::string& Fallback)
{
    const char* Runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat St
    {
    };
    if (Runtime && *Runtime && stat(Runtime, &St) == 0 && S_ISDIR(St.st_mode))
        return Runtime;
    return Fallback;
}

std::string DeviceLockPath(const std::string& Folder, const std::string& Key)
{
    return Folder + "/" + FileNameOf(Key);
}

TDeviceLock::~TDeviceLock()
{
    Release();
}

void TDeviceLock::Release()
{
    // Closing the descriptor is what lets go of the flock.
    for (const auto& Held : FHeld)
        close(Held.second);
    FHeld.clear();
}

std::string TDeviceLock::Take(const std::vector<TDeviceToLock>& Devices, const std::string& Folder,
                              const std::string& Program)
{
    // Holding A and B, a call for B and C moves B to Kept and C to Added, then closes A. If C is
    // in use, B goes back beside A and nothing changes.
    std::vector<std::pair<std::string, int>> Kept, Added;
    for (const TDeviceToLock& D : Devices) {
        // A device held already stays held.
        const auto Own = std::find_if(FHeld.begin(), FHeld.end(),
                                      [&](const auto& H) { return H.first == D.Key; });
        if (Own != FHeld.end()) {
            Kept.push_back(*Own);
            FHeld.erase(Own);
            continue;
        }
        const std::string Path = DeviceLockPath(Folder, D.Key);
        // Never anything but a regular file of ours: no link followed, and a
        // FIFO or a device under that name is not waited on.
        const int Fd =
            open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (Fd < 0)
            continue; // no lock to be had there: the run goes on without one
        struct stat St
        {
        };
        if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
            close(Fd);
            continue;
        }
        // LOCK_NB refuses at once instead of waiting. The holder text is written only after the
        // lock is won, so it can't overwrite that of a running holder.
        if (flock(Fd, LOCK_EX | LOCK_NB) == 0) {
            WriteHolder(Fd, Program);
            Added.emplace_back(D.Key, Fd);
            continue;
        }
        // errno is tested before ReadHolder can change it. A failure other than EWOULDBLOCK
        // doesn't show a holder, so the empty line makes the loop skip the device.
        const std::string Line =
            errno == EWOULDBLOCK ? D.Shown + " is in use by " + ReadHolder(Fd) : std::string();
        close(Fd);
        if (Line.empty())
            continue;
        // Refused: the locks held before stay, none of the new ones is kept.
        for (const auto& A : Added)
            close(A.second);
        FHeld.insert(FHeld.end(), Kept.begin(), Kept.end());
        return Line;
    }
    // FHeld now has just the locks no longer wanted. They must be closed before the assignment,
    // which would lose their descriptors.
    Release();
    FHeld = std::move(Kept);
    FHeld.insert(FHeld.end(), Added.begin(), Added.end());
    return {};
}

} // namespace vornik::platform
