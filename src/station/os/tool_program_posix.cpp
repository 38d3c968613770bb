#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "station/os/tool_program.h"

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Linux says where the running executable is; elsewhere the path it was started
// by serves when it holds a directory.
std::string ownDirectory(const char* argv0) {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    return directoryOf(path);
  }
  if (argv0 && std::strchr(argv0, '/') && realpath(argv0, path)) return directoryOf(path);
  return "";
}

}  // namespace

std::string findTool(const std::string& name, const char* argv0) {
  std::string own = ownDirectory(argv0);
  if (!own.empty() && isExecutableFile(own + "/" + name)) return own + "/" + name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (path && start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current directory
    if (isExecutableFile(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

// The tool takes its arguments as the bytes given and prints them so.
bool toolReceivesUnchanged(const std::string&, std::string&) {
  return true;
}

std::string textFromTool(const std::string& printed) {
  return printed;
}
