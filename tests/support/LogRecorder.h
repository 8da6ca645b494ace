// Records the lines a component writes to its log sink, for tests that check
// them in order or look for single lines.
#pragma once

#include "uCommon.h"

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testlog {

struct TLine
{
    std::string Text;
    bool Normal;
    bool operator==(const TLine&) const = default;
};

inline void PrintTo(const TLine& L, std::ostream* os)
{
    *os << (L.Normal ? "" : "[error] ") << '"' << L.Text << '"';
}

struct TLog
{
    std::vector<TLine> Lines;
    // Called with every line as it is written (after it is stored).
    std::function<void(const std::string&)> Watch;
    TLogEvent Sink()
    {
        return [this](const std::string& Text, bool Normal) {
            Lines.push_back({Text, Normal});
            if (Watch)
                Watch(Text);
        };
    }
    // Index of the first line that is Text, or -1.
    long IndexOf(const std::string& Text) const
    {
        for (std::size_t i = 0; i < Lines.size(); ++i)
            if (Lines[i].Text == Text)
                return long(i);
        return -1;
    }
    // How many lines begin with Prefix.
    int Count(const std::string& Prefix) const
    {
        int n = 0;
        for (const auto& l : Lines)
            n += l.Text.rfind(Prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    std::vector<TLine> ErrorLines() const
    {
        std::vector<TLine> e;
        for (const auto& l : Lines)
            if (!l.Normal)
                e.push_back(l);
        return e;
    }
    // How many lines are errors.
    int Errors() const
    {
        int n = 0;
        for (const auto& l : Lines)
            n += l.Normal ? 0 : 1;
        return n;
    }
};

} // namespace testlog
