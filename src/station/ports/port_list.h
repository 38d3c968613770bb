// The serial ports of this machine as `readerflash --list` shows them: the OS's
// lister (os/port_listing.h) fills a PortList, this formatter turns it into text.
#pragma once

#include <string>

#include "station/os/port_listing.h"

// The whole text: one line per port, its name padded to the longest name and then
// its known facts joined by ", ". When a latency timer is above
// SLOW_LATENCY_TIMER_MS, a blank line, a line on what that costs, and the notes.
// Then, when there are any, a blank line and the access notes. "No serial ports
// found." when the list is empty. Every line ends with "\n".
std::string formatPortList(const PortList& list);

// formatPortList(listPorts()): what `readerflash --list` prints.
std::string portListText();
