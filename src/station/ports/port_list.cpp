/*
 * Turns a PortList into text in two passes over the ports: the first finds the longest name, the
 * second writes a line per port with the facts it has. Explanations and notes follow those lines.
 */
#include "station/ports/port_list.h"

#include <algorithm>

std::string formatPortList(const PortList& list) {
  if (list.ports.empty()) return "No serial ports found.\n";
  size_t width = 0;
  for (const PortDescription& port : list.ports) width = std::max(width, port.name.size());
  std::string text;
  for (const PortDescription& port : list.ports) {
    std::vector<std::string> facts;
    if (!port.alias.empty()) facts.push_back(port.alias);
    if (!port.identity.empty()) facts.push_back(port.identity);
    if (!port.hardware.empty()) facts.push_back(port.hardware);
    // A negative value means there is no timer to show; 0 is shown.
    if (port.latencyTimerMs >= 0)
      facts.push_back("latency timer " + std::to_string(port.latencyTimerMs) + " ms");
    if (!port.lowLatency.empty()) facts.push_back("low-latency mode " + port.lowLatency);
    if (!port.note.empty()) facts.push_back(port.note);
    std::string line = port.name;
    if (!facts.empty()) {
      // With "COM3" and "COM10" the width is 5, so "COM3" is followed by 3 blanks and "COM10" by
      // 2.
      line.append(width - port.name.size() + 2, ' ');
      for (size_t i = 0; i < facts.size(); ++i) line += (i ? ", " : "") + facts[i];
    }
    text += line + "\n";
  }
  bool slow = std::any_of(list.ports.begin(), list.ports.end(), [](const PortDescription& port) {
    return port.latencyTimerMs > SLOW_LATENCY_TIMER_MS;
  });
  // The list's notes appear only beside a slow timer, while the access notes below do not depend
  // on one.
  if (slow) {
    text += "\nA latency timer above " + std::to_string(SLOW_LATENCY_TIMER_MS) +
            " ms holds each short reply up to that long, which makes flashing up to half again "
            "as slow.\n";
    for (const std::string& note : list.notes) text += note + "\n";
  }
  if (!list.accessNotes.empty()) {
    text += "\n";
    for (const std::string& note : list.accessNotes) text += note + "\n";
  }
  return text;
}

std::string portListText() {
  return formatPortList(listPorts());
}
