/*
 * Walks the mixer API from devices to destination lines to source lines and writes a text line for
 * each, with the controls of a line directly beneath it. SaveMixerToFile opens the file and counts
 * the devices, WriteReport runs the nested loops and WriteControls handles one line;
 * MixerLineToStr and MixerControlToStr supply the wording. A failed query travels up as false, a
 * failed write as an exception.
 */
#include "uMixerLog.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

// The mixer functions accept a device index in place of an open handle when MIXER_OBJECTF_MIXER
// goes with it. The step through UINT_PTR widens the index to pointer size before the cast.
HMIXEROBJ IdObject(UINT Id)
{
    return reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(Id));
}

// The search is bounded by Size because a name that fills its field may have no NUL.
std::string FieldText(const CHAR* Field, std::size_t Size)
{
    const void* nul = std::memchr(Field, 0, Size);
    return std::string(Field, nul ? static_cast<std::size_t>(static_cast<const CHAR*>(nul) - Field)
                                  : Size);
}

class TReportFile
{
public:
    // Binary mode keeps a Windows text stream from turning the written "\r\n" into "\r\r\n".
    explicit TReportFile(const std::string& FileName)
        : FFile(FileName, std::ios::binary | std::ios::trunc)
    {
    }
    bool IsOpen() const { return FFile.is_open(); }
    void WriteLine(const std::string& Text)
    {
        FFile << Text << "\r\n";
        if (!FFile)
            throw std::runtime_error("Cannot write the mixer report");
    }
    void Close()
    {
        // Closing flushes what is still buffered, so a full disk may show up only here.
        FFile.close();
        if (FFile.fail())
            throw std::runtime_error("Cannot write the mixer report");
    }

private:
    std::ofstream FFile;
};

// All controls of Line, as the mixer lists them; false when the query fails.
bool WriteControls(TReportFile& File, UINT Mixer, const MIXERLINEA& Line)
{
    // No controls is a success; otherwise an empty array would be queried.
    if (Line.cControls == 0)
        return true;
    std::vector<MIXERCONTROLA> controls(Line.cControls);
    MIXERLINECONTROLSA query{};
    query.cbStruct = sizeof(MIXERLINECONTROLSA);
    query.dwLineID = Line.dwLineID;
    query.cControls = Line.cControls;
    // The size of one array element, not of the whole array.
    query.cbmxctrl = sizeof(MIXERCONTROLA);
    query.pamxctrl = controls.data();
    if (mixerGetLineControls(IdObject(Mixer), &query,
                             MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL) != MMSYSERR_NOERROR)
        return false;
    for (const MIXERCONTROLA& c : controls)
        File.WriteLine("   " + MixerControlToStr(c));
    return true;
}

// Header and devices; false when a mixer query failed (the end line is then missing).
bool WriteReport(TReportFile& File, UINT Count)
{
    File.WriteLine("--- Data mask ---");
    File.WriteLine("- Line type ID, \"Name\": [Target Type] <Component Type> Channels");
    File.WriteLine("-  \"Control Name\" <Control Type>");
    File.WriteLine("-----------------");
    for (UINT dev = 0; dev < Count; ++dev) {
        MIXERCAPSA caps{};
        if (mixerGetDevCaps(dev, &caps, sizeof(MIXERCAPSA)) != MMSYSERR_NOERROR)
            return false;
        File.WriteLine("Device " + std::to_string(dev) + ", " +
                       FieldText(caps.szPname, sizeof caps.szPname));
        for (DWORD d = 0; d < caps.cDestinations; ++d) {
            MIXERLINEA destination{};
            destination.cbStruct = sizeof(MIXERLINEA);
            destination.dwDestination = d;
            if (mixerGetLineInfo(IdObject(dev), &destination,
                                 MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_DESTINATION) !=
                MMSYSERR_NOERROR)
                return false;
            File.WriteLine(" Destination " + std::to_string(d) + ", " +
                           MixerLineToStr(destination));
            if (!WriteControls(File, dev, destination))
                return false;
            for (DWORD s = 0; s < destination.cConnections; ++s) {
                MIXERLINEA source{};
                // The size must be set before the call; destination and source index together
                // select the line.
                source.cbStruct = sizeof(MIXERLINEA);
                source.dwDestination = d;
                source.dwSource = s;
                if (mixerGetLineInfo(IdObject(dev), &source,
                                     MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE) !=
                    MMSYSERR_NOERROR)
                    return false;
                File.WriteLine("  Source " + std::to_string(s) + ", " + MixerLineToStr(source));
                if (!WriteControls(File, dev, source))
                    return false;
            }
        }
    }
    return true;
}

} // namespace

void SaveMixerToFile(const std::string& FileName)
{
    TReportFile file(FileName);
    if (!file.IsOpen())
        return;
    const UINT count = mixerGetNumDevs();
    if (count == 0)
        file.WriteLine("No sound device found.");
    else if (WriteReport(file, count))
        file.WriteLine("------ End ------");
    // Closed explicitly because the stream's destructor would swallow a failed flush.
    file.Close();
}
