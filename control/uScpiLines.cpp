/*
 * Gathers arriving bytes until a line feed, so a line may span several Feed calls and one call may
 * end several lines.
 */
#include "uScpiLines.h"

void TScpiLineSplitter::Feed(std::string_view Bytes)
{
    while (!Bytes.empty()) {
        const std::size_t End = Bytes.find('\n');
        const std::string_view Part = Bytes.substr(0, End);
        if (!FOverrun) {
            if (FLine.size() + Part.size() > MaxLine) {
                FOverrun = true;
                FLine.clear();
                FLine.shrink_to_fit();
            } else {
                FLine.append(Part);
            }
        }
        if (End == std::string_view::npos)
            return;
        Bytes.remove_prefix(End + 1);
        if (FOverrun) {
            FOverrun = false;
            if (OnOverrun)
                OnOverrun();
            continue;
        }
        if (!FLine.empty() && FLine.back() == '\r')
            FLine.pop_back();
        // The line is moved out and FLine emptied before the handler runs, so the buffer is
        // already ready for the next line, even if the handler calls Clear.
        const std::string Line = std::move(FLine);
        FLine.clear();
        if (OnLine)
            OnLine(Line);
    }
}

void TScpiLineSplitter::Clear()
{
    FLine.clear();
    FOverrun = false;
}
