/*
 * Builds the list of ALSA playback devices, capture devices and mixers once, while the backend is
 * constructed, and afterwards only hands out pointers to them. The "default" device is tried
 * first, then each sound card is walked through its control device, and every PCM found is kept
 * only if its probe succeeds. A card's mixer is loaded before its wave devices, because each
 * device is given a raw pointer to it, or null when the mixer did not load. The backend owns all
 * of these objects, so the pointers it returns end with it.
 */
#include "uAlsaBackend.h"

#include "uAlsaCommon.h"
#include "uAlsaMixer.h"
#include "uAlsaWave.h"

#include <alsa/asoundlib.h>

#include <map>

namespace vornik::platform {

namespace {

using alsa::TAlsaMixer;
using alsa::TAlsaWaveDevice;

// The card's name as the control device reports it ("PulseAudio", "HDA Intel PCH").
std::string CardName(const std::string& CtlName)
{
    snd_ctl_t* Ctl = nullptr;
    // Returns an empty name when the control device cannot be opened; AddDefault then falls back
    // to plain "Default".
    if (snd_ctl_open(&Ctl, CtlName.c_str(), SND_CTL_NONBLOCK) < 0)
        return {};
    snd_ctl_card_info_t* Info = nullptr;
    snd_ctl_card_info_alloca(&Info);
    std::string Name;
    if (snd_ctl_card_info(Ctl, Info) >= 0)
        Name = snd_ctl_card_info_get_name(Info);
    snd_ctl_close(Ctl);
    return Name;
}

// The default limit leaves room for the terminating NUL in a name field of MAXPNAMELEN chars.
std::string Cut(std::string Text, std::size_t Max = MAXPNAMELEN - 1)
{
    if (Text.size() > Max)
        Text.resize(Max);
    return Text;
}

class TAlsaBackend : public TSoundBackend
{
public:
    TAlsaBackend()
    {
        alsa::SilenceAlsaErrors();
        // The default device goes in before the cards, so where it exists it is the first entry of
        // its list.
        AddDefault();
        AddCards();
    }

    ~TAlsaBackend() override
    {
        // Wave devices hold raw mixer pointers, so they go before the mixers. The members are
        // declared in the order that gives the same result.
        FOutputs.clear();
        FInputs.clear();
        FMixers.clear();
    }

    std::string BackendName() const override { return "ALSA"; }

    std::vector<TWaveDeviceImpl*> OutputDevices() override { return Raw(FOutputs); }
    std::vector<TWaveDeviceImpl*> InputDevices() override { return Raw(FInputs); }
    std::vector<TMixerDeviceImpl*> Mixers() override
    {
        std::vector<TMixerDeviceImpl*> Out;
        for (auto& M : FMixers)
            Out.push_back(M.get());
        return Out;
    }

private:
    static std::vector<TWaveDeviceImpl*>
    Raw(const std::vector<std::unique_ptr<TAlsaWaveDevice>>& Devices)
    {
        std::vector<TWaveDeviceImpl*> Out;
        for (auto& D : Devices)
            Out.push_back(D.get());
        return Out;
    }

    TAlsaMixer* AddMixer(const std::string& CtlName, const std::string& Name)
    {
        auto M = std::make_unique<TAlsaMixer>(CtlName, Name);
        if (!M->Load())
            return nullptr;
        FMixers.push_back(std::move(M));
        // The pointer stays good as FMixers grows: reallocation moves the unique_ptrs, not the
        // mixers they own.
        return FMixers.back().get();
    }

    void AddDevice(const std::string& Pcm, const std::string& Name, bool Capture, TAlsaMixer* Mixer)
    {
        auto D = std::make_unique<TAlsaWaveDevice>(Pcm, Name, Capture, Mixer);
        if (!D->Probe())
            return;
        (Capture ? FInputs : FOutputs).push_back(std::move(D));
    }

    // ALSA's default device: the sound server on most desktops, else the
    // first card through the plug plugin.
    void AddDefault()
    {
        snd_pcm_t* Pcm = nullptr;
        bool Playback = false, Capture = false;
        // The open is only a test and is closed at once. Non-blocking mode makes a busy device
        // fail here instead of holding up construction. Each direction is tested separately, so a
        // playback-only default gives no input.
        if (snd_pcm_open(&Pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0) {
            Playback = true;
            snd_pcm_close(Pcm);
        }
        if (snd_pcm_open(&Pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) >= 0) {
            Capture = true;
            snd_pcm_close(Pcm);
        }
        if (!Playback && !Capture)
            return;
        const std::string Card = CardName("default");
        const std::string Name = Cut(Card.empty() ? "Default" : "Default: " + Card);
        TAlsaMixer* Mixer = AddMixer("default", Name);
        if (Playback)
            AddDevice("default", Name, false, Mixer);
        if (Capture)
            AddDevice("default", Name, true, Mixer);
    }

    // Every card's PCM devices through the plughw plugin, which converts
    // formats and rates the hardware does not take itself.
    void AddCards()
    {
        int Card = -1;
        // Starting from -1 asks for the first card; ALSA sets Card back to -1 after the last one,
        // which ends the loop.
        while (snd_card_next(&Card) >= 0 && Card >= 0) {
            const std::string Hw = "hw:" + std::to_string(Card);
            snd_ctl_t* Ctl = nullptr;
            if (snd_ctl_open(&Ctl, Hw.c_str(), SND_CTL_NONBLOCK) < 0)
                continue;
            snd_ctl_card_info_t* Info = nullptr;
            snd_ctl_card_info_alloca(&Info);
            std::string CardName = "Card " + std::to_string(Card);
            if (snd_ctl_card_info(Ctl, Info) >= 0)
                CardName = snd_ctl_card_info_get_name(Info);
            TAlsaMixer* Mixer = AddMixer(Hw, Cut(CardName));
            int Device = -1;
            // Counts names within this card only; the card name in front is what tells cards
            // apart.
            std::map<std::string, int> Seen;
            while (snd_ctl_pcm_next_device(Ctl, &Device) >= 0 && Device >= 0) {
                for (bool Capture : {false, true}) {
                    snd_pcm_info_t* Pcm = nullptr;
                    snd_pcm_info_alloca(&Pcm);
                    // Device, subdevice and stream select what the query below reports, so they
                    // are set before it.
                    snd_pcm_info_set_device(Pcm, static_cast<unsigned>(Device));
                    snd_pcm_info_set_subdevice(Pcm, 0);
                    snd_pcm_info_set_stream(Pcm, Capture ? SND_PCM_STREAM_CAPTURE
                                                         : SND_PCM_STREAM_PLAYBACK);
                    // Fails when the device has no stream in this direction, so a playback-only
                    // PCM yields just an output.
                    if (snd_ctl_pcm_info(Ctl, Pcm) < 0)
                        continue;
                    std::string PcmName = snd_pcm_info_get_name(Pcm);
                    std::string Name = CardName + ": " + PcmName;
                    if (Name.size() > MAXPNAMELEN - 1)
                        Name = Cut(Name);
                    // Two devices that would read alike get their number.
                    const std::string Key = Name + (Capture ? "/c" : "/p");
                    // Long names are numbered even when first seen, since cutting may have hidden
                    // the part that differed. With MAXPNAMELEN at 32, device 3 gets " #3", the
                    // name is cut to 31 - 3 = 28, and the total is 31 again.
                    if (Seen[Key]++ > 0 || Name.size() > MAXPNAMELEN - 4) {
                        const std::string Suffix = " #" + std::to_string(Device);
                        Name = Cut(Name, MAXPNAMELEN - 1 - Suffix.size()) + Suffix;
                    }
                    AddDevice("plughw:" + std::to_string(Card) + "," + std::to_string(Device), Name,
                              Capture, Mixer);
                }
            }
            snd_ctl_close(Ctl);
        }
    }

    std::vector<std::unique_ptr<TAlsaMixer>> FMixers;
    std::vector<std::unique_ptr<TAlsaWaveDevice>> FOutputs;
    std::vector<std::unique_ptr<TAlsaWaveDevice>> FInputs;
};

} // namespace

std::unique_ptr<TSoundBackend> CreateAlsaBackend()
{
    return std::make_unique<TAlsaBackend>();
}

} // namespace vornik::platform
