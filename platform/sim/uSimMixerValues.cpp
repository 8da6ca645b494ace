// The simulated card's mixer values as text, so that a caller can keep them
// between cards as a real card keeps its mixer between programs: one line per
// control, "MIXER CONTROL-ID V1 V2 ..." (the whole block, channel-major).
#include "uSimCardImpl.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>

namespace vornik::platform::sim {

namespace {

// The whole word must be a decimal number up to Max: an empty word, a sign, "12x" or an overflow
// fails. V may have been changed even when the result is false.
bool ReadNumber(const std::string& Word, unsigned long long Max, unsigned long long& V)
{
    const char* First = Word.data();
    const char* Last = First + Word.size();
    const auto [Ptr, Ec] = std::from_chars(First, Last, V);
    return !Word.empty() && Ec == std::errc() && Ptr == Last && V <= Max;
}

} // namespace

// Mixers count from 0 and controls from 1, so "0 3 1 0" gives control 3 of the first mixer the
// values 1 and 0.
std::string TSimCardImpl::MixerValuesText() const
{
    std::string Text;
    for (std::size_t m = 0; m < MixerList.size(); ++m) {
        for (const TCtl& c : MixerList[m]->Controls()) {
            Text += std::to_string(m) + ' ' + std::to_string(c.Id);
            for (const DWORD v : c.Values)
                Text += ' ' + std::to_string(v);
            Text += '\n';
        }
    }
    return Text;
}

// Sets the values directly, not through Store, so it reports no changes. Controls the text leaves
// out keep their values, and those read before a bad word are already set when it throws.
void TSimCardImpl::ApplyMixerValues(const std::string& Text)
{
    std::istringstream Lines(Text);
    std::string Line;
    int Number = 0;
    while (std::getline(Lines, Line)) {
        // Blank lines count too, so the number in a message matches the text.
        ++Number;
        auto bad = [&](const std::string& Why) {
            throw std::invalid_argument("the mixer values, line " + std::to_string(Number) +
                                        ", do not fit the card: " + Why);
        };
        std::istringstream Words(Line);
        std::vector<std::string> W;
        for (std::string Word; Words >> Word;)
            W.push_back(Word);
        if (W.empty())
            continue;
        unsigned long long Mixer = 0, Id = 0;
        // With no mixers, size() - 1 wraps to the largest number and lets any index pass; the
        // empty() test then rejects it.
        if (W.size() < 3 || !ReadNumber(W[0], MixerList.size() - 1, Mixer) || MixerList.empty() ||
            !ReadNumber(W[1], 0xFFFFFFFFull, Id))
            bad("not \"mixer control value...\" of a mixer of the card");
        TCtl* c = MixerList[Mixer]->Control(static_cast<DWORD>(Id));
        if (!c)
            bad("no control " + W[1]);
        if (W.size() - 2 != c->Values.size())
            bad("control " + W[1] + " has " + std::to_string(c->Values.size()) + " values");
        for (std::size_t i = 0; i < c->Values.size(); ++i) {
            unsigned long long v = 0;
            if (!ReadNumber(W[i + 2], 0xFFFFFFFFull, v))
                bad("\"" + W[i + 2] + "\" is not a value");
            const DWORD x = static_cast<DWORD>(v);
            c->Values[i] = IsSwitch(c->Def.Type) || IsSelector(c->Def.Type)
                               ? (x != 0 ? 1u : 0u)
                               : std::clamp(x, c->Def.Minimum, c->Def.Maximum);
        }
    }
}

// Hands over the values of all mixers, not just the changed one. Without a callback the text is
// not built.
void TSimCardImpl::MixerValuesChanged()
{
    if (Opt.OnMixerValues)
        Opt.OnMixerValues(MixerValuesText());
}

} // namespace vornik::platform::sim
