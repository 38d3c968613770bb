// readerflash's console: its texts to standard output and standard error, and
// whether standard output is a terminal that the live board may redraw, and its
// size. One file per OS: terminal_posix.cpp, terminal_win32.cpp. Texts are UTF-8.
#pragma once

#include <memory>
#include <string>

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
