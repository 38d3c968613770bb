/*
 * Turns the program's arguments into RunOptions and picks the program variant from the name the
 * executable was started under. The parser writes straight into the caller's options and leaves
 * every field alone that no switch sets, so defaults are the caller's. It does not depend on the
 * variant, whereas the banner and the usage text read the global programVariant, so
 * selectProgramVariant has to run before them for the names to match. Number and path values go
 * through small helpers that leave their target unchanged when nothing can be read.
 */
#include "app/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/port_naming.h"
#include "platform/platform.h"

namespace {

// Independent of the locale: bytes outside A to Z, including those above 127, come back unchanged.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text begins with prefix, ignoring the case of ASCII letters.
bool startsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text == '\0' || lowerAscii(*text) != lowerAscii(*prefix)) return false;
  return true;
}

// The formatted-input rules of "%d": white space, an optional sign, decimal
// digits up to the first character that cannot belong. end receives where the
// number stopped; false when no number could be read.
bool scanDecimal(const char* text, int32_t& value, const char** end) {
  char* stop = nullptr;
  errno = 0;
  long long number = std::strtoll(text, &stop, 10);
  if (stop == text) return false;
  // Only the low 32 bits are kept, so 4294967297 is stored as 1. A number too large for 64 bits is
  // first clamped by strtoll to its maximum, whose low half reads as -1.
  value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(number)));
  if (end) *end = stop;
  return true;
}

// The rules of "%x": as above with hexadecimal digits and an optional 0x.
bool scanHexNumber(const char* text, int32_t& value) {
  char* stop = nullptr;
  unsigned long long number = std::strtoull(text, &stop, 16);
  if (stop == text) return false;
  value = static_cast<int32_t>(static_cast<uint32_t>(number));
  return true;
}

// A path value: one leading and one trailing double quote, as left by the
// splitting of the command line, are dropped.
std::string pathText(const char* value) {
  // A value that is a single quote is used up here and leaves an empty path, hence the empty test
  // before back(). Quotes further inside are kept.
  if (*value == '"') ++value;
  std::string path(value);
  if (!path.empty() && path.back() == '"') path.pop_back();
  return path;
}

}  // namespace

// Only the part after the last separator counts: "/opt/x/Tarnwick-2" with '/' gives "Tarnwick-2"
// and selects TARNWICK_VARIANT. Any other name, an empty one included, selects DOSTREL_VARIANT.
const ProgramVariant* variantForProgramPath(const char* programPath, char separator) {
  const char* name = std::strrchr(programPath, separator);
  name = name ? name + 1 : programPath;
  return startsWithNoCase(name, "tarnwick") ? &TARNWICK_VARIANT : &DOSTREL_VARIANT;
}

void selectProgramVariant(const char* programPath) {
  programVariant = variantForProgramPath(programPath ? programPath : "", PROGRAM_PATH_SEPARATOR);
}

// The arguments must not include the program path. Returns true at the first "/?", with the
// switches before it already stored and those after it unread. Unknown arguments are skipped
// silently, and a repeated switch overwrites the earlier value.
bool parseCommandLine(int count, const char* const* arguments, RunOptions& options,
                      bool portPathAccepted) {
  for (int i = 0; i < count; ++i) {
    const char* argument = arguments[i];
    size_t length = std::strlen(argument);
    // With the length fixed at two, the prefix test becomes a full comparison, so "/verbose" is
    // not taken for "/v".
    if (length == 2) {
      if (startsWithNoCase(argument, "/?")) return true;
      if (startsWithNoCase(argument, "/v")) {
        options.verifyRequested = true;
        options.actionRequested = true;
      } else if (startsWithNoCase(argument, "/b")) {
        // Only changes how a run ends, so unlike its neighbours it does not set actionRequested.
        options.restartAtEnd = false;
      } else if (startsWithNoCase(argument, "/r")) {
        options.writeRequested = true;
        options.verifyRequested = true;
        options.actionRequested = true;
      }
    }
    // The shortest switches with a value, such as "/p:", take three characters, so from here on at
    // least one character follows them.
    if (length <= 3) continue;

    if (startsWithNoCase(argument, "/p:")) {
      const char* value = argument + 3;
      // The path test comes first: with paths accepted, "/p:/dev/ttyS0" is stored as text. A
      // number clears an earlier path, so a non-empty portPath means the last usable /p: named
      // one. A value that is neither changes nothing.
      if (portPathAccepted && value[0] == '/') {
        options.portPath = value;
      } else if (scanDecimal(value, options.comPort, nullptr)) {
        options.portPath.clear();
      }
    } else if (startsWithNoCase(argument, "/a:")) {
      // Read as hexadecimal with or without 0x: "/a:31" stores 49.
      scanHexNumber(argument + 3, options.currentAddress);
    } else if (startsWithNoCase(argument, "/os:")) {
      options.osFilePath = pathText(argument + 4);
      options.actionRequested = true;
    } else if (startsWithNoCase(argument, "/kob:") || startsWithNoCase(argument, "/zel:")) {
      // Both words are accepted whichever variant is running; the variant only decides which one
      // the usage text shows.
      options.applicationFilePath = pathText(argument + 5);
      options.actionRequested = true;
    } else if (startsWithNoCase(argument, "/frm:")) {
      options.fullImagePath = pathText(argument + 5);
      options.actionRequested = true;
    } else if (startsWithNoCase(argument, "/s:")) {
      // The form is serial:address, both decimal, unlike /a:. "/s:1234:50" stores 1234 and 50;
      // without a colon right after the first number addressToWrite keeps its value. end is
      // dereferenced only after a successful scan has set it.
      const char* end = nullptr;
      if (scanDecimal(argument + 3, options.serialToWrite, &end) && *end == ':')
        scanDecimal(end + 1, options.addressToWrite, nullptr);
      options.writeRequested = true;
      options.actionRequested = true;
    }
  }
  return false;
}

void printBanner() {
  consolePrint("\n%s 1.3, ", programVariant->programName);
  consolePrint("flash programming tool for addressed RFID readers\n");
  consolePrint("=========================================%s\n\n", programVariant->underlineTail);
}

// The switches are described by hand here, so a change in parseCommandLine does not reach this
// text by itself. Only the program name, the application switch with its label and the closing
// example follow the variant.
void printUsage() {
  const ProgramVariant& v = *programVariant;
  printBanner();
  consolePrint("Usage:\n");
  consolePrint("  %s /p:<port> /a:<addr> [/v] [/os:[path]<file>] [/%s:[path]<file>] \n",
               v.programName, v.applicationWord);
  consolePrint("           [/frm:[path]<file>]\n\n");
  consolePrint("  /p:<port>          The COM-port of the computer that is used to \n");
  consolePrint("                     communicate with the Reader.\n");
  consolePrint("  /a:<addr>          The current address of the Reader in hexadecimal \n");
  consolePrint("                     format (normally 31).\n");
  consolePrint("  /v                 Verify the system area of the Reader\n");
  consolePrint("  /b                 Keep in bootloader mode\n");
  consolePrint("  /os:[path]<file>   The name of the OS-file that should be flashed.\n");
  consolePrint("  /%s:[path]<file>  The name of the %s-file that should be flashed.\n",
               v.applicationWord, v.applicationLabel);
  consolePrint("  /frm:[path]<file>  The name of the combined firmware (OS + APP) that should\n");
  consolePrint("                     be flashed.\n\n");
  consolePrint("Note:\n");
  consolePrint("  If the path or the filename contains spaces you should use \n");
  consolePrint("  \"[flashfile path]<flashfile>\" for the /os and /%s switches.\n",
               v.applicationWord);
  consolePrint("  (The path and filename must be between quotes).\n\n");
  consolePrint("  Please be sure that the cover of the Reader is removed and that the\n");
  consolePrint("  Reader is powered with 12V DC.\n\n");
  consolePrint("Typical Usage:\n");
  consolePrint("  The following command assumes that the Reader is connected to COM-port 1\n");
  consolePrint("  and that the default address of the Reader is HEX 31.\n\n");
  consolePrint("  %s /p:1 /a:31 %s\n\n", v.programName, v.usageExample);
}
