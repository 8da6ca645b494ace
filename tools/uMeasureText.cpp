/*
 * Text helpers that share no state: one writes to standard error, the others return new strings,
 * so CSV rows can be widened in stages by feeding one result into the next call.
 */
#include "uMeasureText.h"

#include "uEscape.h"

#include <iostream>

void Fail(const std::string& Text)
{
    std::cerr << "vornik-measure: " << PrintableText(Text) << "\n";
}

std::string CsvField(const std::string& Text)
{
    if (Text.find_first_of(",\"\r\n") == std::string::npos)
        return Text;
    std::string Out = "\"";
    for (const char C : Text)
        Out += C == '"' ? std::string("\"\"") : std::string(1, C);
    return Out + "\"";
}

// Columns is joined as it stands, so the caller must have quoted it. Empty Rows gives an empty
// result, and a last piece without a line break is copied unchanged.
std::string WithDevices(const std::string& Rows, const std::string& Columns)
{
    std::string Out;
    std::size_t At = 0;
    while (At < Rows.size()) {
        const std::size_t End = Rows.find('\n', At);
        if (End == std::string::npos) {
            Out += Rows.substr(At);
            break;
        }
        Out += Rows.substr(At, End - At) + "," + Columns + "\n";
        At = End + 1;
    }
    return Out;
}

// Lines are paired by position, so both reports must list the controls in the same order. "Mic:3"
// against "Mic:5" gives "Mic:3 -> 5".
std::vector<std::string> ChangedLines(const std::string& Before, const std::string& After)
{
    auto Lines = [](const std::string& Text) {
        std::vector<std::string> L;
        std::size_t At = 0;
        while (At < Text.size()) {
            const std::size_t End = Text.find('\n', At);
            L.push_back(Text.substr(At, End == std::string::npos ? std::string::npos : End - At));
            At = End == std::string::npos ? Text.size() : End + 1;
        }
        return L;
    };
    const auto B = Lines(Before);
    const auto A = Lines(After);
    std::vector<std::string> Changed;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (i >= B.size() || A[i] != B[i])
            Changed.push_back(i < B.size() ? B[i] + " -> " + A[i].substr(A[i].rfind(':') + 1)
                                           : A[i]);
    return Changed;
}
