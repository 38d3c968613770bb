// The port-list text: alignment, the order of the facts, notes, the empty list.
#include <gtest/gtest.h>

#include "station/ports/port_list.h"

namespace {

TEST(PortListFormat, EmptyListSaysSo) {
  EXPECT_EQ(formatPortList({}), "No serial ports found.\n");
}

TEST(PortListFormat, AlignsNamesAndJoinsKnownFacts) {
  PortList list;
  PortDescription uart;
  uart.name = "/dev/ttyS0";
  uart.alias = "COM1";
  uart.hardware = "UART 16550A";
  uart.lowLatency = "unknown";
  PortDescription adapter;
  adapter.name = "/dev/ttyUSB10";
  adapter.identity = "usb-Bench_Adapter_BA01-if00-port0";
  adapter.hardware = "driver ftdi_sio";
  // Above the 2 ms limit, so this one port brings in the general latency note after the list.
  adapter.latencyTimerMs = 16;
  adapter.lowLatency = "honoured";
  PortDescription bare;
  // With no facts to print, the line must end right after the name, without padding.
  bare.name = "/dev/ttyACM0";
  PortDescription zero;
  zero.name = "COM7";
  // Zero is a known value and is printed, unlike the timer left unset in uart, which adds nothing
  // to its line.
  zero.latencyTimerMs = 0;
  list.ports = {uart, adapter, bare, zero};
  list.notes = {"first note", "  second"};
  // Facts start two spaces past the longest name: /dev/ttyUSB10 has 13 characters, so /dev/ttyS0
  // with 10 gets five spaces and COM7 gets eleven.
  EXPECT_EQ(formatPortList(list),
            "/dev/ttyS0     COM1, UART 16550A, low-latency mode unknown\n"
            "/dev/ttyUSB10  usb-Bench_Adapter_BA01-if00-port0, driver ftdi_sio, "
            "latency timer 16 ms, low-latency mode honoured\n"
            "/dev/ttyACM0\n"
            "COM7           latency timer 0 ms\n"
            "\n"
            "A latency timer above 2 ms holds each short reply up to that long, which makes "
            "flashing up to half again as slow.\n"
            "first note\n"
            "  second\n");
  // Timers of 2 ms and below need no note.
  list.ports = {bare, zero};
  // Exactly on the limit, to catch a comparison that includes 2. The column also narrows, since
  // the longest name now has 12 characters.
  list.ports[0].latencyTimerMs = 2;
  EXPECT_EQ(formatPortList(list),
            "/dev/ttyACM0  latency timer 2 ms\nCOM7          latency timer 0 ms\n");
}

}  // namespace
