// The few facts about its host that readerflash needs: where a program is, whether
// standard output is a terminal it may redraw, and how wide that is. One file per OS:
// host_posix.cpp, host_win32.cpp. Paths and texts are UTF-8 on both.
#pragma once

#include <memory>
#include <string>

// The tool `name` (without ".exe"): beside readerflash's own executable first, then
// in the directories of the PATH. "" when neither has it. argv0 helps where the
// system cannot say where the running executable is.
std::string findTool(const std::string& name, const char* argv0);

// True when the tool, started with arg among its arguments, receives it unchanged;
// otherwise instead says what it receives. On Windows the tool, a program of the
// ANSI API, gets its command line in the ANSI code page, where a character the
// code page lacks becomes a look-alike ("ａ" becomes "a") or "?"; on POSIX it gets
// the bytes as given.
bool toolReceivesUnchanged(const std::string& arg, std::string& instead);

// A text the tool printed (an error message) as readerflash's UTF-8: on Windows the
// tool prints in the ANSI code page.
std::string textFromTool(const std::string& printed);

// readerflash's own texts (UTF-8) to standard output and standard error, each in one
// piece. A pipe or a file gets the UTF-8 bytes; a Windows console gets the text as
// UTF-16, so a name shows as itself whatever the console's code page.
void printOut(const std::string& text);
void printError(const std::string& text);

// True when standard output is a terminal (a console on Windows) that takes the
// cursor movements of the live board; prepares it for them.
bool prepareLiveBoard();

// Columns of the terminal on standard output; 80 when it does not say.
int terminalColumns();

// Rows of the terminal (the console window) on standard output; 24 when it does not say.
int terminalRows();

// While the live board is up, keys typed must neither break it nor reach the shell
// afterwards. From construction, when standard input is a terminal (a console) of
// this process's foreground: no echo, no line editing (Ctrl+C still interrupts).
// At destruction: what was typed meanwhile is discarded and the settings are put back.
class QuietTypedInput {
 public:
  QuietTypedInput();
  ~QuietTypedInput();
  QuietTypedInput(const QuietTypedInput&) = delete;
  QuietTypedInput& operator=(const QuietTypedInput&) = delete;

 private:
  struct Saved;  // the settings put back: a termios, a console mode
  std::unique_ptr<Saved> saved_;
};

// For redrawing the board: moves the cursor up by `lines` lines, to the start of
// the line (standard output is flushed first).
void cursorUpLines(int lines);

// What follows a board line of `written` characters so that nothing of a longer
// line drawn there before remains.
std::string clearToLineEnd(size_t written, int columns);

// Creates the directory (and missing parents); true when it exists afterwards.
bool makeDirectories(const std::string& path, std::string& error);

// The separator that joins a directory and a file name.
extern const char PATH_SEPARATOR;
