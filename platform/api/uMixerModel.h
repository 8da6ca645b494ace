// The line and control model of one mixer device: the records the mixer
// services answer with, built from the lines and elements a backend offers
// (uSoundBackend.h); the checks of every query and value block; the rules
// for value blocks (one channel given sets every channel, a switch is 0 or 1,
// a single selection has exactly one item set, a fader value out of its range
// is refused); and the change subscriptions of the open handles.
//
// Line IDs: 0xFFFF0000 | d for destination d, ((s + 1) << 16) | d for its
// source s. Control IDs: the backend's element index + 1. A line's
// Target.dwDeviceID is the wave device's index among its backend's own.
//
// Threads: the queries are called on the GUI thread (the services serialise
// them); change notifications may come from a backend's thread.
#pragma once

#include "uSoundBackend.h"

#include <map>
#include <mutex>
#include <vector>

namespace vornik::platform {

class TMixerModel
{
public:
    explicit TMixerModel(TMixerDeviceImpl& Device);
    ~TMixerModel();
    TMixerModel(const TMixerModel&) = delete;
    TMixerModel& operator=(const TMixerModel&) = delete;

    TMixerDeviceImpl& Device() const { return FDevice; }

    MMRESULT GetCaps(MIXERCAPSA& Caps);
    // Asked before a handle is made; a failure is answered to the caller.
    MMRESULT Open();
    // Query: the MIXER_GETLINEINFOF_* (MIXER_GETLINECONTROLSF_*, ...) query
    // without the object flags.
    MMRESULT GetLineInfo(MIXERLINEA& Line, DWORD Query);
    MMRESULT GetLineControls(MIXERLINECONTROLSA& Controls, DWORD Query);
    MMRESULT GetControlDetails(MIXERCONTROLDETAILS& Details, DWORD Query);
    MMRESULT SetControlDetails(const MIXERCONTROLDETAILS& Details, DWORD Query);

    // Notify(MM_MIXM_CONTROL_CHANGE, control ID) for every change of a
    // control, by this or any other program. Returns a token.
    int Subscribe(TNotify Notify);
    void Unsubscribe(int Token);

private:
    struct TLine
    {
        DWORD Id = 0;
        DWORD Destination = 0;
        long Source = -1; // -1: a destination line
        const TMixerLineLayout* Layout = nullptr;
        DWORD Channels = 1;
        DWORD Connections = 0;
        std::vector<std::size_t> Controls; // element indices
    };
    struct TControl
    {
        bool Valid = false; // referred to by exactly one line
        std::size_t Line = 0;
        DWORD Channels = 1; // of its value block
        DWORD Items = 1;
        bool Multiple = false;
        bool Switch = false;
        bool SingleSelect = false;
        DWORD Minimum = 0, Maximum = 0, Steps = 0;
    };

    const TLine* FindLine(DWORD Id) const;
    const TControl* FindControl(DWORD Id) const;
    void FillLine(const TLine& L, MIXERLINEA& Line) const;
    void FillControl(std::size_t Element, MIXERCONTROLA& Out) const;
    MMRESULT CheckBlock(const TControl& C, const MIXERCONTROLDETAILS& D, bool List) const;
    void Changed(std::size_t Element);

    TMixerDeviceImpl& FDevice;
    const TMixerLayout& FLayout;
    std::vector<TLine> FLines;
    std::vector<std::size_t> FDestinations; // indices into FLines
    std::vector<TControl> FControls;        // one per element

    std::mutex FSubsLock;
    std::map<int, TNotify> FSubs;
    int FNextToken = 1;
};

} // namespace vornik::platform
