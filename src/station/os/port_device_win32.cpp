/*
 * Accepts a port only in its COM form, which serves unchanged as name and identity, and ignores
 * the text as typed.
 */
#include "station/os/port_device.h"

const char* const PORT_FORMS = "COM<n> or <n>";
const char* const PORT_HELP = "the reader's COM port: COM<n> or <n>, e.g. COM3 or 3.\n";

const char* const TRANSCRIPT_HELP =
    "keeps each run's whole output in DIR\\<start>\\<port>.txt,\n"
    "                     a new folder per job (20261221-020934): COM10.txt and up;\n"
    "                     COM1 to COM9 become COM1_.txt to COM9_.txt, as Windows\n"
    "                     keeps those names for the ports themselves; a reader on a\n"
    "                     bus gets <port>@<addr>.txt.\n";

bool portDevice(const std::string&, const std::string& comName, PortDevice& device) {
  if (comName.empty()) return false;
  device.name = comName;
  // Drops the letters "COM", so COM12 gives "/p:12"; comName is not empty here, as the check above
  // has returned.
  device.toolArgument = "/p:" + comName.substr(3);
  device.identity = comName;
  return true;
}
