// libFuzzer target: the INI module. The input is a settings file's text and
// a few writes to it (strings, integers, floats, booleans under names that
// are often those already in the file, in another case, or hostile ones).
// After every write that is accepted, what was written reads back the same,
// every other key reads as before, and the key is listed in its section; a
// write that is refused leaves the file as it was. Names compare without
// regard to ASCII case, as the module's do.
#include "uIniFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One private folder per process for the file under test.
const std::string& FileName()
{
    static const std::string Name = [] {
        const char* Tmp = std::getenv("TMPDIR");
        std::string Pattern = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/vornik-fuzz-ini.XXXXXX";
        if (!mkdtemp(Pattern.data())) {
            std::perror("fuzz_ini: mkdtemp");
            std::abort();
        }
        static std::string Folder;
        Folder = Pattern;
        std::atexit([] {
            std::remove((Folder + "/settings.ini").c_str());
            std::remove((Folder + "/settings.ini.tmp").c_str());
            std::remove(Folder.c_str());
        });
        return Pattern + "/settings.ini";
    }();
    return Name;
}

std::string FileText()
{
    std::ifstream In(FileName(), std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

bool SameName(const std::string& A, const std::string& B)
{
    if (A.size() != B.size())
        return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        const auto Lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (Lower(A[i]) != Lower(B[i]))
            return false;
    }
    return true;
}

[[noreturn]] void Fault(const char* What, const std::string& Section, const std::string& Key)
{
    std::fprintf(stderr, "fuzz_ini: %s: [%s] %s\n", What, Section.c_str(), Key.c_str());
    std::abort();
}

const char* const Sections[] = {"Vornik", "vornik", "Simulator", "a", "A", "[a]", "a b"};
const char* const Keys[] = {
    "Output", "output", "Reference resistor", "k", "K", "Swap L<->R", "k ", "[k", ";k", "k=v"};

std::string Name(FuzzedDataProvider& In, const char* const* List, std::size_t Count)
{
    if (In.ConsumeBool())
        return List[In.ConsumeIntegralInRange<std::size_t>(0, Count - 1)];
    return In.ConsumeRandomLengthString(24);
}

struct TProbe
{
    std::string Section, Key;
    std::optional<std::string> Value; // empty when the key is missing
};

std::optional<std::string> Read(const TIniFile& Ini, const std::string& Section,
                                const std::string& Key)
{
    if (!Ini.ValueExists(Section, Key))
        return std::nullopt;
    return Ini.ReadString(Section, Key, "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    {
        const std::string Text = In.ConsumeRandomLengthString(4096);
        std::ofstream Out(FileName(), std::ios::binary | std::ios::trunc);
        Out << Text;
    }
    TIniFile Ini(FileName());

    // The keys watched for changes: every name of the lists, and each one written.
    std::vector<TProbe> Probes;
    for (const char* S : Sections)
        for (const char* K : Keys)
            Probes.push_back({S, K, Read(Ini, S, K)});

    for (int Step = 0; Step < 6 && In.remaining_bytes() > 0; ++Step) {
        const std::string Section = Name(In, Sections, std::size(Sections));
        const std::string Key = Name(In, Keys, std::size(Keys));
        const std::string Before = FileText();
        const int Kind = In.ConsumeIntegralInRange(0, 3);
        bool Written = false;
        std::string Expected; // the value as ReadString must give it back
        long double Float = 0;
        int Integer = 0;
        switch (Kind) {
        case 0:
            Expected = In.ConsumeRandomLengthString(64);
            Written = Ini.WriteString(Section, Key, Expected);
            if (Written != (TIniFile::ValidSectionName(Section) && TIniFile::ValidKeyName(Key) &&
                            Expected.find_first_of("\r\n") == std::string::npos))
                Fault("a string was refused or accepted against the rules", Section, Key);
            break;
        case 1:
            Integer = In.ConsumeIntegral<int>();
            Written = Ini.WriteInteger(Section, Key, Integer);
            break;
        case 2:
            if (In.ConsumeBool()) {
                Float = In.ConsumeFloatingPoint<double>();
            } else {
                // Any bit pattern: NaN, infinities, subnormal and unnormal values.
                unsigned char Bits[sizeof(long double)] = {};
                const std::vector<std::uint8_t> Raw = In.ConsumeBytes<std::uint8_t>(10);
                if (!Raw.empty())
                    std::memcpy(Bits, Raw.data(), Raw.size());
                std::memcpy(&Float, Bits, sizeof Float);
            }
            Written = Ini.WriteFloat(Section, Key, Float);
            if (Written && !std::isfinite(Float))
                Fault("a float that is not finite was written", Section, Key);
            break;
        default:
            Integer = In.ConsumeBool();
            Written = Ini.WriteBool(Section, Key, Integer != 0);
            break;
        }

        if (!Written) {
            if (FileText() != Before)
                Fault("a refused write changed the file", Section, Key);
            continue;
        }
        if (!TIniFile::ValidSectionName(Section) || !TIniFile::ValidKeyName(Key))
            Fault("a name that cannot be read back was written", Section, Key);
        const std::optional<std::string> Back = Read(Ini, Section, Key);
        if (!Back)
            Fault("a written key is missing", Section, Key);
        switch (Kind) {
        case 0:
            if (*Back != Expected)
                Fault("a string reads back as something else", Section, Key);
            break;
        case 1:
            if (Ini.ReadInteger(Section, Key, Integer ^ 1) != Integer)
                Fault("an integer reads back as something else", Section, Key);
            break;
        case 2: {
            const long double Read =
                Ini.ReadFloat(Section, Key, std::numeric_limits<long double>::quiet_NaN());
            if (!std::isfinite(Read) || TIniFile::FloatToText(Read) != TIniFile::FloatToText(Float))
                Fault("a float reads back as something else", Section, Key);
            break;
        }
        default:
            if (Ini.ReadBool(Section, Key, Integer == 0) != (Integer != 0))
                Fault("a boolean reads back as something else", Section, Key);
            break;
        }
        bool Listed = false;
        for (const std::string& K : Ini.ReadSection(Section))
            Listed = Listed || SameName(K, Key);
        if (!Listed)
            Fault("a written key is not listed in its section", Section, Key);

        // Every other key reads as before; the one written is watched from now on.
        bool Known = false;
        for (TProbe& P : Probes) {
            if (SameName(P.Section, Section) && SameName(P.Key, Key)) {
                P.Value = Back;
                Known = true;
                continue;
            }
            if (Read(Ini, P.Section, P.Key) != P.Value)
                Fault("a write changed another key", P.Section, P.Key);
        }
        if (!Known)
            Probes.push_back({Section, Key, Back});
    }
    return 0;
}
