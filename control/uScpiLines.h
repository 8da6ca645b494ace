// Splits the bytes a remote client sends into command lines: a line ends
// with LF, a CR just before it is dropped. A line longer than MaxLine bytes
// is not kept: its bytes are dropped as they arrive (the buffer never holds
// more than MaxLine bytes) and it is reported once, as an overrun, when its
// LF comes.
//
// Plain C++, one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class TScpiLineSplitter
{
public:
    static constexpr std::size_t MaxLine = 64 * 1024;

    // Line: one complete line without its end (CR LF or LF). Overrun: a
    // line that was too long ended.
    std::function<void(const std::string& Line)> OnLine;
    std::function<void()> OnOverrun;

    // Takes the next bytes; calls the handlers for every line they end.
    void Feed(std::string_view Bytes);
    // Forgets a line begun and not ended.
    void Clear();
    // Bytes of the unfinished line held now.
    std::size_t Pending() const { return FLine.size(); }

private:
    std::string FLine;
    bool FOverrun = false;
};
