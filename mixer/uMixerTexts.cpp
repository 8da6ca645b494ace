/*
 * Turns MIXERLINEA and MIXERCONTROLA records into single lines of text for logs and reports. Each
 * public function comes as a pair: the form with an output string builds the text, and the form
 * that returns a string calls it. The building goes from left to right: FieldText cuts the quoted
 * name out of its fixed field, a lookup function supplies the type tag, and the numbers follow.
 * Nothing is kept between calls, and no mixer function is called, so the text shows just what the
 * record holds.
 */
#include "uMixerTexts.h"

#include <cstring>

namespace {

// A fixed-size name field up to its first NUL (the whole field when it has none).
std::string FieldText(const CHAR* Field, std::size_t Size)
{
    // The search stops at Size, so a field filled to its last character is not read past its end.
    // A 64-byte field holding "Master" has its NUL at offset 6, which gives n = 6.
    const void* nul = std::memchr(Field, 0, Size);
    const std::size_t n =
        nul ? static_cast<std::size_t>(static_cast<const CHAR*>(nul) - Field) : Size;
    return std::string(Field, n);
}

// The lookup functions return string literals, so the caller has nothing to free. An unknown value
// gives "" and not a null pointer, because the callers append the result to a std::string without
// a check.
const char* TargetTypeText(DWORD Type)
{
    switch (Type) {
    case MIXERLINE_TARGETTYPE_UNDEFINED:
        return "[UNDEFINED]";
    case MIXERLINE_TARGETTYPE_WAVEOUT:
        return "[WAVEOUT]";
    case MIXERLINE_TARGETTYPE_WAVEIN:
        return "[WAVEIN]";
    case MIXERLINE_TARGETTYPE_MIDIOUT:
        return "[MIDIOUT]";
    case MIXERLINE_TARGETTYPE_MIDIIN:
        return "[MIDIIN]";
    case MIXERLINE_TARGETTYPE_AUX:
        return "[AUX]";
    default:
        return "";
    }
}

// Destination and source types have distinct values in one numbering, so a single switch serves
// both kinds of line. The DST_ or SRC_ prefix is what tells them apart in the text.
const char* ComponentTypeText(DWORD Type)
{
    switch (Type) {
    case MIXERLINE_COMPONENTTYPE_DST_UNDEFINED:
        return "<DST_UNDEFINED>";
    case MIXERLINE_COMPONENTTYPE_DST_DIGITAL:
        return "<DST_DIGITAL>";
    case MIXERLINE_COMPONENTTYPE_DST_LINE:
        return "<DST_LINE>";
    case MIXERLINE_COMPONENTTYPE_DST_MONITOR:
        return "<DST_MONITOR>";
    case MIXERLINE_COMPONENTTYPE_DST_SPEAKERS:
        return "<DST_SPEAKERS>";
    case MIXERLINE_COMPONENTTYPE_DST_HEADPHONES:
        return "<DST_HEADPHONES>";
    case MIXERLINE_COMPONENTTYPE_DST_TELEPHONE:
        return "<DST_TELEPHONE>";
    case MIXERLINE_COMPONENTTYPE_DST_WAVEIN:
        return "<DST_WAVEIN>";
    case MIXERLINE_COMPONENTTYPE_DST_VOICEIN:
        return "<DST_VOICEIN>";
    case MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED:
        return "<SRC_UNDEFINED>";
    case MIXERLINE_COMPONENTTYPE_SRC_DIGITAL:
        return "<SRC_DIGITAL>";
    case MIXERLINE_COMPONENTTYPE_SRC_LINE:
        return "<SRC_LINE>";
    case MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE:
        return "<SRC_MICROPHONE>";
    case MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER:
        return "<SRC_SYNTHESIZER>";
    case MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC:
        return "<SRC_COMPACTDISC>";
    case MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE:
        return "<SRC_TELEPHONE>";
    case MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER:
        return "<SRC_PCSPEAKER>";
    case MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT:
        return "<SRC_WAVEOUT>";
    case MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY:
        return "<SRC_AUXILIARY>";
    case MIXERLINE_COMPONENTTYPE_SRC_ANALOG:
        return "<SRC_ANALOG>";
    default:
        return "";
    }
}

// Compares the whole type value, never just its class or unit bits. Related types differ only by a
// small offset, for example MUTE from BOOLEAN or VOLUME from FADER, so masking the value first
// would merge them.
const char* ControlTypeText(DWORD Type)
{
    switch (Type) {
    case MIXERCONTROL_CONTROLTYPE_CUSTOM:
        return "<CUSTOM>";
    case MIXERCONTROL_CONTROLTYPE_BOOLEANMETER:
        return "<BOOLEANMETER>";
    case MIXERCONTROL_CONTROLTYPE_SIGNEDMETER:
        return "<SIGNEDMETER>";
    case MIXERCONTROL_CONTROLTYPE_PEAKMETER:
        return "<PEAKMETER>";
    case MIXERCONTROL_CONTROLTYPE_UNSIGNEDMETER:
        return "<UNSIGNEDMETER>";
    case MIXERCONTROL_CONTROLTYPE_BOOLEAN:
        return "<BOOLEAN>";
    case MIXERCONTROL_CONTROLTYPE_ONOFF:
        return "<ONOFF>";
    case MIXERCONTROL_CONTROLTYPE_MUTE:
        return "<MUTE>";
    case MIXERCONTROL_CONTROLTYPE_MONO:
        return "<MONO>";
    case MIXERCONTROL_CONTROLTYPE_LOUDNESS:
        return "<LOUDNESS>";
    case MIXERCONTROL_CONTROLTYPE_STEREOENH:
        return "<STEREOENH>";
    case MIXERCONTROL_CONTROLTYPE_BUTTON:
        return "<BUTTON>";
    case MIXERCONTROL_CONTROLTYPE_SIGNED:
        return "<SIGNED>";
    case MIXERCONTROL_CONTROLTYPE_UNSIGNED:
        return "<UNSIGNED>";
    case MIXERCONTROL_CONTROLTYPE_DECIBELS:
        return "<DECIBELS>";
    case MIXERCONTROL_CONTROLTYPE_PERCENT:
        return "<PERCENT>";
    case MIXERCONTROL_CONTROLTYPE_SLIDER:
        return "<SLIDER>";
    case MIXERCONTROL_CONTROLTYPE_PAN:
        return "<PAN>";
    case MIXERCONTROL_CONTROLTYPE_QSOUNDPAN:
        return "<QSOUNDPAN>";
    case MIXERCONTROL_CONTROLTYPE_FADER:
        return "<FADER>";
    case MIXERCONTROL_CONTROLTYPE_VOLUME:
        return "<VOLUME>";
    case MIXERCONTROL_CONTROLTYPE_BASS:
        return "<BASS>";
    case MIXERCONTROL_CONTROLTYPE_TREBLE:
        return "<TREBLE>";
    case MIXERCONTROL_CONTROLTYPE_EQUALIZER:
        return "<EQUALIZER>";
    case MIXERCONTROL_CONTROLTYPE_MICROTIME:
        return "<MICROTIME>";
    case MIXERCONTROL_CONTROLTYPE_MILLITIME:
        return "<MILLITIME>";
    case MIXERCONTROL_CONTROLTYPE_SINGLESELECT:
        return "<SINGLESELECT>";
    case MIXERCONTROL_CONTROLTYPE_MUX:
        return "<MUX>";
    case MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT:
        return "<MULTIPLESELECT>";
    case MIXERCONTROL_CONTROLTYPE_MIXER:
        return "<MIXER>";
    default:
        return "";
    }
}

} // namespace

void MixerLineToStr(const MIXERLINEA& Line, std::string& Text)
{
    // The assignment drops whatever Text held; the lines after it append. A full result reads
    // "Master": [WAVEOUT] <DST_SPEAKERS> Ch= 2 Ctrls= 3. With an unknown target type the
    // separators stay, leaving two spaces after the colon.
    Text = '"' + FieldText(Line.szName, sizeof Line.szName) + "\": ";
    Text += TargetTypeText(Line.Target.dwType);
    Text += ' ';
    Text += ComponentTypeText(Line.dwComponentType);
    Text += " Ch= " + std::to_string(Line.cChannels);
    Text += " Ctrls= " + std::to_string(Line.cControls);
}

// Shares the other form's code, so a change of layout made there reaches both.
std::string MixerLineToStr(const MIXERLINEA& Line)
{
    std::string text;
    MixerLineToStr(Line, text);
    return text;
}

void MixerControlToStr(const MIXERCONTROLA& Control, std::string& Text)
{
    // As with the lines, assignment first, so a string can be reused from one control to the next.
    Text = '"' + FieldText(Control.szName, sizeof Control.szName) + "\" ";
    Text += ControlTypeText(Control.dwControlType);
    Text += " |";
    // The flags are tested one by one, since several can be set together. Each word brings its own
    // spaces: DISABLED alone gives "| DISABLED |", DISABLED with UNIFORM has two spaces between
    // the words, and no flag at all gives "||".
    if (Control.fdwControl & MIXERCONTROL_CONTROLF_DISABLED)
        Text += " DISABLED ";
    if (Control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE)
        Text += " MULTIPLE ";
    if (Control.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM)
        Text += " UNIFORM ";
    // Written for every control, though the count has a meaning only for one flagged MULTIPLE.
    Text += "| Multi= " + std::to_string(Control.cMultipleItems);
    Text += " ID= " + std::to_string(Control.dwControlID);
}

std::string MixerControlToStr(const MIXERCONTROLA& Control)
{
    std::string text;
    MixerControlToStr(Control, text);
    return text;
}
