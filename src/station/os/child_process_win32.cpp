#include <windows.h>

#include <mutex>
#include <vector>

#include "station/os/child_process.h"
#include "station/os/win32_handle.h"
#include "station/os/windows_command_line.h"
#include "station/text/wide_text.h"

namespace {

// The job that every child joins. It ends them when its last handle closes, that
// is when readerflash ends in any way, Ctrl+C, closed console or killed included.
HANDLE stationJob() {
  static HANDLE job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return created;
  }();
  return job;
}

// In the system's language, as UTF-8 like every text of readerflash.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message =
      length ? utf8Text(std::wstring(text, length)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message;
}

}  // namespace

struct ChildProcess::Impl {
  OwnedWinHandle process;
  OwnedWinHandle output;  // the read end of the child's pipe
  std::mutex mutex;
  bool waited = false;
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() = default;

namespace {

// Starts program suspended with writeEnd as its standard output and error and input
// (or nothing) as its standard input; it inherits these and nothing else: not
// readerflash's own standard handles, nor any file it holds, whether or not they
// were made inheritable. False with the system's error code.
bool createChild(const std::string& program, const std::vector<std::string>& args, HANDLE writeEnd,
                 HANDLE input, PROCESS_INFORMATION& info, DWORD& error) {
  HANDLE own[2] = {writeEnd, input};
  DWORD ownCount = input == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listMemory(listSize);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  bool listed = InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own,
                                          ownCount * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    error = GetLastError();
    return false;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = writeEnd;
  startup.lpAttributeList = list;
  // Quoted in UTF-8 (the quoting concerns ASCII characters only, which UTF-8 keeps
  // as they are), then given to the system whole as UTF-16.
  std::wstring commandLine = wideText(windowsCommandLine(program, args));
  std::wstring programPath = wideText(program);
  // Suspended until it is in the job; a group of its own, so that the console's
  // Ctrl+C is readerflash's to handle.
  BOOL started =
      CreateProcessW(programPath.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &info);
  error = GetLastError();
  DeleteProcThreadAttributeList(list);
  return started != FALSE;
}

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         std::string& error) {
  // Created not inheritable; only the child's own ends are made so, just before it
  // starts, and closed here right after: no child holds another's pipe open.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
    error = systemMessage(GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  DWORD startError = 0;
  bool started = createChild(program, args, writeEnd, input, info, startError);
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    error = systemMessage(startError);
    return false;
  }
  HANDLE job = stationJob();
  // Without the job the child still runs; Ctrl+C still ends it through terminate().
  if (job) AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  impl_->process.reset(info.hProcess);
  impl_->output.reset(readEnd);
  return true;
}

size_t ChildProcess::read(char* buffer, size_t size) {
  DWORD got = 0;
  DWORD wanted = size > 65536 ? 65536 : static_cast<DWORD>(size);
  // A broken pipe (every writer gone) is the end of the output.
  if (!ReadFile(impl_->output.get(), buffer, wanted, &got, nullptr)) return 0;
  return got;
}

size_t ChildProcess::readAvailable(char* buffer, size_t size, bool& ended) {
  ended = false;
  DWORD available = 0;
  // Every writer gone (a broken pipe), or any other failure: the end of the output.
  if (!PeekNamedPipe(impl_->output.get(), nullptr, 0, nullptr, &available, nullptr)) {
    ended = true;
    return 0;
  }
  if (available == 0) return 0;
  return read(buffer, available < size ? available : size);
}

ChildExit ChildProcess::wait() {
  ChildExit result;
  if (!impl_->process) return result;
  WaitForSingleObject(impl_->process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->process.get(), &code);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->waited = true;
  result.code = static_cast<int>(code);
  return result;
}

void ChildProcess::terminate(bool) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->process || impl_->waited) return;
  // A console program in a group of its own cannot be sent Ctrl+C; it is ended,
  // which also closes its port.
  TerminateProcess(impl_->process.get(), 0xC000013A);
}
