/*
 * Accepts COM names and plain numbers, and derives name, switch and identity from one normalised
 * form.
 */
#include "station/port_spec.h"

const char* const PORT_FORMS = "COM<n> or <n>";

bool readPortSpec(const std::string& text, PortSpec& spec) {
  std::string com = comPortName(text);
  if (com.empty()) return false;
  spec.name = com;
  spec.toolArgument = "/p:" + com.substr(3);
  spec.identity = com;
  return true;
}
