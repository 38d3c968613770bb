// What a technician reads on the board and in the summary: the meaning of each exit
// code, the clock, lines that fit the terminal's width (the stage and percentage
// kept, names shortened), a board that fits its rows, and the note on readers left
// in their bootloader. Also the output follower's bound on a line without a line
// end, and a link taken for the port it names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "station/cli/options.h"
#include "station/job/board.h"
#include "station/ports/port_spec.h"
#include "station/report/summary.h"
#include "station/tool/tool_output.h"
#include "station/tool/tool_switches.h"

namespace {

RunRecord exited(const std::string& port, int code, const std::string& message = "") {
  RunRecord r;
  r.port = port;
  r.code = code;
  r.message = message;
  r.seconds = 6.7;
  return r;
}

const std::string FLASH_ERROR = "Error! Unexpected error while writing the Flash!";

TEST(BoardText, ResultOfEachWayARunEnds) {
  struct Case {
    RunRecord run;
    std::string text;
  };
  RunRecord signalled = exited("COM3", 9), notStarted = exited("COM3", 0, "no such file"),
            interrupted = exited("COM3", 0);
  signalled.end = RunRecord::End::Signalled;
  notStarted.end = RunRecord::End::NotStarted;
  interrupted.end = RunRecord::End::Interrupted;
  const Case cases[] = {
      {exited("COM3", 0), "ok"},
      {exited("COM3", 1, "Error! Cannot connect to COM-port 3"),
       "cannot connect to the port (exit 1): Error! Cannot connect to COM-port 3"},
      {exited("COM3", 2, "Cannot enter bootloader mode!"),
       "no bootloader (exit 2): Cannot enter bootloader mode!"},
      {exited("COM3", 3), "system area write failed (exit 3)"},
      {exited("COM3", 4, "Error! The System Area cannot be read!"),
       "system area verify failed (exit 4): Error! The System Area cannot be read!"},
      {exited("COM3", 5), "operating-system file failed (exit 5)"},
      {exited("COM3", 6, FLASH_ERROR), "application file failed (exit 6): " + FLASH_ERROR},
      {exited("COM3", 7), "full image failed (exit 7)"},
      {exited("COM3", 8), "failed (exit 8)"},
      {signalled, "ended by signal 9"},
      {notStarted, "not started: no such file"},
      {interrupted, "interrupted"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultText(c.run), c.text) << c.text;
}

TEST(BoardText, ClockShowsMinutesAndSeconds) {
  struct Case {
    double seconds;
    std::string line;
  };
  const Case cases[] = {
      {0, "COM3    0:00  x"},    {0.99, "COM3    0:00  x"},  {59.99, "COM3    0:59  x"},
      {60, "COM3    1:00  x"},   {115.2, "COM3    1:55  x"}, {119.9, "COM3    1:59  x"},
      {135, "COM3    2:15  x"},  {3599, "COM3   59:59  x"},  {3600, "COM3   60:00  x"},
      {-0.5, "COM3    0:00  x"},
  };
  for (const Case& c : cases) EXPECT_EQ(boardLine("COM3", 4, c.seconds, "x", 80), c.line);
}

TEST(BoardText, LongLinesKeepTheStageAndPercentage) {
  RunProgress flashing;
  flashing.stage = RunStage::Flashing;
  flashing.fileKind = APPLICATION_FILE;
  flashing.percent = 45;
  ToolSwitches switches =
      readToolSwitches({"/a:31", "/kob:C:\\firmware\\KOB v2.00 release candidate 3 final.hex"});
  const std::string byId = "/dev/serial/by-id/usb-Bench_Adapter_BA01-if00-port0";
  struct Case {
    std::string port;
    int columns;
    std::string line;
  };
  const Case cases[] = {
      // Room for all of it.
      {"COM3", 120, "COM3    0:07  flashing KOB v2.00 release candidate 3 final.hex 45%"},
      // The file name gives way in its middle.
      {"COM3", 60, "COM3    0:07  flashing KOB v2.00...andidate 3 final.hex 45%"},
      {"COM3", 40, "COM3    0:07  flashing KOB...al.hex 45%"},
      // A long port name first, as far as the stage needs; then the file name.
      {byId, 80, "/dev/serial/b...nch_Adapter_BA01-if00-port0    0:07  flashing KOB...nal.hex 45%"},
      {byId, 50, "/de...0-port0    0:07  flashing KOB...nal.hex 45%"},
      // Too narrow for even that: cut, so that the terminal does not wrap it.
      {byId, 25, "/...ort0    0:07  flashi"},
  };
  for (const Case& c : cases) {
    size_t portColumn = boardPortWidth(c.port.size(), c.columns);
    std::string text = stageText(flashing, switches, boardTextWidth(portColumn, c.columns));
    std::string line = boardLine(c.port, portColumn, 7.2, text, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << c.columns;
  }
  // A result keeps its start: what failed and the exit code.
  EXPECT_EQ(resultText(exited("COM3", 6, FLASH_ERROR), 50),
            "application file failed (exit 6): Error! Unexpe...");
  EXPECT_EQ(resultText(exited("COM3", 6, FLASH_ERROR), 200),
            "application file failed (exit 6): " + FLASH_ERROR);
}

// count runs on COM1.., the first `ended` of them ended (every third failed).
std::vector<BoardRun> boardRuns(int count, int ended) {
  std::vector<BoardRun> runs;
  for (int i = 0; i < count; ++i) {
    BoardRun b;
    b.port = "COM" + std::to_string(i + 1);
    b.seconds = 3;
    b.finished = i < ended;
    b.record = exited(b.port, i % 3 == 2 ? 6 : 0, FLASH_ERROR);
    b.progress.stage = RunStage::Flashing;
    b.progress.fileKind = APPLICATION_FILE;
    b.progress.percent = 50;
    runs.push_back(b);
  }
  return runs;
}

TEST(BoardText, BoardFitsTheTerminalsRows) {
  ToolSwitches switches = readToolSwitches({"/a:31", "/kob:KOB v2.00.hex"});
  struct Case {
    int count, ended, columns, rows;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // A line per run while they fit.
      {3,
       1,
       80,
       24,
       {"COM1    0:03  ok", "COM2    0:03  flashing KOB v2.00.hex 50%",
        "COM3    0:03  flashing KOB v2.00.hex 50%"}},
      // More runs than rows: side by side, down the first column first.
      {5,
       0,
       80,
       4,
       {"COM1    0:03  flashing KO...00.hex 50%  COM4    0:03  flashing KO...00.hex 50%",
        "COM2    0:03  flashing KO...00.hex 50%  COM5    0:03  flashing KO...00.hex 50%",
        "COM3    0:03  flashing KO...00.hex 50%"}},
      // Not even that: the ended runs folded into one line.
      {9,
       5,
       80,
       4,
       {"5 ended: 4 ok, 1 failed",
        "COM6    0:03  flashing KO...00.hex 50%  COM8    0:03  flashing KO...00.hex 50%",
        "COM7    0:03  flashing KO...00.hex 50%  COM9    0:03  flashing KO...00.hex 50%"}},
      // And more still going than fit: the first, and how many more.
      {12,
       4,
       80,
       4,
       {"4 ended: 3 ok, 1 failed",
        "COM5    0:03  flashing KO...00.hex 50%  COM6    0:03  flashing KO...00.hex 50%",
        "and 6 more still going"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines =
        boardLines(boardRuns(c.count, c.ended), switches, c.columns, c.rows);
    EXPECT_EQ(lines, c.lines) << c.count << " runs, " << c.rows << " rows";
  }
  // Every size of board and terminal: within the rows and columns, and the first
  // port always on it.
  for (int count : {1, 8, 30, 100, 400}) {
    for (int columns : {40, 80, 132, 200}) {
      for (int rows : {5, 12, 24, 50}) {
        for (int ended : {0, count / 2, count}) {
          std::vector<std::string> lines =
              boardLines(boardRuns(count, ended), switches, columns, rows);
          SCOPED_TRACE(std::to_string(count) + " runs, " + std::to_string(ended) + " ended, " +
                       std::to_string(columns) + "x" + std::to_string(rows));
          ASSERT_FALSE(lines.empty());
          EXPECT_LE(lines.size(), static_cast<size_t>(rows - 1));
          for (const std::string& line : lines)
            EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
          if (ended == 0) {
            EXPECT_EQ(lines[0].compare(0, 5, "COM1 "), 0) << lines[0];
          }
        }
      }
    }
  }
}

// Long port names at 80 by 24: the name gives way to the bus's time left, and a
// board folded into two columns still tells every reader apart.
TEST(BoardText, LongPortNamesGiveWayAndStayApart) {
  ToolSwitches switches = readToolSwitches({"/kob:app.hex"});
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0";
  std::vector<BoardRun> bus = boardRuns(3, 0);
  for (size_t i = 0; i < bus.size(); ++i) {
    bus[i].port = byId + "@3" + std::to_string(i + 1);
    bus[i].waiting = i > 0;
  }
  bus[0].estimate = ", 0:40 left; 2 waiting, bus 2:10 left";
  std::vector<std::string> lines = boardLines(bus, switches, 80, 24);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 37), ", 0:40 left; 2 waiting, bus 2:10 left")
      << lines[0];
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_NE(lines[1].find("@32"), std::string::npos) << lines[1];

  // Names that share their beginning, or their end, each shown apart from the rest.
  struct Case {
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"/dev/ttyUSB0@31", "/dev/ttyUSB1@31", "/dev/ttyUSB0@32", "/dev/ttyUSB1@32"}},
      {{byId + "@31", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_E5F6A7B8-if00-port0@31"}},
      {{"/dev/ttyACM10", "/dev/ttyACM11", "/dev/ttyACM1", "COM3"}},
  };
  for (const Case& c : cases) {
    for (size_t width : {8u, 10u, 14u}) {
      std::vector<std::string> labels = boardPortLabels(c.names, width);
      ASSERT_EQ(labels.size(), c.names.size());
      std::vector<std::string> sorted = labels;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
          << c.names[0] << " in " << width << ": " << labels[0] << " " << labels[1];
      for (const std::string& l : labels) EXPECT_LE(l.size(), width) << l;
    }
  }
  // Folded into two columns on 80 by 24: sixteen readers on eight adapters.
  std::vector<BoardRun> many = boardRuns(40, 0);
  for (size_t i = 0; i < many.size(); ++i)
    many[i].port = "/dev/ttyUSB" + std::to_string(i / 2) + "@3" + std::to_string(i % 2 + 1);
  lines = boardLines(many, switches, 80, 24);
  ASSERT_LE(lines.size(), 23u);
  std::vector<std::string> shown;
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 80u) << line;
    // Two cells of 38 characters and the gap between them.
    for (size_t begin : {size_t{0}, size_t{40}})
      if (line.size() > begin) shown.push_back(line.substr(begin, line.find(' ', begin) - begin));
  }
  ASSERT_EQ(shown.size(), 40u) << lines[0];
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end())
      << ::testing::PrintToString(shown);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST(BoardText, SummaryRowsStayWithinTheTerminal) {
  const std::string byId = "/dev/serial/by-id/usb-Bench_Adapter_BA01-if00-port0";
  RunRecord good = exited("COM3", 0), bad = exited(byId, 6, FLASH_ERROR);
  good.serialNumber = "70001";
  std::vector<RunRecord> runs = {good, bad};
  std::vector<std::string> lines = linesOf(summaryText(runs, 6.9, 80));
  ASSERT_GE(lines.size(), 6u);
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_EQ(lines[2],
            "COM3          70001          ok                                           6.7 s");
  EXPECT_EQ(lines[3],
            "/de...-port0                 application file failed (exit 6): Err...     6.7 s");
  // Not a terminal: the whole texts.
  std::string whole = summaryText(runs, 6.9);
  EXPECT_NE(whole.find("\n" + byId + "  "), std::string::npos) << whole;
  EXPECT_NE(whole.find("  application file failed (exit 6): " + FLASH_ERROR + "  "),
            std::string::npos)
      << whole;
  // Short rows are left as they are.
  EXPECT_EQ(summaryText({good}, 6.9, 80), summaryText({good}, 6.9));
}

TEST(BoardText, SummaryNamesTheReadersLeftInTheirBootloader) {
  std::vector<RunRecord> runs;
  for (int code = 0; code <= 7; ++code)
    runs.push_back(exited("COM" + std::to_string(code + 10), code));
  // Interrupted before its tool started (COM20), and while it ran (COM22).
  RunRecord notRun = exited("COM20", 0), signalled = exited("COM21", 9),
            interrupted = exited("COM22", 0);
  notRun.end = interrupted.end = RunRecord::End::Interrupted;
  interrupted.toolRan = true;
  signalled.end = RunRecord::End::Signalled;
  runs.push_back(notRun);
  runs.push_back(signalled);
  runs.push_back(interrupted);
  std::string text = summaryText(runs, 6.9);
  const std::string note =
      "\n11 runs: 1 ok, 8 failed, 2 interrupted; 6.9 s in all\n\n"
      "May still be in the bootloader (no restart after the failure or interruption): COM13, "
      "COM14, COM15, COM16, COM17, COM21, COM22. Switch each of them off and on, then run the "
      "same command again: a reader that already got a serial number from this database keeps "
      "it.\n";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), note.size())), note) << text;
  // On a terminal the note is wrapped to its width.
  for (const std::string& line : linesOf(summaryText(runs, 6.9, 60)))
    EXPECT_LT(line.size(), 60u) << line;
  // None left there: no note.
  std::string clean = summaryText({exited("COM3", 0), exited("COM4", 2)}, 1.0);
  EXPECT_EQ(clean.find("May still be in the bootloader"), std::string::npos) << clean;
}

// A run whose row is not in the run database (lost, or kept on the bench for a
// server that did not answer) says so after its result, wherever the result is
// shown, and the summary names those runs with their numbers.
TEST(BoardText, RunsNotRecordedAreSaidSoAndListedWithTheirSerialNumbers) {
  struct Case {
    bool RunRecord::*flag;
    std::string note;  // after the result
    std::string line;  // after the summary's table
  };
  const Case cases[] = {
      {&RunRecord::notRecorded, ", not recorded",
       "\nNot recorded in the run database (their rows could not be written): COM3 (serial "
       "20451), COM4 (serial none). Their serial numbers are not handed out again. Make the "
       "database writable (room on its disk) before the next job.\n"},
      {&RunRecord::notYetRecorded, ", not yet recorded",
       "\nNot yet recorded in the run database (the server did not answer): COM3 (serial "
       "20451), COM4 (serial none). Their rows are kept on this bench and sent once, at the "
       "latest when the next job starts here; their serial numbers are not handed out "
       "again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    RunRecord good = exited("COM3", 0), bad = exited("COM4", 6, FLASH_ERROR),
              recorded = exited("COM5", 0);
    good.serialNumber = "20451";
    good.*c.flag = bad.*c.flag = true;
    EXPECT_EQ(resultText(good), "ok" + c.note);
    EXPECT_EQ(resultText(bad), "application file failed (exit 6): " + FLASH_ERROR + c.note);
    // Shortened, the note stays whole at the end.
    EXPECT_EQ(resultText(bad, 36 + c.note.size()), "application file failed (exit 6):..." + c.note);
    EXPECT_EQ(finishedLine(good, 6), "COM3       6.7 s  ok" + c.note);
    const std::vector<RunRecord> runs = {good, bad, recorded};
    std::string text = summaryText(runs, 6.9);
    EXPECT_NE(text.find("\n3 runs: 2 ok, 1 failed; 6.9 s in all\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.line.size())), c.line) << text;
    for (const std::string& line : linesOf(summaryText(runs, 6.9, 60)))
      EXPECT_LT(line.size(), 60u) << line;
    std::vector<std::string> rows = linesOf(summaryText(runs, 6.9, 80));
    ASSERT_GE(rows.size(), 5u);
    EXPECT_NE(rows[2].find("ok" + c.note), std::string::npos) << rows[2];
    EXPECT_NE(rows[3].find(c.note), std::string::npos) << rows[3];
    EXPECT_EQ(rows[4].find(", not"), std::string::npos) << rows[4];
    // On the board, an ended run's line too.
    BoardRun ended;
    ended.port = "COM3";
    ended.finished = true;
    ended.record = good;
    ended.seconds = good.seconds;
    std::vector<std::string> board = boardLines({ended}, ToolSwitches(), 80, 24);
    ASSERT_EQ(board.size(), 1u);
    EXPECT_EQ(board[0].substr(board[0].size() - (2 + c.note.size())), "ok" + c.note) << board[0];
  }
  // Each note only where it belongs: the other runs' results and the summary without it.
  const std::string clean = summaryText({exited("COM5", 0), exited("COM6", 2)}, 1.0);
  EXPECT_EQ(clean.find("ecorded"), std::string::npos) << clean;
}

TEST(ToolOutputBound, ALineWithoutLineEndIsKeptOnlySoFar) {
  ToolOutput output;
  std::string head = "Error! ";
  output.feed(head.data(), head.size());
  std::string noise(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) output.feed(noise.data(), noise.size());
  output.finish();
  const std::string& message = output.progress().errorMessage;
  EXPECT_EQ(message.compare(0, head.size(), head), 0);
  EXPECT_LE(message.size(), 512u);
  // The text after the next line end is followed again.
  std::string next = "\nError! The System Area cannot be read!";
  output.feed(next.data(), next.size());
  EXPECT_EQ(output.progress().errorMessage, "Error! The System Area cannot be read!");
}

TEST(PortIdentity, ALinkIsTheSamePortAsItsDevice) {
  char pattern[] = "/tmp/readerflash-ports.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern, device = dir + "/ttyUSB0", link = dir + "/usb-Bench-port0";
  std::ofstream(device).put('\n');
  ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
  StationOptions o;
  std::string refusal;
  EXPECT_FALSE(parseStationCommandLine({device, link, "--", "/v"}, o, refusal));
  EXPECT_EQ(refusal, "the same port twice: '" + device + "' and '" + link + "'");
  // A second device is another port.
  std::string other = dir + "/ttyUSB1";
  std::ofstream(other).put('\n');
  StationOptions two;
  EXPECT_TRUE(parseStationCommandLine({link, other, "--", "/v"}, two, refusal)) << refusal;
  unlink(link.c_str());
  unlink(device.c_str());
  unlink(other.c_str());
  rmdir(dir.c_str());
}

}  // namespace
