// The mixer structure report: every mixer device of the machine with its
// destination lines, their source lines and the controls of each, one line
// each, CRLF line ends. The mixers are only queried, never opened or changed.
#pragma once

#include "uMixerTexts.h"

#include <string>

// Writes the report to FileName, replacing an old file. A file that cannot be
// created is silently skipped. A failed mixer query ends the report there,
// without its end line, silently. A failed write throws std::runtime_error
// (the file is closed). GUI thread.
void SaveMixerToFile(const std::string& FileName);
