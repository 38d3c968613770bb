// The Windows twin of tests/station/stand_in_tool_posix.cpp, copied beside a copy
// of readerflash.exe as dostrel.exe. It learns what to do from
// <FAKE_TOOL_DIR>\<port>.mode (<port>: the text after /p:) and writes what it sees
// to <FAKE_TOOL_DIR>\<port>.report, a line at a time:
//   pid N                 its process
//   stdin eof|data|error  what reading its standard input gave
//   handle H pipe         every pipe or file handle it holds beyond its standard
//   handle H disk PATH    ones and its current directory (handle values up to
//                         4096 are probed)
//   ready                 its console handler is in place
//   got CTRL_C|CTRL_BREAK|CTRL_CLOSE
// Modes: "exit N" (at once), "wait" (until it is ended; a console event ends it
// as the default handler would), "ignore" (notes the console's events and goes
// on, for 40 s at most).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HANDLE report = INVALID_HANDLE_VALUE;
bool ignoring = false;

void note(const std::string& line) {
  std::string text = line + "\r\n";
  DWORD written = 0;
  if (!WriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    ExitProcess(99);
}

BOOL WINAPI onEvent(DWORD event) {
  note(event == CTRL_C_EVENT       ? "got CTRL_C"
       : event == CTRL_BREAK_EVENT ? "got CTRL_BREAK"
                                   : "got CTRL_CLOSE");
  if (!ignoring) ExitProcess(STATUS_CONTROL_C_EXIT);
  return TRUE;
}

std::string readWhole(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_TOOL_DIR");
  if (!dir || argc < 2 || std::strncmp(argv[1], "/p:", 3) != 0) return 98;
  std::string base = std::string(dir) + "\\" + (argv[1] + 3);
  std::string mode = readWhole(base + ".mode");
  ignoring = mode == "ignore";
  report = CreateFileA((base + ".report").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                       OPEN_ALWAYS, 0, nullptr);
  if (report == INVALID_HANDLE_VALUE) return 97;

  note("pid " + std::to_string(GetCurrentProcessId()));
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
         err = GetStdHandle(STD_ERROR_HANDLE);
  char byte;
  DWORD got = 0;
  if (!ReadFile(in, &byte, 1, &got, nullptr))
    note(GetLastError() == ERROR_BROKEN_PIPE ? "stdin eof" : "stdin error");
  else
    note(got > 0 ? "stdin data" : "stdin eof");
  char current[1024] = "";
  GetCurrentDirectoryA(sizeof current, current);
  std::string ownDirectory = std::string("\\\\?\\") + current;
  if (ownDirectory.back() == '\\') ownDirectory.pop_back();
  for (UINT_PTR value = 4; value <= 4096; value += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (h == in || h == out || h == err || h == report || !GetHandleInformation(h, &flags))
      continue;
    DWORD type = GetFileType(h);
    char path[1024] = "";
    if (type == FILE_TYPE_DISK) GetFinalPathNameByHandleA(h, path, sizeof path, 0);
    if (type == FILE_TYPE_DISK && ownDirectory == path) continue;
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK)
      note("handle " + std::to_string(value) + (type == FILE_TYPE_PIPE ? " pipe" : " disk ") +
           path);
  }

  SetConsoleCtrlHandler(onEvent, TRUE);
  note("ready");
  std::printf("Stand-in on %s: %s\n", argv[1], mode.c_str());
  std::fflush(stdout);

  if (mode.compare(0, 5, "exit ") == 0) return std::atoi(mode.c_str() + 5);
  for (int i = 0; i < 400; ++i) Sleep(100);
  return 95;
}
