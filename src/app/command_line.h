// Command line: the program's identity from its file name, the switches, the
// banner and the usage text.
#pragma once

#include "options/run_options.h"

// The variant a program path chooses: its file name (after the last separator)
// beginning with "tarnwick" in any case gives the first variant.
const ProgramVariant* variantForProgramPath(const char* programPath, char separator);

// Sets programVariant from the program path as started.
void selectProgramVariant(const char* programPath);

// Reads the arguments after the program path, in order, into options. Returns
// true when help ("/?") was asked for; arguments after it are not examined.
// Unknown arguments and values that do not scan are ignored.
bool parseCommandLine(int count, const char* const* arguments, RunOptions& options,
                      bool portPathAccepted);

void printBanner();
void printUsage();
