// The device a POSIX build opens for "/p:": COM<N> is /dev/ttyS<N-1>, a path is
// taken as it is. No test machine has these ports, so the name itself is checked.
#include "app/port_naming.h"

#include <gtest/gtest.h>

#include <string>

#include "app/command_line.h"

namespace {

std::string deviceFor(const char* portSwitch) {
  RunOptions options{};
  const char* args[] = {portSwitch};
  parseCommandLine(1, args, options, PORT_PATH_ACCEPTED);
  return portDevicePath(options);
}

TEST(PortNaming, ComNumberIsTheTtySOneBelow) {
  struct Case {
    const char* portSwitch;
    const char* device;
  };
  const Case cases[] = {
      // clang-format off
      {"/p:1",            "/dev/ttyS0"},
      {"/p:2",            "/dev/ttyS1"},
      {"/p:10",           "/dev/ttyS9"},
      {"/p:100",          "/dev/ttyS99"},
      {"/p:0",            "/dev/ttyS-1"},
      {"/p:-4",           "/dev/ttyS-5"},
      {"/p:2147483647",   "/dev/ttyS2147483646"},
      {"/p:-2147483648",  "/dev/ttyS-2147483649"},
      {"/p:/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/p:/dev/tty",     "/dev/tty"},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(deviceFor(c.portSwitch), c.device) << c.portSwitch;
}

TEST(PortNaming, DefaultPortIsTtyS0) {
  RunOptions options{};
  parseCommandLine(0, nullptr, options, PORT_PATH_ACCEPTED);
  EXPECT_EQ(portDevicePath(options), "/dev/ttyS0");
}

}  // namespace
