// The byte escapes of text for a terminal and for the fields of the
// program's files: what each form escapes, that its reader gives the text
// back, and what the readers refuse.
#include "uEscape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct TCase
{
    std::string Text;
    std::string Printable; // PrintableText
    std::string Backslash; // EscapeBackslash
    std::string Percent;   // EscapePercent
};

const TCase Cases[] = {
    {"Line In", "Line In", "Line In", "Line In"},
    {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd", "a\\x09b\\x0ac\\x0dd", "a%09b%0Ac%0Dd"},
    {"50% \\ 1", "50% \\ 1", "50% \\x5c 1", "50%25 \\ 1"},
    {"\x1b[2J\x7f", "\\x1b[2J\\x7f", "\\x1b[2J\\x7f", "\x1b[2J\x7f"},
    {"\0 nul"s, "\\x00 nul", "\\x00 nul", "\0 nul"s},
    {"Mikrofon \xc2\xb5 \xff", "Mikrofon \xc2\xb5 \xff", "Mikrofon \xc2\xb5 \xff",
     "Mikrofon \xc2\xb5 \xff"},
    {"", "", "", ""},
};

} // namespace

TEST(Escape, EachFormEscapesItsBytesAndReadsBack)
{
    for (const TCase& C : Cases) {
        EXPECT_EQ(PrintableText(C.Text), C.Printable);
        EXPECT_EQ(EscapeBackslash(C.Text), C.Backslash);
        EXPECT_EQ(EscapePercent(C.Text), C.Percent);
        std::string Back;
        ASSERT_TRUE(UnescapeBackslash(C.Backslash, Back)) << C.Backslash;
        EXPECT_EQ(Back, C.Text);
        ASSERT_TRUE(UnescapePercent(C.Percent, Back)) << C.Percent;
        EXPECT_EQ(Back, C.Text);
    }
}

TEST(Escape, ReadersTakeEitherCaseAndRefuseAnIncompleteMarker)
{
    std::string Out;
    EXPECT_TRUE(UnescapeBackslash("\\x5C\\x1B", Out));
    EXPECT_EQ(Out, "\\\x1b");
    EXPECT_TRUE(UnescapePercent("%0a%0D", Out));
    EXPECT_EQ(Out, "\n\r");
    for (const char* Bad : {"\\", "a\\x", "\\x4", "\\x4g", "\\y41", "\\\\"})
        EXPECT_FALSE(UnescapeBackslash(Bad, Out)) << Bad;
    for (const char* Bad : {"%", "50%", "%2", "%2G", "%%25"})
        EXPECT_FALSE(UnescapePercent(Bad, Out)) << Bad;
}
