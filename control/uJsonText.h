// JSON text from Qt's JSON classes with the program's number forms: every
// number is the shortest "." text that reads back to the same double
// ("1e+05", "0.001"), as in the CSV. Qt writes a whole number in full
// ("100000"), so the compact text Qt makes is gone over once and each of its
// numbers written again in that form. Strings, escapes and the structure are
// Qt's; the keys of an object come in Qt's order (sorted).
//
// Plain functions, any thread.
#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <string>

// Value as a JSON number, or null when it is not Defined or not finite.
QJsonValue JsonNumber(bool Defined, long double Value);

// Text as a JSON string (UTF-8; bytes that are not UTF-8 become U+FFFD).
QJsonValue JsonText(const std::string& Text);

// Object as compact JSON text, without a line break at its end.
std::string JsonObjectText(const QJsonObject& Object);

// The opening of Object's text with one more member, Key, whose value is an
// array that the caller writes next: "{...,"Key":[" ("{"Key":[" for an empty
// object). The caller ends the text with "]}".
std::string JsonOpenArrayMember(const QJsonObject& Object, const std::string& Key);
