// The gains the simulated card's mixers give the signal: the playback path
// (the output converter to the fixture) and the recording path (the fixture
// to the input converter), worked out from the controls' values.
#include "uSimCardImpl.h"

namespace vornik::platform::sim {

namespace {

// The mixer's first destination of the given target type (the wave output or
// input it serves), or none.
const TLineRec* DestinationFor(const TSimMixer& M, DWORD TargetType)
{
    for (int d = 0; d < M.DestinationCount(); ++d)
        if (M.SimLayout().Destinations[size_t(d)].TargetType == TargetType)
            return M.Destination(d);
    return nullptr;
}

// The value of channel ch of a control.
DWORD ValueOf(const TCtl& c, int ch)
{
    return c.Values[std::min<DWORD>(DWORD(ch), c.Channels - 1)];
}

// Linear gain 0..1 of channel ch of a volume control; 1 when absent.
double Gain(const TCtl* c, int ch)
{
    if (!c || c->Def.Maximum <= c->Def.Minimum)
        return 1;
    return double(ValueOf(*c, ch) - c->Def.Minimum) / double(c->Def.Maximum - c->Def.Minimum);
}

bool Muted(const TCtl* c, int ch)
{
    return c && ValueOf(*c, ch) != 0;
}

// What a line with this volume and mute passes of channel ch.
double Passed(const TCtl* Volume, const TCtl* Mute, int ch)
{
    return Muted(Mute, ch) ? 0 : Gain(Volume, ch);
}

} // namespace

void TSimCardImpl::FindGainPaths() const
{
    GainPathsFound = true;
    if (const TSimMixer* m = MixerOf(TSimDir::Output)) {
        if (const TLineRec* dst = DestinationFor(*m, MIXERLINE_TARGETTYPE_WAVEOUT)) {
            TPlaybackPath& p = PlaybackPath;
            p.Volume = m->First(*dst, MIXERCONTROL_CONTROLTYPE_VOLUME);
            p.Mute = m->First(*dst, MIXERCONTROL_CONTROLTYPE_MUTE);
            const TLineRec* wave = nullptr;
            const auto& sources = m->SimLayout().Destinations[size_t(dst->Dest)].Sources;
            for (size_t s = 0; s < sources.size() && !wave; ++s)
                if (sources[s].Signal == TLineSignal::Wave)
                    wave = m->SourceLine(dst->Dest, int(s));
            if (wave) {
                p.Wave = true;
                p.WaveVolume = m->First(*wave, MIXERCONTROL_CONTROLTYPE_VOLUME);
                p.WaveMute = m->First(*wave, MIXERCONTROL_CONTROLTYPE_MUTE);
            }
        }
    }
    if (const TSimMixer* m = MixerOf(TSimDir::Input)) {
        if (const TLineRec* dst = DestinationFor(*m, MIXERLINE_TARGETTYPE_WAVEIN)) {
            TRecordingPath& p = RecordingPath;
            p.Mixed = true;
            p.Selector = m->FirstSelector(*dst);
            const auto& sources = m->SimLayout().Destinations[size_t(dst->Dest)].Sources;
            for (size_t s = 0; s < sources.size(); ++s) {
                if (sources[s].Signal != TLineSignal::Fixture)
                    continue;
                const TLineRec* l = m->SourceLine(dst->Dest, int(s));
                p.Fixture.push_back({int(s), m->First(*l, MIXERCONTROL_CONTROLTYPE_VOLUME),
                                     m->First(*l, MIXERCONTROL_CONTROLTYPE_MUTE)});
            }
            p.Volume = m->First(*dst, MIXERCONTROL_CONTROLTYPE_VOLUME);
            p.Mute = m->First(*dst, MIXERCONTROL_CONTROLTYPE_MUTE);
        }
    }
}

void TSimCardImpl::PlaybackGains(double g[2]) const
{
    if (!GainPathsFound)
        FindGainPaths();
    const TPlaybackPath& p = PlaybackPath;
    for (int c = 0; c < 2; ++c) {
        g[c] = Passed(p.Volume, p.Mute, c) * (p.Wave ? Passed(p.WaveVolume, p.WaveMute, c) : 1);
    }
}

void TSimCardImpl::RecordingGains(double g[2]) const
{
    g[0] = g[1] = 1;
    if (!GainPathsFound)
        FindGainPaths();
    const TRecordingPath& p = RecordingPath;
    if (!p.Mixed)
        return;
    const TCtl* sel = p.Selector;
    double sum[2] = {0, 0};
    for (const TRecordingSource& l : p.Fixture) {
        bool active = false;
        if (sel) {
            // With a selector, the selection decides; line mutes do not count.
            for (DWORD i = 0; i < sel->Items; ++i)
                if (sel->Def.ItemSource[i] == l.Source && sel->Values[i] != 0)
                    active = true;
        }
        for (int c = 0; c < 2; ++c) {
            const bool on = sel ? active : !Muted(l.Mute, c);
            if (on)
                sum[c] += Gain(l.Volume, c);
        }
    }
    for (int c = 0; c < 2; ++c)
        g[c] = sum[c] * Passed(p.Volume, p.Mute, c);
}

} // namespace vornik::platform::sim
