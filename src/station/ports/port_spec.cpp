#include "station/ports/port_spec.h"

#include <cctype>

#include "station/os/port_device.h"

namespace {

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// CON, PRN, AUX, NUL, COM0..COM9, LPT0..LPT9, in any case.
bool reservedOnWindows(const std::string& stem) {
  std::string u;
  for (char c : stem) u += upper(c);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  return u.size() == 4 && (u.compare(0, 3, "COM") == 0 || u.compare(0, 3, "LPT") == 0) &&
         std::isdigit(static_cast<unsigned char>(u[3]));
}

}  // namespace

std::string comPortName(const std::string& text) {
  size_t digits = 0;
  if (text.size() > 3 && upper(text[0]) == 'C' && upper(text[1]) == 'O' && upper(text[2]) == 'M')
    digits = 3;
  std::string number = text.substr(digits);
  // Six digits are more than any system numbers its ports with, and keep the
  // value far from overflow.
  if (number.empty() || number.size() > 6) return "";
  for (char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  long value = std::stol(number);
  if (value < 1) return "";
  return "COM" + std::to_string(value);
}

std::string transcriptFileName(const std::string& portName) {
  std::string stem;
  for (char c : portName) {
    bool plain =
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '@';
    stem += plain ? c : '_';
  }
  if (!stem.empty() && stem[0] == '_') stem.erase(0, 1);
  // Leading dots would hide the file on POSIX and make ".." of a bare "..".
  while (!stem.empty() && stem[0] == '.') stem[0] = '_';
  if (stem.empty()) stem = "port";
  size_t dot = stem.find('.');
  if (reservedOnWindows(stem.substr(0, dot)))
    stem.insert(dot == std::string::npos ? stem.size() : dot, "_");
  return stem + ".txt";
}

bool readPortSpec(const std::string& text, PortSpec& spec) {
  PortDevice device;
  if (!portDevice(text, comPortName(text), device)) return false;
  spec.name = device.name;
  spec.toolArgument = device.toolArgument;
  spec.identity = device.identity;
  return true;
}
