// The one-line texts of mixer lines and controls.
#include "uMixerTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The 64-character cases need a name that fills the field exactly. If the field had another size,
// they would no longer test a name without a closing NUL.
static_assert(sizeof(MIXERLINEA::szName) == 64);

// Builds a control as a driver would hand it over, with all fields that are not set here at zero.
// Short names therefore end in NUL characters, while a 64-character name has none.
MIXERCONTROLA MakeControl(const std::string& Name, DWORD Type, DWORD Flags, DWORD Items, DWORD Id)
{
    MIXERCONTROLA c{};
    c.cbStruct = sizeof c;
    c.dwControlID = Id;
    c.dwControlType = Type;
    c.fdwControl = Flags;
    c.cMultipleItems = Items;
    // The copy is cut at the field's size and adds no terminator of its own. A string copy would
    // need a 65th byte for Name64 and write past the field.
    std::memcpy(c.szName, Name.data(), std::min(Name.size(), sizeof c.szName));
    return c;
}

// The counterpart of MakeControl for lines, with the same rule for names: zero-filled when short,
// unterminated at 64 characters, cut when longer. The line ID and the other unset fields stay
// zero, since the texts tested here do not show them.
MIXERLINEA MakeLine(const std::string& Name, DWORD Target, DWORD Component, DWORD Channels,
                    DWORD Controls)
{
    MIXERLINEA l{};
    l.cbStruct = sizeof l;
    l.Target.dwType = Target;
    l.dwComponentType = Component;
    l.cChannels = Channels;
    l.cControls = Controls;
    std::memcpy(l.szName, Name.data(), std::min(Name.size(), sizeof l.szName));
    return l;
}

// Fills all 64 characters of a name field.
const std::string Name64 = "Front Panel Headphone Output Volume Control With A Long Name 123";

// One control and its complete text. What names the case in the test output, so it must be unique
// and usable as a test name.
struct TControlCase
{
    const char* What;
    MIXERCONTROLA Control;
    const char* Expected;
};

class ControlTextTest : public ::testing::TestWithParam<TControlCase>
{
};

TEST_P(ControlTextTest, ReadsAsExpected)
{
    // Guards the constant itself: were Name64 shortened by an edit, its case would still pass but
    // would no longer cover a name without a NUL.
    ASSERT_EQ(Name64.size(), 64u);
    // The string starts with other content so that a function that appends instead of replacing is
    // caught.
    std::string text = "old text";
    MixerControlToStr(GetParam().Control, text);
    EXPECT_EQ(text, GetParam().Expected);
    // The overload that returns the text must agree with the one that fills a string.
    EXPECT_EQ(MixerControlToStr(GetParam().Control), GetParam().Expected);
}

// Each flag word has a blank on both sides, between two bars. No flags thus give "||", one flag
// would give single blanks, and two flags meet with two blanks, as in "| MULTIPLE  UNIFORM |". A
// type without a text leaves its surrounding blanks in place, hence the two after "Odd". IDs print
// unsigned, so 0xFFFFFFFF reads 4294967295 and not -1.
INSTANTIATE_TEST_SUITE_P(
    Mixer, ControlTextTest,
    ::testing::Values(
        TControlCase{"NoFlags_TwoBarsSideBySide",
                     MakeControl("Master Volume", MIXERCONTROL_CONTROLTYPE_VOLUME, 0, 0, 3),
                     "\"Master Volume\" <VOLUME> || Multi= 0 ID= 3"},
        TControlCase{"MultipleUniformMux_TwoBlanksBetweenFlags",
                     MakeControl("Recording Source", MIXERCONTROL_CONTROLTYPE_MUX,
                                 MIXERCONTROL_CONTROLF_MULTIPLE | MIXERCONTROL_CONTROLF_UNIFORM, 5,
                                 10),
                     "\"Recording Source\" <MUX> | MULTIPLE  UNIFORM | Multi= 5 ID= 10"},
        TControlCase{"AllFlags_DisabledFirst",
                     MakeControl("Mix", MIXERCONTROL_CONTROLTYPE_MIXER,
                                 MIXERCONTROL_CONTROLF_DISABLED | MIXERCONTROL_CONTROLF_MULTIPLE |
                                     MIXERCONTROL_CONTROLF_UNIFORM,
                                 2, 7),
                     "\"Mix\" <MIXER> | DISABLED  MULTIPLE  UNIFORM | Multi= 2 ID= 7"},
        TControlCase{"UnknownType_NoTypeTextAndUnsignedId",
                     MakeControl("Odd", 0x12345678, 0, 0, 0xFFFFFFFF),
                     "\"Odd\"  || Multi= 0 ID= 4294967295"},
        TControlCase{"NameOf64CharactersWithoutNul_WrittenWhole",
                     MakeControl(Name64, MIXERCONTROL_CONTROLTYPE_MUTE, 0, 0, 1),
                     "\"Front Panel Headphone Output Volume Control With A Long Name 123\" "
                     "<MUTE> || Multi= 0 ID= 1"}),
    [](const auto& Info) { return std::string(Info.param.What); });

// One line and its complete text, built and named like TControlCase.
struct TLineCase
{
    const char* What;
    MIXERLINEA Line;
    const char* Expected;
};

class LineTextTest : public ::testing::TestWithParam<TLineCase>
{
};

TEST_P(LineTextTest, ReadsAsExpected)
{
    // As with the controls, earlier content must be replaced and not extended.
    std::string text = "old text";
    MixerLineToStr(GetParam().Line, text);
    EXPECT_EQ(text, GetParam().Expected);
}

// The target and component texts are independent, and an unknown one becomes empty while the
// blanks around it stay. Target type 7 therefore leaves two blanks after the colon, and component
// 0x2000 leaves two before "Ch=". The last case also shows that the channel count prints unsigned.
INSTANTIATE_TEST_SUITE_P(
    Mixer, LineTextTest,
    ::testing::Values(TLineCase{"Speakers",
                                MakeLine("Master Volume", MIXERLINE_TARGETTYPE_WAVEOUT,
                                         MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 2, 2),
                                "\"Master Volume\": [WAVEOUT] <DST_SPEAKERS> Ch= 2 Ctrls= 2"},
                      TLineCase{"TargetType7_TwoBlanksAfterColon",
                                MakeLine("Line In", 7, MIXERLINE_COMPONENTTYPE_SRC_LINE, 2, 2),
                                "\"Line In\":  <SRC_LINE> Ch= 2 Ctrls= 2"},
                      TLineCase{"UnknownComponent_NoComponentText",
                                MakeLine("Aux", MIXERLINE_TARGETTYPE_AUX, 0x2000, 1, 0),
                                "\"Aux\": [AUX]  Ch= 1 Ctrls= 0"},
                      TLineCase{
                          "NameOf64CharactersWithoutNul_WrittenWhole",
                          MakeLine(Name64, MIXERLINE_TARGETTYPE_UNDEFINED,
                                   MIXERLINE_COMPONENTTYPE_DST_UNDEFINED, 4294967295u, 0),
                          "\"Front Panel Headphone Output Volume Control With A Long Name 123\": "
                          "[UNDEFINED] <DST_UNDEFINED> Ch= 4294967295 Ctrls= 0"}),
    [](const auto& Info) { return std::string(Info.param.What); });

// Every type text, as the report and the error lines show it.
TEST(MixerTypeTexts, EveryKnownTypeHasItsText)
{
    // Plain numbers stand here instead of the header's constants, so each text is tied to the
    // actual value that a driver reports.
    const std::pair<DWORD, const char*> targets[] = {{0, "[UNDEFINED]"}, {1, "[WAVEOUT]"},
                                                     {2, "[WAVEIN]"},    {3, "[MIDIOUT]"},
                                                     {4, "[MIDIIN]"},    {5, "[AUX]"}};
    // Component 0x5000 has no text, so only the target part varies. Type 2 must read "[WAVEIN]"
    // followed by two blanks, one from each side of the empty component.
    for (const auto& [type, text] : targets)
        EXPECT_EQ(MixerLineToStr(MakeLine("L", type, 0x5000, 1, 0)),
                  std::string("\"L\": ") + text + "  Ch= 1 Ctrls= 0");

    // Destinations count up from 0 and sources from 0x1000, so the two ranges have to be told
    // apart: 2 is "<DST_LINE>" while 0x1002 is "<SRC_LINE>".
    const std::pair<DWORD, const char*> components[] = {
        {0, "<DST_UNDEFINED>"},       {1, "<DST_DIGITAL>"},          {2, "<DST_LINE>"},
        {3, "<DST_MONITOR>"},         {4, "<DST_SPEAKERS>"},         {5, "<DST_HEADPHONES>"},
        {6, "<DST_TELEPHONE>"},       {7, "<DST_WAVEIN>"},           {8, "<DST_VOICEIN>"},
        {0x1000, "<SRC_UNDEFINED>"},  {0x1001, "<SRC_DIGITAL>"},     {0x1002, "<SRC_LINE>"},
        {0x1003, "<SRC_MICROPHONE>"}, {0x1004, "<SRC_SYNTHESIZER>"}, {0x1005, "<SRC_COMPACTDISC>"},
        {0x1006, "<SRC_TELEPHONE>"},  {0x1007, "<SRC_PCSPEAKER>"},   {0x1008, "<SRC_WAVEOUT>"},
        {0x1009, "<SRC_AUXILIARY>"},  {0x100A, "<SRC_ANALOG>"}};
    // Target 9 has no text, so here the two blanks fall after the colon and only the component
    // part varies.
    for (const auto& [type, text] : components)
        EXPECT_EQ(MixerLineToStr(MakeLine("L", 9, type, 1, 0)),
                  std::string("\"L\":  ") + text + " Ch= 1 Ctrls= 0");
    // These are the first values past each range: 9 follows the last destination, 8, and 0x100B
    // follows the last source, 0x100A. With both texts empty, three blanks remain between the
    // colon and "Ch=". A table read one entry too far would show here.
    EXPECT_EQ(MixerLineToStr(MakeLine("L", 9, 9, 1, 0)), "\"L\":   Ch= 1 Ctrls= 0");
    EXPECT_EQ(MixerLineToStr(MakeLine("L", 9, 0x100B, 1, 0)), "\"L\":   Ch= 1 Ctrls= 0");

    // Many values differ only in their lowest digits, such as 0x20010000 for "<BOOLEAN>" and
    // 0x20010002 for "<MUTE>", so the lookup has to compare the whole value. Zero is a known type
    // too, "<CUSTOM>", and must not be treated as missing.
    const std::pair<DWORD, const char*> controls[] = {{0, "<CUSTOM>"},
                                                      {0x10010000, "<BOOLEANMETER>"},
                                                      {0x10020000, "<SIGNEDMETER>"},
                                                      {0x10020001, "<PEAKMETER>"},
                                                      {0x10030000, "<UNSIGNEDMETER>"},
                                                      {0x20010000, "<BOOLEAN>"},
                                                      {0x20010001, "<ONOFF>"},
                                                      {0x20010002, "<MUTE>"},
                                                      {0x20010003, "<MONO>"},
                                                      {0x20010004, "<LOUDNESS>"},
                                                      {0x20010005, "<STEREOENH>"},
                                                      {0x21010000, "<BUTTON>"},
                                                      {0x30020000, "<SIGNED>"},
                                                      {0x30030000, "<UNSIGNED>"},
                                                      {0x30040000, "<DECIBELS>"},
                                                      {0x30050000, "<PERCENT>"},
                                                      {0x40020000, "<SLIDER>"},
                                                      {0x40020001, "<PAN>"},
                                                      {0x40020002, "<QSOUNDPAN>"},
                                                      {0x50030000, "<FADER>"},
                                                      {0x50030001, "<VOLUME>"},
                                                      {0x50030002, "<BASS>"},
                                                      {0x50030003, "<TREBLE>"},
                                                      {0x50030004, "<EQUALIZER>"},
                                                      {0x60030000, "<MICROTIME>"},
                                                      {0x61030000, "<MILLITIME>"},
                                                      {0x70010000, "<SINGLESELECT>"},
                                                      {0x70010001, "<MUX>"},
                                                      {0x71010000, "<MULTIPLESELECT>"},
                                                      {0x71010001, "<MIXER>"}};
    // Flags, item count and ID are held constant, so a failure here points to the type text alone.
    for (const auto& [type, text] : controls)
        EXPECT_EQ(MixerControlToStr(MakeControl("C", type, 0, 0, 1)),
                  std::string("\"C\" ") + text + " || Multi= 0 ID= 1");
    // This value shares its upper half with "<BOOLEAN>" and "<MUTE>" but is not in the table. It
    // must give no text, without falling back to a relative.
    EXPECT_EQ(MixerControlToStr(MakeControl("C", 0x20012277, 0, 0, 1)), "\"C\"  || Multi= 0 ID= 1");
}

} // namespace
