/*
 * Runs both programs with command lines that end before any reader is reached, and compares the
 * whole output and the exit code. The expected usage text is built from one template, with the
 * program's name and its file switch put in. Tests derived from BothBuilds run once for each
 * build, while the device path test is for the native build alone. No simulated reader is needed,
 * since each run ends in the usage text or in a port that cannot be used.
 */
#include <string>

#include "e2e/harness.h"

namespace {

// The usage text, written out here line by line as the technician sees it.
std::string usageText(const std::string& program) {
  // Any name other than tarnwick gets the dostrel wording. The switch is spelled in lower case and
  // the file label in upper case, so both forms are kept.
  bool first = program == "tarnwick";
  std::string name = first ? "Tarnwick" : "Dostrel";
  std::string word = first ? "zel" : "kob";
  std::string label = first ? "ZEL" : "KOB";
  return bannerText(program) + "Usage:\n" + "  " + name +
         " /p:<port> /a:<addr> [/v] [/os:[path]<file>] [/" + word + ":[path]<file>] \n" +
         "           [/frm:[path]<file>]\n\n" +
         "  /p:<port>          The COM-port of the computer that is used to \n" +
         "                     communicate with the Reader.\n" +
         "  /a:<addr>          The current address of the Reader in hexadecimal \n" +
         "                     format (normally 31).\n" +
         "  /v                 Verify the system area of the Reader\n" +
         "  /b                 Keep in bootloader mode\n" +
         "  /os:[path]<file>   The name of the OS-file that should be flashed.\n" + "  /" + word +
         ":[path]<file>  The name of the " + label + "-file that should be flashed.\n" +
         "  /frm:[path]<file>  The name of the combined firmware (OS + APP) that should\n" +
         "                     be flashed.\n\n" + "Note:\n" +
         "  If the path or the filename contains spaces you should use \n" +
         "  \"[flashfile path]<flashfile>\" for the /os and /" + word + " switches.\n" +
         "  (The path and filename must be between quotes).\n\n" +
         "  Please be sure that the cover of the Reader is removed and that the\n" +
         "  Reader is powered with 12V DC.\n\n" + "Typical Usage:\n" +
         "  The following command assumes that the Reader is connected to COM-port 1\n" +
         "  and that the default address of the Reader is HEX 31.\n\n" + "  " + name +
         " /p:1 /a:31 /" + word + ":\"C:\\My Documents\\" + label + " v2.00.hex\"\n\n";
}

class Usage : public BothBuilds {};

TEST_P(Usage, NoWorkShowsUsageWithExitCode1) {
  for (const char* program : {"tarnwick", "dostrel"}) {
    // A port, an address and /b give the program nothing to do. Neither does /kob without a colon
    // and file, nor -v with a dash. The first list names its type so that the type of the whole
    // list can be deduced.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"/p:2", "/a:31", "/b"}, {"/kob", "-v"}}) {
      ProcessResult r = runProgram(build(), program, args);
      EXPECT_EQ(r.out, usageText(program)) << program;
      EXPECT_EQ(r.exitCode, 1) << program;
    }
  }
}

TEST_P(Usage, HelpShowsUsageWithExitCode0EvenAfterWork) {
  for (const char* program : {"tarnwick", "dostrel"}) {
    // The help switch stands between other work, on a port that cannot be opened. No connection
    // error may show up, so the switch has to take effect before any of the work starts.
    ProcessResult r = runProgram(build(), program, {"/p:99", "/v", "/os:x.hex", "/?", "/r"});
    EXPECT_EQ(r.out, usageText(program)) << program;
    EXPECT_EQ(r.exitCode, 0) << program;
  }
}

// Port numbers that name no port, the int32 extremes among them (2147483648
// wraps to -2147483648): each simply fails to open.
TEST_P(Usage, MissingPortFailsToConnect) {
  // The message shows the number as it was read, not the text that was typed, hence the two
  // columns.
  const struct {
    const char* argument;
    const char* shown;
  } cases[] = {{"/p:99", "99"},
               {"/p:0", "0"},
               {"/p:-3", "-3"},
               {"/p:2147483647", "2147483647"},
               {"/p:-2147483648", "-2147483648"},
               {"/p:2147483648", "-2147483648"}};
  for (const auto& c : cases) {
    ProcessResult r = runProgram(build(), "dostrel", {c.argument, "/a:31", "/v"});
    EXPECT_EQ(r.out,
              bannerText("dostrel") + "Error! Cannot connect to COM-port " + c.shown + "\n\n")
        << c.argument;
    EXPECT_EQ(r.exitCode, 1) << c.argument;
  }
}

INSTANTIATE_FOR_BOTH_BUILDS(Usage);

// Here the message names the path itself, without the words COM-port.
TEST(NativePortNames, DevicePathInTheMessages) {
  ProcessResult r = runProgram(Build::Native, "tarnwick", {"/p:/dev/does-not-exist", "/v"});
  EXPECT_EQ(r.out, bannerText("tarnwick") + "Error! Cannot connect to /dev/does-not-exist\n\n");
  EXPECT_EQ(r.exitCode, 1);
  // This path exists and can be opened, but it is not a serial device. It must end with the same
  // message and exit code as a missing one.
  r = runProgram(Build::Native, "tarnwick", {"/p:/dev/null", "/v"});
  EXPECT_EQ(r.out, bannerText("tarnwick") + "Error! Cannot connect to /dev/null\n\n");
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
