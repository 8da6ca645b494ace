// The settings file module (Windows profile semantics) and the program file
// paths with their fallback folder.
#include "uAppPaths.h"
#include "uIniFile.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vornik::platform;

namespace {

// Gives each test a folder of its own, named from the process id and the test's name, so tests run
// side by side do not touch each other's file. The file at Path does not exist until Write or a
// TIniFile write makes it.
class IniFile : public ::testing::Test
{
protected:
    fs::path Dir;
    std::string Path;
    void SetUp() override
    {
        Dir = fs::temp_directory_path() /
              ("vornik_ini_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left under the same name by a run that was cut short would bring its old
        // vornik.ini into this test.
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        Path = (Dir / "vornik.ini").string();
    }
    void TearDown() override { fs::remove_all(Dir); }
    // Replaces the whole file. Binary mode keeps line ends and a byte order mark as given, and the
    // temporary stream is closed at the end of the statement, so the text is on disk before a
    // TIniFile opens it.
    void Write(const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }
    // Fetches the raw bytes without going through TIniFile, so tests can check comments, blank
    // lines and spelling too. A file that cannot be opened gives an empty string.
    std::string Read()
    {
        std::ifstream in(Path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

struct TIntCase
{
    const char* Text;
    int Want;
};

TEST_F(IniFile, ReadInteger_DecimalHexAndBadValues)
{
    // The default, -5, is the result of no valid row, so a refused text cannot pass for a parsed
    // one. The whole trimmed text has to be a number: "12abc" gives -5, not 12. 2147483648, one
    // past the largest 32-bit int, is refused rather than wrapped or clamped, and a sign may stand
    // before the hex prefix: "-0x10" is -16.
    const TIntCase cases[] = {
        {"1", 1},
        {"0x1", 1},
        {"0X1F", 31},
        {"-7", -7},
        {"+3", 3},
        {"  42  ", 42},
        {"2147483647", 2147483647},
        {"0x7fffffff", 2147483647},
        {"-0x10", -16},
        {"", -5},
        {"abc", -5},
        {"1.5", -5},
        {"12abc", -5},
        {"0x", -5},
        {"2147483648", -5},
        {"0xG", -5},
        {"--1", -5},
        {"- 1", -5},
    };
    for (const auto& c : cases) {
        Write(std::string("[Vornik]\nOutput=") + c.Text + "\n");
        EXPECT_EQ(TIniFile(Path).ReadInteger("Vornik", "Output", -5), c.Want) << c.Text;
    }
}

struct TFloatCase
{
    const char* Text;
    // Long double like the value read: EXPECT_EQ compares exactly, and 4.7 written as a double
    // would differ from 4.7L.
    long double Want;
};

TEST_F(IniFile, ReadFloat_FullStopWhateverTheLocale)
{
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale call may overwrite the string the pointer refers to.
    const std::string saved = old ? old : "C";
    // Where the locale is missing, the call changes nothing and the cases run under the current
    // one. Where it is set, a parser that follows the locale would accept "4,7" and stop at the
    // full stop in "4.7".
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // a comma locale where installed
    const TFloatCase cases[] = {{"4.7", 4.7L},   {"10", 10},  {"0.22", 0.22L}, {"1e-3", 1e-3L},
                                {"-2.5", -2.5L}, {"+1", 1},   {"4,7", 99},     {"", 99},
                                {"nan", 99},     {"inf", 99}, {"1.2.3", 99},   {"x", 99}};
    for (const auto& c : cases) {
        Write(std::string("[Vornik]\nReference resistor=") + c.Text + "\n");
        EXPECT_EQ(TIniFile(Path).ReadFloat("Vornik", "Reference resistor", 99), c.Want) << c.Text;
    }
    // Reached even when a case fails, since EXPECT_EQ does not leave the function. With ASSERT_EQ
    // in the loop a failure would skip this and leave the comma locale to later tests.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(IniFile, Names_CaseInsensitive_ValuesTrimmed_MissingGivesDefault)
{
    Write("\xEF\xBB\xBF[vornik]\r\n; a comment\r\n  swap l<->r =  2 \nSourceIn=\n"
          "Quoted=\" a b \"\n[Other]\nKey=v\n");
    const TIniFile ini(Path);
    // The outer quotes are taken off and the blanks inside them stay, while the unquoted "  2 "
    // below is trimmed to "2".
    EXPECT_EQ(ini.ReadString("Vornik", "Quoted", ""), " a b ");
    EXPECT_TRUE(ini.ReadBool("Vornik", "Swap L<->R", false));
    EXPECT_EQ(ini.ReadString("VORNIK", "SWAP L<->R", ""), "2");
    EXPECT_EQ(ini.ReadInteger("Vornik", "SourceIn", 3), 3); // empty value
    EXPECT_EQ(ini.ReadString("Vornik", "Key", "d"), "d");   // in another section
    EXPECT_EQ(ini.ReadString("Missing", "Key", "d"), "d");
    EXPECT_TRUE(ini.SectionExists("OTHER"));
    // Keys come in file order and in the file's own spelling. The comment line is left out, and
    // SourceIn is listed although its value is empty.
    EXPECT_EQ(ini.ReadSection("Vornik"),
              (std::vector<std::string>{"swap l<->r", "SourceIn", "Quoted"}));
    EXPECT_EQ(TIniFile((Dir / "none.ini").string()).ReadInteger("Vornik", "Output", 7), 7);
}

TEST_F(IniFile, Write_KeepsEverythingElseAsItWas)
{
    const std::string before = "; settings\n[Simulator]\nComponent=10uF\n\n[Vornik]\n"
                               "Output=0\nswap l<->r=1\n\n[Tail]\nX=1\n";
    Write(before);
    TIniFile ini(Path);
    // The key's line takes the caller's spelling, OUTPUT, while the section header stays [Vornik]
    // although it was asked for as "vornik".
    ini.WriteInteger("vornik", "OUTPUT", 2);              // replaced in place
    ini.WriteFloat("Vornik", "Reference resistor", 4.7L); // appended to its section
    ini.WriteBool("Vornik", "Swap L<->R", false);
    ini.WriteString("New", "Key", "value");
    // The new key goes right after the section's last key, before the blank line that parts it
    // from [Tail]. A section that is not there yet is added at the end of the file, after a blank
    // line.
    EXPECT_EQ(Read(), "; settings\n[Simulator]\nComponent=10uF\n\n[Vornik]\nOUTPUT=2\n"
                      "Swap L<->R=0\nReference resistor=4.7\n\n[Tail]\nX=1\n\n[New]\nKey=value\n");
    EXPECT_EQ(ini.ReadFloat("Vornik", "Reference resistor", 0), 4.7L);
}

TEST_F(IniFile, FloatText_ShortestWithFullStop)
{
    // Fifteen significant digits with trailing zeros dropped: 4.7L gives "4.7" and a third gives
    // fifteen threes. Small values take an exponent of at least two digits, as in "1e-07".
    const std::pair<long double, const char*> cases[] = {{10, "10"},
                                                         {4.7L, "4.7"},
                                                         {0.22L, "0.22"},
                                                         {0, "0"},
                                                         {-1.5L, "-1.5"},
                                                         {1e-7L, "1e-07"},
                                                         {1.0L / 3, "0.333333333333333"}};
    for (auto [v, t] : cases)
        EXPECT_EQ(TIniFile::FloatToText(v), t);
}

TEST_F(IniFile, Write_FileCannotBeMade_Throws)
{
    TIniFile ini((Dir / "missing" / "vornik.ini").string());
    // The folder is not made for the caller. A file that cannot be written raises an exception,
    // unlike a name or value that cannot be stored, for which the write returns false. The read
    // below then gives its default 4, not the 1 that failed to reach the file.
    EXPECT_THROW(ini.WriteInteger("Vornik", "Output", 1), EIniFileError);
    EXPECT_EQ(ini.ReadInteger("Vornik", "Output", 4), 4);
}

TEST_F(IniFile, Write_NamesAndValuesTheReaderCannotReadBack_Refused)
{
    Write("[Vornik]\nOutput=1\n[Simulator]\nComponent=10uF\n");
    const std::string before = Read();
    TIniFile ini(Path);
    // Each pair would read back as something else. With "a=b" the line would be "a=b=7", which is
    // key "a" with the value "b=7", as the first equals sign ends the key.
    const std::pair<std::string, std::string> names[] = {
        {"Vornik", ""},
        {"Vornik", "a=b"},
        {"Vor]nik", "a"},
        {"", "a"},
        {" Vornik", "a"},
        {"Vor\nnik", "a"},
        {"Vornik", "a\n[Vornik]\nOutput"}, // would inject a section
        {"Vornik", "a\rb"},
        {"Vornik", "[Simulator"}, // would hide the next section
        {"Vornik", "; a"},        // a comment
        {"Vornik", "#a"},
        {"Vornik", "Output "}, // stored trimmed, another key
        {"Vornik", " Output"},
    };
    for (const auto& [section, key] : names)
        EXPECT_FALSE(ini.WriteString(section, key, "7")) << "[" << section << "] " << key;
    EXPECT_FALSE(ini.WriteString("Vornik", "Output", "1\n2"));
    EXPECT_FALSE(ini.WriteString("Vornik", "Output", "1\r"));
    EXPECT_FALSE(ini.WriteInteger("Vornik", "Output\n", 2));
    // A refused write leaves the file as it was, byte for byte.
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(ini.ReadInteger("Vornik", "Output", 0), 1);
    EXPECT_EQ(ini.ReadString("Simulator", "Component", ""), "10uF");
}

TEST_F(IniFile, Write_WhatIsWrittenReadsBackAsItWas)
{
    TIniFile ini(Path);
    // Since reading takes off outer quotes and blanks, values that have their own must be stored
    // so that these survive. An empty string must come back empty, not as the default.
    for (const std::string v : {"\"quoted\"", "'single'", " blanks ", "\"", "\"\"", "a \"b\" c", "",
                                "x=y", "; not a comment", "[not a section]", "\"a\" \"b\""}) {
        ASSERT_TRUE(ini.WriteString("Vornik", "Text", v)) << v;
        EXPECT_EQ(ini.ReadString("Vornik", "Text", "default"), v) << Read();
    }
    for (const std::string k : {"Swap L<->R", "a]b", "x\"y\"", "Key;1"}) {
        ASSERT_TRUE(ini.WriteString("Vornik", k, "v")) << k;
        EXPECT_EQ(ini.ReadString("Vornik", k, "default"), "v") << k;
    }
    // 1e-400 and 1e4000 lie outside the range of a double, so they survive only if both writing
    // and reading work in long double. 4.7 has to stay last: the check at the end of the test
    // expects it to be the stored value.
    for (const long double f : {1e-400L, -2.5e300L, 1e4000L, 0.0L, 4.7L}) {
        ASSERT_TRUE(ini.WriteFloat("Vornik", "Reference resistor", f)) << f;
        const long double back = ini.ReadFloat("Vornik", "Reference resistor", 99);
        // Rounding to fifteen digits moves a value by at most 5 parts in 1e15, which is within
        // this bound. For 0 the bound is 0, so zero must come back exactly.
        EXPECT_LE(std::fabs(back - f), 1e-14L * std::fabs(f)) << f;
    }
    // A value the reader would not take is refused, and the stored one stays.
    for (const long double f : {std::numeric_limits<long double>::quiet_NaN(),
                                std::numeric_limits<long double>::infinity(),
                                -std::numeric_limits<long double>::infinity(),
                                std::numeric_limits<long double>::denorm_min(), 1e-4940L})
        EXPECT_FALSE(ini.WriteFloat("Vornik", "Reference resistor", f)) << f;
    EXPECT_EQ(ini.ReadFloat("Vornik", "Reference resistor", 99), 4.7L);
}

TEST_F(IniFile, KeyListedTwice_TheFirstIsReadAndWritten)
{
    Write("[Vornik]\nOutput=1\noutput=2\n");
    TIniFile ini(Path);
    EXPECT_EQ(ini.ReadInteger("Vornik", "Output", 0), 1);
    ASSERT_TRUE(ini.WriteInteger("Vornik", "OUTPUT", 5));
    EXPECT_EQ(ini.ReadInteger("Vornik", "Output", 0), 5);
    EXPECT_EQ(Read(), "[Vornik]\nOUTPUT=5\noutput=2\n");
}

TEST_F(IniFile, DeleteKey_RemovesEveryLineOfTheKey)
{
    struct TCase
    {
        const char* Before;
        const char* After;
    };
    // If only the first line went, the second would become the key's value. The third case has two
    // sections that differ only in case: both lose k, both headers stay, and k in [T] is kept. A
    // commented-out k and the longer name k2 do not match.
    const TCase cases[] = {
        {"[S]\nk=1\nk=2\n", "[S]\n"},
        {"[S]\nK=1\nother=3\n  k = 2\n", "[S]\nother=3\n"},
        {"[S]\nk=1\n[T]\nk=9\n[s]\nk=2\n", "[S]\n[T]\nk=9\n[s]\n"},
        {"[T]\nk=9\n", "[T]\nk=9\n"},
        {"[S]\n;k=1\nk2=5\n", "[S]\n;k=1\nk2=5\n"},
    };
    for (const TCase& c : cases) {
        Write(c.Before);
        TIniFile ini(Path);
        ini.DeleteKey("S", "k");
        EXPECT_EQ(Read(), c.After) << c.Before;
        EXPECT_EQ(ini.ReadString("S", "k", "gone"), "gone") << c.Before;
        EXPECT_FALSE(ini.ValueExists("S", "k")) << c.Before;
    }
}

// ---- paths -----------------------------------------------------------------

TEST(AppPaths, NextToTheExecutable_WhenItsFolderIsWritable)
{
    const fs::path dir = fs::temp_directory_path() / ("vornik_paths_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // No check is passed in, so the folder is really tested for being writable and must exist by
    // now. "/x" and "/home/u" would show up in the result if the fallback were taken.
    EXPECT_EQ(ProgramFilePathFor((dir / "vornik").string(), ".ini", "/x", "/home/u"),
              (dir / "vornik.ini").string());
    // An extension on the program's name is replaced, not added to: vornik.bin gives vornik.txt.
    EXPECT_EQ(ProgramFilePathFor((dir / "vornik.bin").string(), ".txt", "", ""),
              (dir / "vornik.txt").string());
    fs::remove_all(dir);
}

TEST(AppPaths, FallsBackToTheConfigFolder_AndMakesIt)
{
    const fs::path base = fs::temp_directory_path() / ("vornik_cfg_" + std::to_string(::getpid()));
    fs::remove_all(base);
    const std::string exe = (base / "bin" / "vornik").string();
    // Takes the place of the real check, so the fallback is reached even when the tests run as
    // root, who can write almost anywhere.
    auto locked = [](const std::string&) { return false; };
    EXPECT_EQ(ProgramFilePathFor(exe, ".ini", (base / "xdg").string(), "/nowhere", locked),
              (base / "xdg" / "vornik" / "vornik.ini").string());
    // Nothing under base existed before the call, so the missing parent folders are made as well.
    EXPECT_TRUE(fs::is_directory(base / "xdg" / "vornik"));
    // No (or a relative) XDG_CONFIG_HOME: ~/.config.
    EXPECT_EQ(ProgramFilePathFor(exe, ".txt", "", (base / "home").string(), locked),
              (base / "home" / ".config" / "vornik" / "vornik.txt").string());
    EXPECT_EQ(ProgramFilePathFor(exe, ".txt", "rel", (base / "home").string(), locked),
              (base / "home" / ".config" / "vornik" / "vornik.txt").string());
    EXPECT_TRUE(fs::is_directory(base / "home" / ".config" / "vornik"));
    fs::remove_all(base);
}

TEST(AppPaths, SystemProgramFolders)
{
    const fs::path build = fs::temp_directory_path() / ("vornik_sys_" + std::to_string(::getpid()));
    fs::create_directories(build / "ui");
    std::error_code ec;
    fs::create_directory_symlink("/usr/bin", build / "bin-link", ec);
    ASSERT_FALSE(ec) << ec.message();
    const struct
    {
        std::string Folder;
        bool System;
    } Cases[] = {
        {"/usr/bin", true},
        {"/usr/bin/", true},
        {"/usr/local/bin", true},
        {"/usr/sbin", true},
        {"/usr/lib/../bin", true},
        {VORNIK_TEST_INSTALL_BINDIR, true},
        {"/usr", false},
        {"/usr/lib", false},
        {"/usr/bin/vornik-missing", false},
        {(build / "ui").string(), false},
        {(build / "bin-link").string(), true},
        {"", false},
    };
    for (const auto& c : Cases)
        EXPECT_EQ(IsSystemProgramFolder(c.Folder), c.System) << c.Folder;
    // Removes the link bin-link itself and does not follow it into /usr/bin.
    fs::remove_all(build);
}

TEST(AppPaths, AnInstalledProgram_UsesTheConfigFolder_EvenWhenItsFolderIsWritable)
{
    // Run by root, /usr/bin can be written: the files still go to the user's folder.
    const fs::path base = fs::temp_directory_path() / ("vornik_inst_" + std::to_string(::getpid()));
    fs::remove_all(base);
    // Uses the real writable check. For an ordinary user /usr/bin is normally not writable and the
    // fallback would be taken anyway, so it is a run as root that shows the system folder rule at
    // work.
    EXPECT_EQ(ProgramFilePathFor("/usr/bin/vornik", ".ini", (base / "xdg").string(), "/nowhere"),
              (base / "xdg" / "vornik" / "vornik.ini").string());
    EXPECT_EQ(ProgramFilePathFor("/usr/local/bin/vornik", ".txt", "", (base / "home").string()),
              (base / "home" / ".config" / "vornik" / "vornik.txt").string());
    fs::remove_all(base);
}

TEST(AppPaths, TheRunningProgram)
{
    const std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    // The expected names follow the test executable's own, so renaming its build target means
    // changing them here. Only file names are compared, as the folder depends on where the test is
    // run from.
    EXPECT_EQ(fs::path(exe).filename(), "test_ini_file");
    EXPECT_EQ(fs::path(SettingsFilePath()).filename(), "test_ini_file.ini");
    EXPECT_EQ(fs::path(ReportFilePath()).filename(), "test_ini_file.txt");
}

} // namespace
