// The serial ports of this machine as the system describes them. One lister per
// OS: port_listing_posix.cpp (over /dev, /sys and /proc; port_listing_linux.h),
// port_listing_win32.cpp (the registry and SetupAPI).
#pragma once

#include <string>
#include <vector>

// One port and what the system knows about it. Empty strings and a negative
// latency mean "not known" and are left out of the line.
struct PortDescription {
  std::string name;         // what the tools' /p: takes: "/dev/ttyUSB0", "COM3"
  std::string alias;        // another name the tools take for it: "COM1" for /dev/ttyS0
  std::string identity;     // which device it is: by-id name, friendly name, USB maker/model
  std::string hardware;     // what drives it: "UART 16550A", "driver ftdi_sio"
  int latencyTimerMs = -1;  // the adapter's latency timer, where the system exposes one
  std::string lowLatency;   // whether the driver honours low-latency mode; "" not asked
  std::string note;         // what keeps it from being a reader port: "system console", ...
};

// The ports in the order shown, and the notes printed after them: how to set the
// latency timers above SLOW_LATENCY_TIMER_MS to 1 ms, and how to get access to the
// ports this user may not open.
struct PortList {
  std::vector<PortDescription> ports;
  std::vector<std::string> notes;
  std::vector<std::string> accessNotes;
};

// Latency timers above this many milliseconds get a note on how to lower them.
constexpr int SLOW_LATENCY_TIMER_MS = 2;

// The ports of this machine (per-OS lister).
PortList listPorts();
