// One program per sound device: a run holds a lock per device it plays on or
// records from, for as long as it runs, so that a second vornik or
// vornik-measure on the same card refuses to start instead of fighting the
// first over the card's mixer and signal.
//
// Each lock is a small file named after the device's stable name in the lock
// folder ($XDG_RUNTIME_DIR, or the settings folder), held with flock: the
// kernel lets go of it when the process ends however it ends, so a lock left
// by a killed run is simply taken over. The file tells who holds it (the
// program, its process id and since when) for the line of a second run.
// The files stay (removing one would race with the next run taking it).
//
// GUI thread; one object per run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornik::platform {

struct TDeviceToLock
{
    std::string Key;   // the device's stable name ("alsa:<name>", "sim:<mixer file>")
    std::string Shown; // the device's name for lines
};

// The devices a run on wave output Out and wave input In uses (-1: none), each
// once: a card's output and input often are one device. A device that
// belongs to this process alone (a simulated card without a mixer file)
// needs no lock.
std::vector<TDeviceToLock> DevicesToLock(int Out, int In);

// The first wave output (Output) or input device that offers a format, as
// the channels start on it; -1 when there is none.
int FirstUsableWaveDevice(bool Output);

// Where the lock files are: $XDG_RUNTIME_DIR when it names a folder, else
// Fallback (the settings file's folder).
std::string DeviceLockFolder(const std::string& Fallback);

// The lock file of Key in Folder.
std::string DeviceLockPath(const std::string& Folder, const std::string& Key);

class TDeviceLock
{
public:
    TDeviceLock() = default;
    ~TDeviceLock();
    TDeviceLock(const TDeviceLock&) = delete;
    TDeviceLock& operator=(const TDeviceLock&) = delete;

    // Holds the locks of the devices in Devices for Program ("vornik",
    // "vornik-measure"), in Folder, in place of those held so far (a device
    // in both stays held throughout). "" when all are held now (also when a
    // lock file cannot be made at all: the run goes on without it).
    // Otherwise the line naming the holder of the first device in use:
    // "<device> is in use by vornik-measure (process 4242) since 14:02", and
    // the locks held before stay as they were.
    std::string Take(const std::vector<TDeviceToLock>& Devices, const std::string& Folder,
                     const std::string& Program);
    // Lets go of every lock held.
    void Release();
    bool Held() const { return !FHeld.empty(); }

private:
    std::vector<std::pair<std::string, int>> FHeld; // key, locked descriptor
};

} // namespace vornik::platform
