// The command line from arbitrary text: the input split at NUL bytes into the
// arguments, parsed as the POSIX and the Windows build parse them, and the first
// argument taken as the program path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "options/run_options.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The parser compares "/?" without regard to case, but neither character is a letter, so this
// exact two-byte test accepts the same arguments.
bool isHelp(const std::string& argument) {
  return argument.size() == 2 && argument[0] == '/' && argument[1] == '?';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // The piece after the last NUL is always added, even when empty, so pointers[0] exists for empty
  // input too. The bytes "a", NUL, "b" give two arguments; "a", NUL gives "a" and an empty one.
  arguments.push_back(current);

  // Pointers are taken only once arguments is complete, because a growing vector moves its strings
  // and would leave earlier c_str() results dangling.
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  const ProgramVariant* variant = variantForProgramPath(pointers[0], '/');
  require(variant == &TARNWICK_VARIANT || variant == &DOSTREL_VARIANT);
  variant = variantForProgramPath(pointers[0], '\\');
  require(variant == &TARNWICK_VARIANT || variant == &DOSTREL_VARIANT);

  bool helpGiven = false;
  size_t longest = 0;
  for (size_t i = 1; i < arguments.size(); ++i) {
    helpGiven = helpGiven || isHelp(arguments[i]);
    if (arguments[i].size() > longest) longest = arguments[i].size();
  }

  for (bool portPathAccepted : {false, true}) {
    RunOptions options;
    // The program path is skipped. With no further argument the count is 0 and the pointer one
    // past the end is never read.
    bool help = parseCommandLine(static_cast<int>(pointers.size() - 1), pointers.data() + 1,
                                 options, portPathAccepted);
    require(help == helpGiven);
    require(!options.verifyRequested || options.actionRequested);
    require(!options.writeRequested || options.actionRequested);
    require(portPathAccepted || options.portPath.empty());
    require(options.portPath.empty() || options.portPath[0] == '/');
    // Each path is a piece of a single argument, so none can outgrow the longest one.
    require(options.osFilePath.size() <= longest && options.applicationFilePath.size() <= longest &&
            options.fullImagePath.size() <= longest);
  }
  return 0;
}
