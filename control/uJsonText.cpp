/*
 * Converts values to Qt JSON values and objects to compact text whose numbers take the form of
 * NumberText. JsonObjectText lets Qt serialise the object and passes the result through
 * WithNumberForms, a single scan that tells strings from the rest. JsonOpenArrayMember cuts and
 * joins two results of JsonObjectText, so it relies on that text being compact.
 */
#include "uJsonText.h"

#include "uReadingsText.h"

#include <QJsonDocument>

#include <charconv>
#include <cmath>

namespace {

bool StartsNumber(char C)
{
    return C == '-' || (C >= '0' && C <= '9');
}

bool InNumber(char C)
{
    return StartsNumber(C) || C == '+' || C == '.' || C == 'e' || C == 'E';
}

// Qt's compact text with each number outside the strings written as
// NumberText writes it.
std::string WithNumberForms(const QByteArray& Json)
{
    std::string Out;
    Out.reserve(static_cast<std::size_t>(Json.size()) + 16);
    const char* const End = Json.constData() + Json.size();
    bool InString = false;
    for (const char* P = Json.constData(); P < End;) {
        const char C = *P;
        // A backslash is copied together with the character after it, so an escaped quote does not
        // end the string; digits inside strings stay untouched.
        if (InString) {
            Out += C;
            if (C == '\\' && P + 1 < End)
                Out += *++P;
            else if (C == '"')
                InString = false;
            ++P;
        } else if (C == '"') {
            InString = true;
            Out += C;
            ++P;
        } else if (StartsNumber(C)) {
            const char* Stop = P;
            while (Stop < End && InNumber(*Stop))
                ++Stop;
            double Value = 0;
            const auto R = std::from_chars(P, Stop, Value);
            // Both checks are needed: a run such as 1e+400 is reported as out of range, and a run
            // parsed in part leaves characters over.
            if (R.ec == std::errc() && R.ptr == Stop)
                Out += NumberText(Value);
            else
                Out.append(P, Stop); // not a number Qt writes; kept as it is
            P = Stop;
        } else {
            Out += C;
            ++P;
        }
    }
    return Out;
}

} // namespace

QJsonValue JsonNumber(bool Defined, long double Value)
{
    if (!Defined || !std::isfinite(Value))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(static_cast<double>(Value));
}

QJsonValue JsonText(const std::string& Text)
{
    return QJsonValue(QString::fromStdString(Text));
}

std::string JsonObjectText(const QJsonObject& Object)
{
    return WithNumberForms(QJsonDocument(Object).toJson(QJsonDocument::Compact));
}

std::string JsonOpenArrayMember(const QJsonObject& Object, const std::string& Key)
{
    std::string Text = JsonObjectText(Object);
    Text.pop_back(); // the closing brace
    // An empty object leaves just the opening brace, where a comma would break the JSON.
    if (!Object.isEmpty())
        Text += ',';
    // "{"Key":0}" less its brace and "0}": the key as Qt escapes it.
    const std::string Member = JsonObjectText(QJsonObject{{QString::fromStdString(Key), 0}});
    return Text + Member.substr(1, Member.size() - 3) + '[';
}
