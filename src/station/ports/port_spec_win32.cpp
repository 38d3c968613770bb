/*
 * Reads a PORT argument in its Windows forms and holds the help texts that describe them.
 * comPortName does the parsing, and its normalised result fills the specification, so "com3" and
 * "3" get equal identities.
 */
#include "station/ports/port_spec.h"

const char* const PORT_FORMS = "COM<n> or <n>";
const char* const PORT_HELP = "the reader's COM port: COM<n> or <n>, e.g. COM3 or 3.\n";

const char* const TRANSCRIPT_HELP =
    "keeps each run's whole output in DIR\\<start>\\<port>.txt,\n"
    "                     a new folder per job (20261221-020934): COM10.txt and up;\n"
    "                     COM1 to COM9 become COM1_.txt to COM9_.txt, as Windows\n"
    "                     keeps those names for the ports themselves; a reader on a\n"
    "                     bus gets <port>@<addr>.txt.\n";

bool readPortSpec(const std::string& text, PortSpec& spec) {
  std::string com = comPortName(text);
  if (com.empty()) return false;
  spec.name = com;
  // The name begins with "COM", so "COM3" gives "/p:3".
  spec.toolArgument = "/p:" + com.substr(3);
  spec.identity = com;
  return true;
}
