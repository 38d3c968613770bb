// Whole files in one call, for the tests' inputs and outputs.
#pragma once

#include <string>

// Writes content, replacing the file; false when it cannot be written in full.
bool writeFile(const std::string& path, const std::string& content);
// The file's bytes into content (appended); false when it cannot be read.
bool readFile(const std::string& path, std::string& content);
// The file's bytes; "" when it cannot be read.
std::string readFile(const std::string& path);
