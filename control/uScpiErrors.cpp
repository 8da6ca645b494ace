/*
 * Holds pending error codes in a bounded queue and turns each into the answer a client reads. Push
 * adds codes at the back; PopText takes the oldest and pairs its number with the text from
 * ScpiErrorText. ScpiEventBit works on the number alone and leaves the queue as it is.
 */
#include "uScpiErrors.h"

const char* ScpiErrorText(int Code)
{
    switch (Code) {
    case ScpiError::None:
        return "No error";
    case ScpiError::Command:
        return "Command error";
    case ScpiError::Syntax:
        return "Syntax error";
    case ScpiError::DataType:
        return "Data type error";
    case ScpiError::ParameterNotAllowed:
        return "Parameter not allowed";
    case ScpiError::MissingParameter:
        return "Missing parameter";
    case ScpiError::UndefinedHeader:
        return "Undefined header";
    case ScpiError::InvalidSuffix:
        return "Invalid suffix";
    case ScpiError::Execution:
        return "Execution error";
    case ScpiError::TriggerIgnored:
        return "Trigger ignored";
    case ScpiError::SettingsConflict:
        return "Settings conflict";
    case ScpiError::DataOutOfRange:
        return "Data out of range";
    case ScpiError::IllegalParameter:
        return "Illegal parameter value";
    case ScpiError::QueueOverflow:
        return "Queue overflow";
    case ScpiError::InputOverrun:
        return "Input buffer overrun";
    default:
        return "Error";
    }
}

std::uint8_t ScpiEventBit(int Code)
{
    // Each class spans a hundred codes: -100 to -199 are command errors, so -113 gives 0x20, while
    // -222 falls through to the execution test.
    if (Code <= -100 && Code > -200)
        return ScpiEvent::CommandError;
    if (Code <= -200 && Code > -300)
        return ScpiEvent::ExecutionError;
    if (Code <= -300 && Code > -400)
        return ScpiEvent::DeviceError;
    if (Code <= -400 && Code > -500)
        return ScpiEvent::QueryError;
    return 0;
}

void TScpiErrorQueue::Push(int Code)
{
    if (Code == ScpiError::None)
        return;
    if (FCodes.size() < Capacity) {
        FCodes.push_back(Code);
        return;
    }
    // With 16 entries waiting, the newest is overwritten and the 15 oldest stay. Further pushes
    // rewrite -350 in the same place until an entry is removed.
    FCodes.back() = ScpiError::QueueOverflow;
}

std::string TScpiErrorQueue::PopText()
{
    int Code = ScpiError::None;
    if (!FCodes.empty()) {
        Code = FCodes.front();
        FCodes.pop_front();
    }
    return std::to_string(Code) + ",\"" + ScpiErrorText(Code) + "\"";
}
