// The error and event queue of the remote-control protocol: the standard
// codes with their texts, first in, first out, with the standard overflow
// entry, and the event status bits each class of error sets.
//
// Plain C++; one queue per remote session, used on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

// The codes this instrument reports (negative: defined by the standard).
namespace ScpiError {
constexpr int None = 0;
constexpr int Command = -100;             // "Command error"
constexpr int Syntax = -102;              // "Syntax error"
constexpr int DataType = -104;            // "Data type error"
constexpr int ParameterNotAllowed = -108; // "Parameter not allowed"
constexpr int MissingParameter = -109;    // "Missing parameter"
constexpr int UndefinedHeader = -113;     // "Undefined header"
constexpr int InvalidSuffix = -131;       // "Invalid suffix"
constexpr int Execution = -200;           // "Execution error"
constexpr int TriggerIgnored = -211;      // "Trigger ignored"
constexpr int SettingsConflict = -221;    // "Settings conflict"
constexpr int DataOutOfRange = -222;      // "Data out of range"
constexpr int IllegalParameter = -224;    // "Illegal parameter value"
constexpr int QueueOverflow = -350;       // "Queue overflow"
constexpr int InputOverrun = -363;        // "Input buffer overrun"
} // namespace ScpiError

// The standard text of Code ("Syntax error"); "Error" for a code not listed.
const char* ScpiErrorText(int Code);

// The event status register's bits (*ESR?).
namespace ScpiEvent {
constexpr std::uint8_t OperationComplete = 0x01;
constexpr std::uint8_t QueryError = 0x04;
constexpr std::uint8_t DeviceError = 0x08;
constexpr std::uint8_t ExecutionError = 0x10;
constexpr std::uint8_t CommandError = 0x20;
} // namespace ScpiEvent

// The event bit an error of Code sets: -1xx command, -2xx execution, -3xx
// device, -4xx query; 0 for other codes.
std::uint8_t ScpiEventBit(int Code);

class TScpiErrorQueue
{
public:
    // Entries kept; when the queue is full, its last entry becomes -350.
    static constexpr std::size_t Capacity = 16;

    // Appends Code (0 is ignored).
    void Push(int Code);
    // Removes and returns the oldest entry as the answer of SYSTem:ERRor?,
    // -102,"Syntax error"; 0,"No error" when empty.
    std::string PopText();
    bool Empty() const { return FCodes.empty(); }
    std::size_t Size() const { return FCodes.size(); }
    void Clear() { FCodes.clear(); }

private:
    std::deque<int> FCodes;
};
