// readerflash's command line: what it runs, and what it refuses before anything runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/cli/options.h"
#include "station/ports/port_spec.h"
#include "station/tool/tool_switches.h"

namespace {

using Args = std::vector<std::string>;

// Options may stand between the ports and take their value either as the next argument or after
// '='. Ports keep their order of entry, and each one yields both a display name and the argument
// handed to the tool.
TEST(StationCommandLine, PortsOptionsAndSwitches) {
  StationOptions o;
  std::string refusal;
  ASSERT_TRUE(parseStationCommandLine({"--tool", "tarnwick", "COM3", "--log=job.csv", "4",
                                       "--transcripts", "out", "--", "/a:31", "/v"},
                                      o, refusal))
      << refusal;
  EXPECT_EQ(o.action, StationOptions::Action::Run);
  EXPECT_EQ(o.tool, "tarnwick");
  EXPECT_EQ(o.logPath, "job.csv");
  EXPECT_EQ(o.transcriptsDir, "out");
  ASSERT_EQ(o.ports.size(), 2u);
  EXPECT_EQ(o.ports[0].name, "COM3");
  // The tool argument carries only the number: "COM3" gives "/p:3", and a bare "4" becomes the
  // name "COM4" with "/p:4".
  EXPECT_EQ(o.ports[0].toolArgument, "/p:3");
  EXPECT_EQ(o.ports[1].name, "COM4");
  EXPECT_EQ(o.ports[1].toolArgument, "/p:4");
  // The "--" itself is dropped; what follows is kept verbatim and in order.
  EXPECT_EQ(o.switches, (Args{"/a:31", "/v"}));
}

TEST(StationCommandLine, DefaultToolAndDevicePaths) {
  StationOptions o;
  std::string refusal;
  ASSERT_TRUE(parseStationCommandLine({"/dev/ttyUSB0", "com12", "--", "/v"}, o, refusal))
      << refusal;
  EXPECT_EQ(o.tool, "dostrel");
  ASSERT_EQ(o.ports.size(), 2u);
  EXPECT_EQ(o.ports[0].name, "/dev/ttyUSB0");
  // A device path has no COM number to extract, so it goes whole into the tool argument, while
  // "com12" is upper-cased and cut down to "/p:12".
  EXPECT_EQ(o.ports[0].toolArgument, "/p:/dev/ttyUSB0");
  EXPECT_EQ(o.ports[1].name, "COM12");
  EXPECT_EQ(o.ports[1].toolArgument, "/p:12");
}

TEST(StationCommandLine, HelpVersionAndListWinBeforeTheDashes) {
  struct Case {
    Args args;
    StationOptions::Action action;
  };
  // Several rows would be refused without their last argument: a repeated port, an unknown option.
  // They pin that help and version take precedence over those errors.
  const Case cases[] = {
      {{"--help"}, StationOptions::Action::Help},
      {{"COM3", "COM3", "-h"}, StationOptions::Action::Help},
      {{"/?"}, StationOptions::Action::Help},
      {{"--bogus", "--version"}, StationOptions::Action::Version},
      {{"--list"}, StationOptions::Action::List},
  };
  for (const Case& c : cases) {
    StationOptions o;
    std::string refusal;
    EXPECT_TRUE(parseStationCommandLine(c.args, o, refusal)) << c.args[0];
    EXPECT_EQ(o.action, c.action) << c.args[0];
  }
  // After "--" they are the tool's switches (and refused as such).
  StationOptions o;
  std::string refusal;
  EXPECT_FALSE(parseStationCommandLine({"3", "--", "--help"}, o, refusal));
  // The action is still Run after a refusal, so callers have to check the return value and not the
  // action alone.
  EXPECT_EQ(o.action, StationOptions::Action::Run);
}

TEST(StationCommandLine, Refusals) {
  struct Case {
    Args args;
    std::string refusal;
  };
  // Some rows hold two errors and so fix which is reported: "COM3x" without "--" gets the missing
  // dashes, not the bad port. Duplicates are found by the port meant, yet quoted as typed: "COM03"
  // equals "com3", and "/dev/ttyS2" equals "COM3" because ttyS counts from 0. A "--" is not taken
  // as the value of "--log".
  const Case cases[] = {
      {{}, "no port given"},
      {{"--", "/v"}, "no port given"},
      {{"--log", "x.csv", "--", "/v"}, "no port given"},
      {{"COM3", "/v"}, "no '--' before the tool's switches"},
      {{"--log", "x.csv", "COM3x"}, "no '--' before the tool's switches"},
      {{"COM3", "--"}, "no switches after '--'"},
      {{"COM3", "3", "--", "/v"}, "the same port twice: 'COM3' and '3'"},
      {{"com3", "COM03", "--", "/v"}, "the same port twice: 'com3' and 'COM03'"},
      {{"COM3", "/dev/ttyS2", "--", "/v"}, "the same port twice: 'COM3' and '/dev/ttyS2'"},
      {{"COM3", "--", "/a:31", "/P:4", "/v"}, "'/P:4' after '--': the ports are given before '--'"},
      {{"COM3", "--", "/p:"}, "'/p:' after '--': the ports are given before '--'"},
      {{"--bogus", "COM3", "--", "/v"}, "unknown option '--bogus'"},
      {{"-t", "COM3", "--", "/v"}, "unknown option '-t'"},
      {{"--tool", "flasher", "COM3", "--", "/v"},
       "--tool takes dostrel or tarnwick, not 'flasher'"},
      {{"COM3", "--log"}, "--log needs a value"},
      {{"COM3", "--log", "--", "/v"}, "--log needs a value"},
      {{"--transcripts=", "COM3", "--", "/v"}, "--transcripts needs a value"},
      {{"COM0", "--", "/v"}, "'COM0' is not a port (" + std::string(PORT_FORMS) + ")"},
      {{"ttyUSB0", "--", "/v"}, "'ttyUSB0' is not a port (" + std::string(PORT_FORMS) + ")"},
      {{"COM3x", "--", "/v"}, "'COM3x' is not a port (" + std::string(PORT_FORMS) + ")"},
      {{"1234567", "--", "/v"}, "'1234567' is not a port (" + std::string(PORT_FORMS) + ")"},
  };
  for (const Case& c : cases) {
    StationOptions o;
    std::string refusal;
    // The expected text labels a failure here, since the first row has no args[0] to print.
    EXPECT_FALSE(parseStationCommandLine(c.args, o, refusal)) << c.refusal;
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(ToolSwitches, FirmwareFilesAsTheToolReadsThem) {
  // Switch names match in either case, quotes around a file name are stripped, and only the first
  // colon separates name from value, so "C:\fw\app.hex" keeps its own.
  ToolSwitches s = readToolSwitches(
      {"/a:31", "/OS:\"os v1.hex\"", "/zel:first.hex", "/KOB:C:\\fw\\app.hex", "/frm:", "/b"});
  EXPECT_EQ(s.firmware[OS_FILE], "os v1.hex");
  EXPECT_EQ(s.firmware[APPLICATION_FILE], "C:\\fw\\app.hex");  // the last one wins
  // An empty value reads the same as a switch not given.
  EXPECT_EQ(s.firmware[FULL_IMAGE_FILE], "");
  EXPECT_TRUE(s.keepInBootloader);
  EXPECT_EQ(s.portSwitch, "");

  // The tool stops reading at /?; a switch needs its colon.
  ToolSwitches t = readToolSwitches({"/kob", "/frmx.hex", "/?", "/os:late.hex", "/b"});
  EXPECT_EQ(t.firmware[OS_FILE], "");
  EXPECT_EQ(t.firmware[FULL_IMAGE_FILE], "");
  EXPECT_FALSE(t.keepInBootloader);
}

TEST(PortSpec, TranscriptFileNames) {
  struct Case {
    std::string port, file;
  };
  // The leading slash goes, and other separators, spaces and colons turn into '_'; a leading dot
  // does too, and an empty result becomes "port". A reserved device name gets its '_' before the
  // first dot, as Windows ignores the extension: "com1.x" gives "com1_.x.txt". "dev_nul" needs
  // none, being no device name as a whole.
  const Case cases[] = {
      {"COM12", "COM12.txt"},
      // Windows opens the port itself for COM1.txt to COM9.txt, and a device for these.
      {"COM3", "COM3_.txt"},
      {"com9", "com9_.txt"},
      {"/dev/ttyUSB0", "dev_ttyUSB0.txt"},
      {"/dev/serial/by-id/usb-Maker_Cable_A1-if00-port0",
       "dev_serial_by-id_usb-Maker_Cable_A1-if00-port0.txt"},
      {"/dev/a b:c\\..", "dev_a_b_c_...txt"},
      {"/..", "_..txt"},
      {"/", "port.txt"},
      {"/dev/nul", "dev_nul.txt"},
      {"/nul", "nul_.txt"},
      // LPT1 to LPT9 as well, and these names with any extension.
      {"/LPT1", "LPT1_.txt"},
      {"/lpt9", "lpt9_.txt"},
      {"/LPT10", "LPT10.txt"},
      {"/com1.x", "com1_.x.txt"},
      {"/nul.y", "nul_.y.txt"},
      {"/Aux.tar.gz", "Aux_.tar.gz.txt"},
      {"/con.", "con_..txt"},
      {"/prn", "prn_.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(transcriptFileName(c.port), c.file) << c.port;
}

}  // namespace
