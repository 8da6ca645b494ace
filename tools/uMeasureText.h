// Small texts of vornik-measure: its error lines, CSV fields and the
// comparison of two mixer reports.
#pragma once

#include <string>
#include <vector>

// "vornik-measure: Text" on standard error, control characters escaped.
void Fail(const std::string& Text);

// A CSV field, quoted (its quotes doubled) when it holds a separator, a quote
// or a line break.
std::string CsvField(const std::string& Text);

// Each line of Rows (each ending with a line break) with "," + Columns at its end.
std::string WithDevices(const std::string& Rows, const std::string& Columns);

// The lines of After that Before does not hold, as "old -> new" where the
// control is the same.
std::vector<std::string> ChangedLines(const std::string& Before, const std::string& After);
