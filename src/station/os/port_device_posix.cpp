/*
 * Turns a PORT argument into the strings of a PortDevice, taking the COM form first and a path
 * beginning with "/" otherwise, and resolves links so that two spellings of one device compare
 * equal.
 */
#include <limits.h>
#include <stdlib.h>

#include "station/os/port_device.h"

namespace {

// A link such as /dev/serial/by-id/... names the same device as its target.
std::string identityOf(const std::string& path) {
  char resolved[PATH_MAX];
  // A path that does not resolve, say that of an adapter not plugged in, stands for itself, so
  // there is an identity in either case.
  return realpath(path.c_str(), resolved) ? resolved : path;
}

}  // namespace

const char* const PORT_FORMS = "COM<n>, <n> or a device path such as /dev/ttyUSB0";
const char* const PORT_HELP =
    "the reader's port: COM<n> or <n> (/dev/ttyS<n-1>, as\n"
    "                     for the tool), or a device path such as /dev/ttyUSB0.\n";

const char* const TRANSCRIPT_HELP =
    "keeps each run's whole output in DIR/<start>/<port>.txt,\n"
    "                     a new folder per job (20261221-020934); a device path gets\n"
    "                     '_' for '/' (dev_ttyUSB0.txt), and COM1 to COM9 become\n"
    "                     COM1_.txt to COM9_.txt, names Windows keeps for its ports,\n"
    "                     so that the folder can be read there too; a reader on a\n"
    "                     bus gets <port>@<addr>.txt.\n";

bool portDevice(const std::string& text, const std::string& comName, PortDevice& device) {
  if (!comName.empty()) {
    // The tool opens COM<n> as /dev/ttyS<n-1>.
    int number = std::stoi(comName.substr(3));
    device.name = comName;
    device.toolArgument = "/p:" + std::to_string(number);
    // COM3 gives "/p:3" and the identity of /dev/ttyS2, the same one the text "/dev/ttyS2" gives.
    device.identity = identityOf("/dev/ttyS" + std::to_string(number - 1));
    return true;
  }
  if (text.empty() || text[0] != '/') return false;
  device.name = text;
  device.toolArgument = "/p:" + text;
  device.identity = identityOf(text);
  return true;
}
