// The Linux port lister, over a root directory prefix for /dev, /sys and /proc and
// with the device probe passed in, so that tests can run it on a fixture tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "station/os/port_listing.h"

// What opening a device and asking its driver told.
struct SerialInfo {
  bool answered = false;   // the driver answered TIOCGSERIAL
  int type = -1;           // serial_struct.type when answered; 0 is PORT_UNKNOWN (no UART)
  std::string lowLatency;  // "honoured", "not supported" or "unknown ..."; "" when not asked
};

// Opens devicePath (read/write, non-blocking, no controlling terminal) and asks
// TIOCGSERIAL. With checkLowLatency, also whether the driver keeps the
// ASYNC_LOW_LATENCY flag: already set, or set and read back and the old flags put
// back. A device that cannot be opened gives "unknown", with "(port in use)" when
// another holder has it exclusively. Opening an idle port raises DTR and RTS, as any
// program opening it does; callers skip ports that are in use.
SerialInfo probeSerialDevice(const std::string& devicePath, bool checkLowLatency);

using SerialProbe = std::function<SerialInfo(const std::string& devicePath, bool checkLowLatency)>;

// What the list says depends on who runs it and where.
struct ListingUser {
  // The group that owns devicePath when this user may not open it for reading and
  // writing (EACCES); "" when the user may, or when it cannot be told.
  std::function<std::string(const std::string& devicePath)> deniedGroup;
  // The devices of the terminals readerflash runs in ("/dev/ttyS0"), links resolved.
  std::vector<std::string> ownTerminals;
};

// The user running this process: access() and the device's group, and the
// terminals of standard input, output and error.
ListingUser thisUser();

// The serial ports under root ("" for this machine), in the order ttyS, ttyUSB,
// ttyACM, each by number:
// - root/dev/ttyUSB<n> and ttyACM<n>; root/dev/ttyS<n> only with a UART behind it:
//   a type other than 0 in root/sys/class/tty/ttyS<n>/type, or from the probe when
//   sysfs has no type. ttyS<n> has the alias COM<n+1>, as the tools name it.
// - identity: the root/dev/serial/by-id link to the port (the first by name), else
//   manufacturer, product and serial number of the USB device in sysfs.
// - hardware: the UART type for ttyS, else the driver of the tty's device.
// - latency timer: root/sys/class/tty/<name>/device/latency_timer.
// - low-latency mode: "honoured" when sysfs flags already show it; "unknown (port in
//   use)" when a process in root/proc holds the device open; "unknown (system
//   console)" for the kernel console; otherwise what the probe finds.
// - note: "system console, not a reader port" for the kernel console, "the terminal
//   readerflash runs in, not a reader port" for one of user.ownTerminals (neither is
//   probed); "no access for this user (group G)" where user.deniedGroup names G.
// The probe gets root-prefixed device paths. Timers above SLOW_LATENCY_TIMER_MS get
// notes: the sysfs write for each such port and a udev rule for each driver. Ports
// this user may not open get access notes: for each group, how to join it.
PortList listLinuxPorts(const std::string& root, const SerialProbe& probe,
                        const ListingUser& user = thisUser());
