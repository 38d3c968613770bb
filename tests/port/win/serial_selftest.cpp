// Runs one scenario against the serial port \\.\COM<n> and prints its results as
// "name=value" lines, for the native tests that play the peer on the other end.
//
//   serial_selftest <scenario> <n>
//
// open-twice   open, open again, write "ping", read 4 bytes in mode 1
// closed       every operation on a port that was never opened
// timeout      mode 1 read of 3 bytes with 250 ms and nothing arriving; then
//              "R" written (the peer answers "old"), a purge, "S" written (the peer
//              answers "new") and a 3-byte read; then the same 3-byte read in mode 0,
//              and again after "D" was written (the peer answers "ab"); then a
//              mode 1 read with limit 0
// modes        invalid modes (then "D" written; the peer answers "ab"), line
//              format and handshaking read back
// second       holds the port while a second process (this program, scenario
//              open) tries to open it
// open         open and report the code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serial/serial_port.h"

namespace {

void report(const char* name, unsigned long value) {
  std::printf("%s=%lu\n", name, value);
  std::fflush(stdout);
}

void reportText(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
  std::fflush(stdout);
}

unsigned long nowMs() {
  return static_cast<unsigned long>(GetTickCount64());
}

int openTwice(const char* path) {
  SerialPort port;
  report("open", port.open(path, 32, 32));
  report("eventMask", port.getEventMask());
  report("second", port.open(path, 32, 32));
  report("lastError", port.lastError);
  uint32_t count = 0;
  report("write", port.write("ping", 4, &count, nullptr, 1000));
  report("written", count);
  report("mode1", port.setReadTimeouts(1));
  char buffer[5] = {};
  report("read", port.read(buffer, 4, &count, nullptr, 2000));
  reportText("data", std::string(buffer, count));
  report("close", port.close());
  report("closeAgain", port.close());
  return 0;
}

int closedPort() {
  SerialPort port;
  char buffer[4];
  uint32_t count = 99;
  report("setup", port.setup(9600, 8, 0, 0));
  report("setEventChar", port.setEventChar('x', true));
  report("setEventMask", port.setEventMask(1));
  report("waitEvent", port.waitEvent(nullptr, 10));
  report("setHandshaking", port.setHandshaking(0));
  report("setReadTimeouts", port.setReadTimeouts(1));
  report("writeString", port.writeString("ab", nullptr, nullptr, 10));
  report("write", port.write("ab", 2, &count, nullptr, 10));
  report("writeCount", count);
  count = 99;
  report("read", port.read(buffer, 2, &count, nullptr, 10));
  report("readCount", count);
  report("purge", port.purge());
  report("sendBreak", port.sendBreak());
  report("getBaudRate", static_cast<unsigned long>(port.getBaudRate() + 1));  // -1 -> 0
  report("getParity", static_cast<unsigned long>(port.getParity() + 1));
  report("getHandshaking", static_cast<unsigned long>(port.getHandshaking() + 1));
  report("getterError", port.lastError);
  report("takeCommErrors", port.takeCommErrors());
  report("takeCommErrorsError", port.lastError);
  report("close", port.close());
  return 0;
}

int timeouts(const char* path) {
  SerialPort port;
  report("open", port.open(path, 32, 32));
  report("setup", port.setup(9600, 8, 0, 0));
  report("mode1", port.setReadTimeouts(1));
  report("handshaking", port.setHandshaking(0));
  char buffer[4] = {};
  uint32_t count = 99;
  unsigned long start = nowMs();
  report("read", port.read(buffer, 3, &count, nullptr, 250));
  report("readMs", nowMs() - start);
  report("readCount", count);

  report("writeR", port.write("R", 1, nullptr, nullptr, SERIAL_INFINITE));
  Sleep(300);
  report("purge", port.purge());
  report("writeS", port.write("S", 1, nullptr, nullptr, SERIAL_INFINITE));
  std::memset(buffer, 0, sizeof buffer);
  report("fresh", port.read(buffer, 3, &count, nullptr, 2000));
  reportText("freshData", std::string(buffer, count));

  report("mode0", port.setReadTimeouts(0));
  count = 99;
  start = nowMs();
  report("read0", port.read(buffer, 3, &count, nullptr, 250));
  report("read0Ms", nowMs() - start);
  report("read0Count", count);

  report("writeD", port.write("D", 1, nullptr, nullptr, SERIAL_INFINITE));
  Sleep(200);
  count = 99;
  std::memset(buffer, 0, sizeof buffer);
  start = nowMs();
  report("waiting0", port.read(buffer, 3, &count, nullptr, 250));
  report("waiting0Ms", nowMs() - start);
  reportText("waiting0Data", std::string(buffer, count));

  report("mode1Again", port.setReadTimeouts(1));
  count = 99;
  start = nowMs();
  report("limit0", port.read(buffer, 1, &count, nullptr, 0));
  report("limit0Ms", nowMs() - start);
  report("limit0Count", count);
  return 0;
}

int modes(const char* path) {
  SerialPort port;
  report("open", port.open(path, 32, 32));
  report("handshaking2", port.setHandshaking(2));
  report("handshakingBefore", static_cast<unsigned long>(port.getHandshaking()));
  report("invalidHandshaking", port.setHandshaking(3));
  report("handshakingAfter", static_cast<unsigned long>(port.getHandshaking()));
  report("invalidTimeouts", port.setReadTimeouts(2));
  // Mode 0 from open still in force: the two bytes the peer sends for "D" come
  // back at once although three are asked for.
  report("writeD", port.write("D", 1, nullptr, nullptr, SERIAL_INFINITE));
  Sleep(200);
  char buffer[4] = {};
  uint32_t count = 99;
  unsigned long start = nowMs();
  report("readAfter", port.read(buffer, 3, &count, nullptr, 250));
  report("readAfterMs", nowMs() - start);
  reportText("readAfterData", std::string(buffer, count));
  report("parity2", port.setup(9600, 8, 2, 0));
  report("getParity2", static_cast<unsigned long>(port.getParity()));
  report("parity0", port.setup(9600, 8, 0, 0));
  report("getParity0", static_cast<unsigned long>(port.getParity()));
  report("baud", static_cast<unsigned long>(port.getBaudRate()));
  for (int mode : {1, 2, 0}) {
    std::string name = "handshake" + std::to_string(mode);
    report(name.c_str(), port.setHandshaking(mode));
    report(("get" + name).c_str(), static_cast<unsigned long>(port.getHandshaking()));
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(port.portHandle, &dcb)) {
      std::printf("dcb%d=cts:%u dsr:%u dtr:%u outx:%u inx:%u rts:%u\n", mode, dcb.fOutxCtsFlow,
                  dcb.fOutxDsrFlow, dcb.fDtrControl, dcb.fOutX, dcb.fInX, dcb.fRtsControl);
    }
  }
  return 0;
}

int openOnly(const char* path) {
  SerialPort port;
  report("open", port.open(path, 32, 32));
  report("check", static_cast<unsigned long>(SerialPort::checkPort(path) + 1));  // -1 -> 0
  return 0;
}

int second(const char* path, const char* self, const char* number) {
  SerialPort port;
  report("holder", port.open(path, 32, 32));
  std::string commandLine = std::string("\"") + self + "\" open " + number;
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  std::fflush(stdout);
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    report("spawn", GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, 30000);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  report("childExit", exitCode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: serial_selftest <scenario> [<n>]\n");
    return 2;
  }
  std::string scenario = argv[1];
  if (scenario == "closed") return closedPort();
  if (argc < 3) return 2;
  std::string path = std::string("\\\\.\\COM") + argv[2];
  if (scenario == "open-twice") return openTwice(path.c_str());
  if (scenario == "timeout") return timeouts(path.c_str());
  if (scenario == "modes") return modes(path.c_str());
  if (scenario == "open") return openOnly(path.c_str());
  if (scenario == "second") return second(path.c_str(), argv[0], argv[2]);
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
