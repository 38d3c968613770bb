/*
 * Splits a PORT argument into its port and the reader addresses after the '@', and builds on that
 * split both a port specification and a key for recorded runs. Addresses are brought to one
 * spelling before they are compared, so a duplicate is found whatever its form. The work here is
 * on text alone; readPortSpec decides whether the port part names a port.
 */
#include "station/ports/port_addresses.h"

#include <cctype>
#include <cstdio>
#include <set>

namespace {

// "31", "0x3a", "F": one or two hex digits after an optional 0x; "" when not so.
std::string normalAddress(std::string text) {
  // The size test leaves a bare "0x" whole; the digit check below then refuses it for its 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 2) return "";
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  char normal[3];
  std::snprintf(normal, sizeof normal, "%02X",
                static_cast<unsigned>(std::stoul(text, nullptr, 16)));
  return normal;
}

}  // namespace

bool splitPortAddresses(const std::string& text, std::string& portText,
                        std::vector<std::string>& addresses, std::string& refusal) {
  addresses.clear();
  size_t at = text.rfind('@');
  if (at == std::string::npos) {
    portText = text;
    return true;
  }
  portText = text.substr(0, at);
  std::string list = text.substr(at + 1);
  std::set<std::string> seen;
  size_t from = 0;
  for (;;) {
    size_t comma = list.find(',', from);
    std::string item =
        list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // A missing item is an empty string here and so is refused: "COM3@31," gives "31" and then "".
    std::string address = normalAddress(item);
    if (address.empty()) {
      refusal = "'" + text + "': '" + item +
                "' is not a reader address (hexadecimal 00 to FF, as for /a:)";
      return false;
    }
    // "31" and "0x31" collide here, since both are stored as "31".
    if (!seen.insert(address).second) {
      refusal = "'" + text + "': the address " + address + " twice on one port";
      return false;
    }
    addresses.push_back(address);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return true;
}

bool readPortArgument(const std::string& text, PortSpec& port, std::string& refusal) {
  std::string portText;
  if (!splitPortAddresses(text, portText, port.addresses, refusal)) return false;
  if (readPortSpec(portText, port)) return true;
  refusal = "'" + text + "' is not a port (" + PORT_FORMS + ")";
  return false;
}

std::string historyPortKey(const std::string& text) {
  std::string portText, refusal;
  std::vector<std::string> addresses;
  // A key stands for one reader or a whole port, so two or more addresses give none.
  if (!splitPortAddresses(text, portText, addresses, refusal) || addresses.size() > 1) return "";
  std::string port = comPortName(portText);
  if (port.empty() && !portText.empty() && portText[0] == '/') port = portText;
  if (port.empty()) return "";
  return addresses.empty() ? port : port + "@" + addresses.front();
}
