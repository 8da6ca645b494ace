// The component text of the simulated fixture: parsing and impedance.
#include "uSimCard.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <complex>
#include <limits>

namespace vornik::platform::sim {

// Turns a component text such as "1mH + 1.5" into a read-only tree of parts and computes the
// tree's complex impedance at an angular frequency. The parser descends recursively, one method
// per level of precedence, over a shared position; a null result passes up through the levels and
// ends the parse, while the first error text is kept. TComponent::Parse stores either the tree or
// the error, Impedance walks the tree, and Response turns the result into the ratio of a divider
// with the resistance R.
class TNetwork
{
public:
    enum class TKind { R, L, C, Series, Parallel };
    TKind Kind = TKind::R;
    // In ohm, henry or farad according to Kind, with the prefix already applied; Series and
    // Parallel use Parts instead.
    long double Value = 0;
    std::vector<std::shared_ptr<const TNetwork>> Parts;

    using TC = std::complex<long double>;

    // Impedance at w; Open true for an open circuit.
    TC Z(long double w, bool& Open) const
    {
        // When this ends up true, the returned number is only a filler, so a caller must test Open
        // before using it.
        Open = false;
        switch (Kind) {
        case TKind::R:
            return {Value, 0};
        case TKind::L:
            return {0, w * Value};
        case TKind::C:
            // A capacitor blocks at w = 0, where the formula below would divide by zero. Elsewhere
            // 10uF at w = 1000 gives -1 / (1000 * 1e-5) = -100 ohm of reactance.
            if (w == 0) {
                Open = true;
                return {};
            }
            return {0, -1 / (w * Value)};
        case TKind::Series: {
            TC sum = 0;
            for (auto& p : Parts) {
                bool open = false;
                sum += p->Z(w, open);
                // One open part interrupts the whole chain, so the sum so far is dropped.
                if (open) {
                    Open = true;
                    return {};
                }
            }
            return sum;
        }
        case TKind::Parallel: {
            // Sum of admittances; a part of zero impedance shorts the whole.
            TC y = 0;
            for (auto& p : Parts) {
                bool open = false;
                const TC z = p->Z(w, open);
                // An open branch carries no current and adds no admittance: 100 || 1uF at w = 0 is
                // 100 ohm.
                if (open)
                    continue;
                // Tested before the division; an inductor at w = 0 also ends here.
                if (z == TC(0))
                    return 0;
                y += TC(1) / z;
            }
            // True when all branches are open, and also when admittances cancel exactly: 1H || 1F
            // at w = 1 sums -i and +i to 0.
            if (y == TC(0)) {
                Open = true;
                return {};
            }
            return TC(1) / y;
        }
        }
        return {};
    }
};

namespace {

class TParser
{
public:
    explicit TParser(const std::string& Text) : S(Text) {}

    std::shared_ptr<const TNetwork> Run()
    {
        // Refused before any parsing. Error is set directly because a position would say nothing
        // here.
        if (S.size() > TComponent::MaxLength) {
            Error =
                "the text is longer than " + std::to_string(TComponent::MaxLength) + " characters";
            return nullptr;
        }
        auto net = Expression();
        // Text left over after a complete expression is an error: "1mH 5" reads 1mH, then fails at
        // position 5.
        if (net && (Skip(), P < S.size()))
            return Fail("unexpected \"" + S.substr(P, 1) + "\"");
        return net;
    }
    std::string Error;

private:
    // A reference, so the text must outlive the parser.
    const std::string& S;
    size_t P = 0;
    int Depth = 0; // open parentheses around P

    std::shared_ptr<const TNetwork> Fail(const std::string& What)
    {
        // The first failure wins, as it is nearest to the cause. Positions count bytes from 1.
        if (Error.empty())
            Error = What + " at position " + std::to_string(P + 1);
        return nullptr;
    }
    void Skip()
    {
        while (P < S.size() && (S[P] == ' ' || S[P] == '\t'))
            ++P;
    }
    bool Take(const char* Token)
    {
        // Blanks are skipped even when the token does not match, so P then stands at the next
        // character that is not blank.
        Skip();
        const size_t n = std::char_traits<char>::length(Token);
        if (S.compare(P, n, Token) == 0) {
            P += n;
            return true;
        }
        return false;
    }

    // Parts joined by Op into a network of Kind, or the one part alone.
    std::shared_ptr<const TNetwork> Joined(TNetwork::TKind Kind, const char* Op,
                                           std::shared_ptr<const TNetwork> (TParser::*Part)())
    {
        auto first = (this->*Part)();
        if (!first)
            return nullptr;
        auto net = std::make_shared<TNetwork>();
        net->Kind = Kind;
        net->Parts.push_back(first);
        // Repeated operators extend one node: "1 + 2 + 3" is a single Series of three parts, not a
        // nested pair.
        while (Take(Op)) {
            auto next = (this->*Part)();
            if (!next)
                return nullptr;
            net->Parts.push_back(next);
        }
        // A lone part is returned without a wrapper, so "1.5" becomes a plain R node.
        return net->Parts.size() == 1 ? first : net;
    }

    std::shared_ptr<const TNetwork> Expression()
    {
        // Sums bind loosest: "1 + 100 || 1uF" means 1 + (100 || 1uF).
        return Joined(TNetwork::TKind::Series, "+", &TParser::Term);
    }

    std::shared_ptr<const TNetwork> Term()
    {
        return Joined(TNetwork::TKind::Parallel, "||", &TParser::Factor);
    }

    std::shared_ptr<const TNetwork> Factor()
    {
        Skip();
        if (P >= S.size())
            return Fail("a value is missing");
        if (Take("(")) {
            // Every level is a frame of this parser and of the network's
            // walks: a bound keeps a hostile text off the stack's end.
            if (++Depth > TComponent::MaxDepth)
                return Fail("parentheses are nested deeper than " +
                            std::to_string(TComponent::MaxDepth) + " levels");
            auto inner = Expression();
            // Lowered again so that neighbours do not add up: "(1) + (2)" reaches depth 1 twice.
            // Returns that leave it raised carry null, which ends the parse.
            --Depth;
            if (!inner)
                return nullptr;
            if (!Take(")"))
                return Fail("\")\" is missing");
            return inner;
        }
        return Value();
    }

    std::shared_ptr<const TNetwork> Value()
    {
        Skip();
        // The number: digits, ".", an exponent.
        size_t e = P;
        // No sign is accepted, so "-5" fails here, and words such as "inf" never reach from_chars.
        while (e < S.size() && ((S[e] >= '0' && S[e] <= '9') || S[e] == '.'))
            ++e;
        if (e == P)
            return Fail("a number is expected, not \"" + S.substr(P, 1) + "\"");
        if (e < S.size() && (S[e] == 'e' || S[e] == 'E')) {
            size_t x = e + 1;
            if (x < S.size() && (S[x] == '+' || S[x] == '-'))
                ++x;
            // The exponent counts only if a digit follows; otherwise the "e" is left over and
            // reported as an unknown unit.
            if (x < S.size() && S[x] >= '0' && S[x] <= '9') {
                while (x < S.size() && S[x] >= '0' && S[x] <= '9')
                    ++x;
                e = x;
            }
        }
        long double v = 0;
        auto [ptr, ec] = std::from_chars(S.data() + P, S.data() + e, v);
        // The whole span must convert: "1.2.3" stops at its second point and is refused, as is a
        // number out of range.
        if (ec != std::errc() || ptr != S.data() + e || !std::isfinite(v))
            return Fail('"' + S.substr(P, e - P) + "\" is not a number");
        const size_t numberStart = P;
        P = e;
        Skip();
        const size_t unitStart = P;
        // Prefix and unit.
        long double scale = 1;
        auto unitAt = [&](size_t at) -> int { // 0 none, 1 H, 2 F, 3 ohm; length in UnitLen
            if (at >= S.size())
                return 0;
            if (S[at] == 'H')
                return UnitLen = 1, 1;
            if (S[at] == 'F')
                return UnitLen = 1, 2;
            // The spellings differ in length, so UnitLen is set along with the result for the
            // caller to step over.
            for (const char* o : {"Ohm", "ohm", "OHM", "\xCE\xA9", "R"}) {
                const size_t n = std::char_traits<char>::length(o);
                if (S.compare(at, n, o) == 0)
                    return UnitLen = n, 3;
            }
            return 0;
        };
        size_t prefixLen = 0;
        if (P < S.size()) {
            const char c = S[P];
            long double pf = 0;
            if (c == 'p')
                pf = 1e-12L, prefixLen = 1;
            else if (c == 'n')
                pf = 1e-9L, prefixLen = 1;
            else if (c == 'u')
                pf = 1e-6L, prefixLen = 1;
            else if (S.compare(P, 2, "\xC2\xB5") == 0)
                pf = 1e-6L, prefixLen = 2;
            else if (c == 'm')
                pf = 1e-3L, prefixLen = 1;
            else if (c == 'k')
                pf = 1e3L, prefixLen = 1;
            else if (c == 'M')
                pf = 1e6L, prefixLen = 1;
            // "m" followed by "ohm" is milli-ohm; a lone prefix is an ohm value.
            if (prefixLen) {
                // Case matters: "1m" is 0.001 ohm, "1M" is 1e6 ohm. "10uF" becomes 10 * 1e-6 =
                // 1e-5 farad.
                scale = pf;
                P += prefixLen;
            }
        }
        int unit = unitAt(P);
        if (unit)
            P += UnitLen;
        else
            unit = 3;
        // A unit must end where the letters end. "5Hz" takes the H, finds the z and is refused,
        // quoting all of "Hz".
        if (P < S.size() && (std::isalpha(static_cast<unsigned char>(S[P])) ||
                             static_cast<unsigned char>(S[P]) >= 0x80)) {
            size_t end = unitStart;
            while (end < S.size() && (std::isalpha(static_cast<unsigned char>(S[end])) ||
                                      static_cast<unsigned char>(S[end]) >= 0x80))
                ++end;
            // Back to the start of the unit, so that the reported position and the quoted text
            // agree.
            P = unitStart;
            return Fail("unknown unit \"" + S.substr(unitStart, end - unitStart) + "\"");
        }
        auto n = std::make_shared<TNetwork>();
        n->Value = v * scale;
        // "1e4932M": a number that its prefix takes beyond the largest value.
        if (!std::isfinite(n->Value)) {
            const std::string Written = S.substr(numberStart, P - numberStart);
            P = numberStart;
            return Fail("\"" + Written + "\" is too large");
        }
        n->Kind =
            unit == 1 ? TNetwork::TKind::L : (unit == 2 ? TNetwork::TKind::C : TNetwork::TKind::R);
        // Z divides by this value. Testing after scaling also catches a product that has
        // underflowed to 0. Zero ohm and zero henry are allowed.
        if (n->Kind == TNetwork::TKind::C && !(n->Value > 0))
            return Fail("a capacitor must be above 0 F");
        if (!(n->Value >= 0))
            return Fail("a value cannot be negative");
        return n;
    }
    // Holds the length of the last unit found; valid only after unitAt has returned nonzero.
    size_t UnitLen = 0;
};

} // namespace

// A text that cannot be read still gives a component: FNet stays null and FError holds the reason.
// Blank text counts as a missing value.
TComponent TComponent::Parse(const std::string& Text)
{
    TComponent c;
    c.FText = Text;
    TParser p(Text);
    c.FNet = p.Run();
    // A text too long to read is quoted by its beginning only.
    const std::string Shown = Text.size() > 80 ? Text.substr(0, 60) + "... (" +
                                                     std::to_string(Text.size()) + " characters)"
                                               : Text;
    if (!c.FNet)
        c.FError = "Cannot read the component \"" + Shown + "\": " + p.Error +
                   " (examples: 1mH + 1.5, 10uF, 100 || 1uF)";
    return c;
}

TComponent::TZ TComponent::Impedance(long double w) const
{
    // A component without a network behaves as an open circuit.
    if (!FNet)
        return {std::numeric_limits<long double>::infinity(),
                std::numeric_limits<long double>::infinity(), true};
    bool open = false;
    const auto z = FNet->Z(w, open);
    if (open)
        return {std::numeric_limits<long double>::infinity(),
                std::numeric_limits<long double>::infinity(), true};
    return {z.real(), z.imag(), false};
}

// The share of a voltage that appears across R when fed through the component: "100" with R = 300
// gives 300 / 400 = 0.75.
void TComponent::Response(long double w, long double R, long double& Re, long double& Im) const
{
    const TZ z = Impedance(w);
    // No current flows, so nothing reaches R; returning here also keeps the infinities out of the
    // complex division.
    if (z.Open) {
        Re = Im = 0;
        return;
    }
    const std::complex<long double> h = R / (std::complex<long double>(z.Re, z.Im) + R);
    Re = h.real();
    Im = h.imag();
}

} // namespace vornik::platform::sim
