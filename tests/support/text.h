// Splitting text the programs print or write: into lines, a CSV row into fields.
#pragma once

#include <string>
#include <vector>

// The lines of text, split at each '\n'; a '\r' before it stays on the line. A
// final line without '\n' counts, an empty text has no lines.
std::vector<std::string> splitLines(const std::string& text);

// The fields of one CSV row (quotes and doubled quotes resolved).
std::vector<std::string> csvFields(const std::string& row);
