#include "station/ports/port_spec.h"

const char* const PORT_FORMS = "COM<n> or <n>";
const char* const PORT_HELP = "the reader's COM port: COM<n> or <n>, e.g. COM3 or 3.\n";

bool readPortSpec(const std::string& text, PortSpec& spec) {
  std::string com = comPortName(text);
  if (com.empty()) return false;
  spec.name = com;
  spec.toolArgument = "/p:" + com.substr(3);
  spec.identity = com;
  return true;
}
