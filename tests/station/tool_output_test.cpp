// Following the tool's output: stage, serial number and error message, as the
// output arrives in pieces of any size, with either line ends.
#include "station/tool/tool_output.h"

#include <gtest/gtest.h>

#include <string>

#include "station/job/board.h"
#include "station/report/summary.h"
#include "station/tool/tool_switches.h"

namespace {

const std::string BANNER =
    "\nDostrel 1.3, flash programming tool for addressed RFID readers\n"
    "============================================\n\n";
const std::string CONNECTED = "Reader with address H31 is connected to COM-port 3.\n\n";
const std::string REPORT =
    "System Area is correct!\n"
    "  Serial number             : 70042\n"
    "  Reader Address (hex)      : 31\n"
    "  Host Address (hex)        : FE\n"
    "  OS flash erase counter    : 1\n"
    "  KOB flash erase counter   : 2\n\n";
// No line end: the tool leaves this line open while it works, so the stage has to be recognised
// from an unfinished line.
const std::string ERASE = "Erasing the Application     : Please wait...";
// The leading '\r' goes back over the open line, and the trailing blanks cover what is left of the
// longer text.
const std::string ERASED = "\rErasing the Application     : Ready!            \n";
const std::string PERCENT = "\rFlashing Application        : 42% done.        ";
const std::string READY = "\rFlashing Application        : Ready!            \n";

ToolSwitches appSwitches() {
  // The path has a folder and a space in it, while the stage texts below expect just the file
  // name, "KOB v2.hex".
  return readToolSwitches({"/a:31", "/v", "/kob:C:\\firmware\\KOB v2.hex"});
}

// Feeds text in pieces of chunk bytes; the stage text after each piece that ends
// exactly where a stage should show.
RunProgress follow(const std::string& text, size_t chunk) {
  ToolOutput output;
  // chunk must not be 0, or the loop would not advance. The last piece may be shorter: 10 bytes in
  // chunks of 7 go in as 7 and 3.
  for (size_t at = 0; at < text.size(); at += chunk)
    output.feed(text.data() + at, std::min(chunk, text.size() - at));
  // Marks the end of the output before the progress is read, as some of the texts below stop in
  // the middle of a line.
  output.finish();
  return output.progress();
}

TEST(ToolOutput, StagesInTheOrderTheToolPrintsThem) {
  ToolSwitches switches = appSwitches();
  struct Step {
    std::string text, stage;
  };
  // One ToolOutput takes all the steps, so each stage builds on the output before it and the order
  // matters. The end of erasing changes nothing until the first percentage arrives, and READY
  // leads straight to "restart" because /kob names the only file.
  const Step steps[] = {
      {"", "starting"},
      {BANNER, "connecting"},
      {CONNECTED, "bootloader"},
      {REPORT, "system area read"},
      {"System Area is flashed correctly!\n", "system area written"},
      {ERASE, "erasing application"},
      {ERASED, "erasing application"},
      {PERCENT, "flashing KOB v2.hex 42%"},
      {"\rFlashing Application        : 99% done.        ", "flashing KOB v2.hex 99%"},
      {READY, "restart"},
  };
  ToolOutput output;
  for (const Step& s : steps) {
    output.feed(s.text.data(), s.text.size());
    EXPECT_EQ(stageText(output.progress(), switches), s.stage) << s.text;
  }
  // Read from REPORT early on and still there after the later stages.
  EXPECT_EQ(output.progress().serialNumber, "70042");
  EXPECT_EQ(output.progress().errorMessage, "");
}

TEST(ToolOutput, PiecesOfAnySizeAndWindowsLineEnds) {
  std::string text = BANNER + CONNECTED + REPORT + ERASE + ERASED + PERCENT +
                     "\rFlashing Application        : 50% done.        " +
                     "\n\nError! Unexpected error while writing the Flash!\n\n";
  std::string crlf;
  // Only '\n' is turned into "\r\n"; the single '\r' before a progress text stays, so the two uses
  // of '\r' have to be told apart.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& t : {text, crlf}) {
    // Pieces of 1 byte split each "\r\n" and each number, 3 and 7 cut at shifting places, and 4096
    // takes the whole text at once.
    for (size_t chunk : {1, 3, 7, 4096}) {
      RunProgress p = follow(t, chunk);
      EXPECT_EQ(p.serialNumber, "70042") << chunk;
      EXPECT_EQ(p.errorMessage, "Error! Unexpected error while writing the Flash!") << chunk;
      // The error does not replace the stage: it stays at Flashing with the last percentage, 50
      // and not the earlier 42, which shows how far the run came.
      EXPECT_EQ(p.stage, RunStage::Flashing) << chunk;
      EXPECT_EQ(p.percent, 50) << chunk;
    }
  }
}

TEST(ToolOutput, ErrorMessagesWithoutLineEndAndTheBootloaderPrompt) {
  struct Case {
    std::string text, message;
  };
  // The first two messages end with the output itself, without a line end. Of the bootloader
  // prompt only the first sentence counts as the message, not the advice after it. The last case
  // has quotes, backslashes and a blank inside the message.
  const Case cases[] = {
      {BANNER + CONNECTED + "Error! The System Area cannot be read!",
       "Error! The System Area cannot be read!"},
      {BANNER + CONNECTED +
           "Error! The System Area checksum is not correct! Checksum = 1a and should be 2b",
       "Error! The System Area checksum is not correct! Checksum = 1a and should be 2b"},
      {BANNER + "Error! Cannot connect to COM-port 7\n\n", "Error! Cannot connect to COM-port 7"},
      {BANNER + CONNECTED +
           "Cannot enter bootloader mode! You can try to enter bootloader\n"
           "mode manually by switching the power off and on.\n\n"
           "Press any key immediately after the power is switched on again\n"
           "or press 'q' to quit now: \n\n",
       "Cannot enter bootloader mode!"},
      {BANNER + CONNECTED + REPORT + "Error! Cannot find file 'C:\\fw\\a b.hex'\n\n",
       "Error! Cannot find file 'C:\\fw\\a b.hex'"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {1, 4096}) EXPECT_EQ(follow(c.text, chunk).errorMessage, c.message);
  }
}

TEST(ToolOutput, LastFileBeforeTheRestartAndWithKeepInBootloader) {
  std::string fullDone = "\rFlashing Full image         : Ready!            \n";
  std::string osDone = "\rFlashing Operating system   : Ready!            \n";
  ToolOutput output;
  output.feed(osDone.data(), osDone.size());
  // The same progress is read with three sets of switches, as the output alone does not tell
  // whether another file follows. With /frm still to come the operating-system file is merely
  // flashed; on its own it is the last one and the restart follows, unless /b is given.
  EXPECT_EQ(stageText(output.progress(), readToolSwitches({"/os:a.hex", "/frm:b.hex"})),
            "operating-system file flashed");
  EXPECT_EQ(stageText(output.progress(), readToolSwitches({"/os:a.hex"})), "restart");
  EXPECT_EQ(stageText(output.progress(), readToolSwitches({"/os:a.hex", "/b"})), "flashed");
  output.feed(fullDone.data(), fullDone.size());
  // Now the /frm file is done too, so the switches that gave "operating-system file flashed" above
  // give "restart".
  EXPECT_EQ(stageText(output.progress(), readToolSwitches({"/os:a.hex", "/frm:b.hex"})), "restart");
}

}  // namespace
