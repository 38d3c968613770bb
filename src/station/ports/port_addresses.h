// The readers on one port's bus: "COM3@31", "COM3@31,32,40", "/dev/ttyUSB0@31".
// Every request begins with the reader's address and only that reader answers,
// so one port may carry several readers; readerflash runs them one after another.
#pragma once

#include <string>
#include <vector>

#include "station/ports/port_spec.h"

// Splits a PORT argument at its last '@' into the port text and its addresses.
// Without an '@' the whole text is the port and addresses is empty. Each address
// is hexadecimal as the tool's /a: takes it (1 or 2 digits, "0x" allowed, any
// case) and comes back as two upper-case digits ("0x3a" gives "3A"). False with a
// one-line refusal for an empty or malformed list, an address above FF, or the
// same address twice.
bool splitPortAddresses(const std::string& text, std::string& portText,
                        std::vector<std::string>& addresses, std::string& refusal);

// One PORT argument, with the addresses of its bus ("COM3@31,32"); false with a
// refusal when it names no port or has a bad or repeated address.
bool readPortArgument(const std::string& text, PortSpec& port, std::string& refusal);

// The port or bus reader text names, as runs are recorded: "COM21" for "21" or
// "com21", "COM3@31" for "com3@0x31", a device path as it is; "" when text is no
// port in any form readerflash takes. Reads no device.
std::string historyPortKey(const std::string& text);
