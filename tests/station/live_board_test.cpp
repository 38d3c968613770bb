// The live board. POSIX build: readerflash with its standard output on a
// terminal (a pseudo-terminal 100 columns wide), what it draws replayed on a small
// screen model. The board's lines are redrawn in place, never wider than the
// terminal, show the stages while the runs go, and the screen ends with each
// port's result above the summary. Windows build: readerflash.exe in Wine's
// console inside a detached tmux session (200 columns), whose screen is read as it goes.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/pty.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

constexpr int COLUMNS = 100;

// What a terminal shows for the text: carriage return, line feed (with the
// carriage return a terminal adds), cursor up (ESC [ n A) and erase to the end of
// the line (ESC [ K). Every line the cursor leaves is kept in `shown`.
struct Screen {
  std::vector<std::string> rows{std::string()};
  std::vector<std::string> shown;
  size_t row = 0, col = 0;
  bool unknownSequence = false;

  void put(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        shown.push_back(rows[row]);
        ++row;
        col = 0;
        if (row == rows.size()) rows.emplace_back();
      } else if (c == '\x1b') {
        size_t end = i + 2;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (i + 1 >= text.size() || text[i + 1] != '[' || end >= text.size()) {
          unknownSequence = true;
          return;
        }
        int n = end > i + 2 ? std::stoi(text.substr(i + 2, end - i - 2)) : 1;
        if (text[end] == 'A') {
          row = row >= static_cast<size_t>(n) ? row - n : 0;
        } else if (text[end] == 'K') {
          rows[row].resize(std::min(rows[row].size(), col));
        } else {
          unknownSequence = true;
        }
        i = end;
      } else {
        std::string& line = rows[row];
        if (line.size() <= col) line.resize(col + 1, ' ');
        line[col++] = c;
      }
    }
  }
};

TEST(LiveBoard, RedrawnInPlaceOnATerminal) {
  std::string dir = testDirectory("station-live-board");
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 60; ++i) pieces.push_back({0x8000 + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(0x31);
  config.paced = true;  // about two seconds a run: several drawings of the board
  ReaderSim good(config);
  config.refuseFlashAddress = 0x8000 + 16 * 30;
  ReaderSim refusing(config);
  ASSERT_TRUE(good.start() && refusing.start());
  // A name long enough that the failing run's line must be cut to the terminal,
  // wherever the checkout is.
  std::string longName = dir + "/" + std::string(64, 'r') + "2";
  ASSERT_EQ(symlink(refusing.slavePath().c_str(), longName.c_str()), 0);

  Pty terminal;
  ASSERT_TRUE(terminal.ok());
  winsize size{};
  size.ws_col = COLUMNS;
  size.ws_row = 40;
  ASSERT_EQ(ioctl(terminal.master, TIOCSWINSZ, &size), 0);
  BackgroundProcess station({std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash",
                             good.slavePath(), longName, "--", "/a:31", "/kob:" + dir + "/app.hex"},
                            {"TERM=xterm"}, terminal.slavePath, dir + "/err.txt");
  ASSERT_TRUE(station.started());
  std::string drawn;
  int exitCode = -1;
  for (int waited = 0; waited < 60000 && !station.waitExit(0, exitCode); waited += 50)
    drawn += terminal.receive(1 << 16, 50);
  drawn += terminal.receive(1 << 16, 200);
  good.stop();
  refusing.stop();
  ASSERT_EQ(exitCode, 1) << drawn;
  EXPECT_EQ(readFile(dir + "/err.txt"), "");

  Screen screen;
  screen.put(drawn);
  EXPECT_FALSE(screen.unknownSequence);
  // Redrawn in place: the job's line and the two board lines stay lines 3 to 5.
  ASSERT_GE(screen.rows.size(), 13u) << drawn;
  EXPECT_EQ(screen.rows[0], "readerflash 1.3: dostrel /a:31 /kob:" + dir + "/app.hex on 2 ports");
  EXPECT_EQ(screen.rows[1], "");
  EXPECT_EQ(screen.rows[2], "Job: 2 of 2 runs ended");
  // The long name gives way in its middle so that the result keeps 26 columns,
  // and the result loses its end; neither line wraps.
  const size_t column = std::min(longName.size(), static_cast<size_t>(COLUMNS - 1 - 36));
  std::string pad(column - good.slavePath().size(), ' ');
  EXPECT_TRUE(
      std::regex_match(screen.rows[3], std::regex(good.slavePath() + pad + "    0:0\\d  ok")))
      << screen.rows[3];
  const std::string shortName = longName.substr(0, (column - 3) / 3) + "..." +
                                longName.substr(longName.size() - (column - 3 - (column - 3) / 3));
  EXPECT_LT(screen.rows[4].size(), static_cast<size_t>(COLUMNS)) << screen.rows[4];
  EXPECT_TRUE(std::regex_match(screen.rows[4],
                               std::regex(station_test::regexEscaped(shortName) +
                                          "    0:0\\d  application file failed.*\\.\\.\\.")))
      << screen.rows[4];
  EXPECT_EQ(screen.rows[5], "");
  EXPECT_EQ(screen.rows[6].compare(0, 4, "Port"), 0) << screen.rows[6];

  // While the runs went, the board showed their stages, each line within the terminal.
  bool flashing = false;
  for (size_t i = 0; i < screen.shown.size(); ++i) {
    const std::string& line = screen.shown[i];
    if (line.compare(0, 4, "Port") == 0) break;  // the summary
    if (line.compare(0, good.slavePath().size() + 2, good.slavePath() + "  ") != 0) continue;
    EXPECT_LT(line.size(), static_cast<size_t>(COLUMNS)) << line;
    if (std::regex_match(line,
                         std::regex(".*  0:0\\d  flashing app\\.hex \\d+%(, \\d+:\\d\\d left)?")))
      flashing = true;
  }
  EXPECT_TRUE(flashing) << drawn;
  unlink(longName.c_str());
}

// What a tmux session on its own server shows, for the Windows console.
class TmuxScreen {
 public:
  TmuxScreen(const std::string& socket, const std::string& command) : socket_(socket) {
    ProcessResult r =
        runProcess({"tmux", "-L", socket_, "new-session", "-d", "-x", "200", "-y", "30", command});
    started_ = r.exitCode == 0;
    EXPECT_TRUE(started_) << r.err;
  }
  ~TmuxScreen() { runProcess({"tmux", "-L", socket_, "kill-server"}); }
  TmuxScreen(const TmuxScreen&) = delete;
  TmuxScreen& operator=(const TmuxScreen&) = delete;
  std::vector<std::string> rows() const {
    return splitLines(runProcess({"tmux", "-L", socket_, "capture-pane", "-p"}).out);
  }
  bool started() const { return started_; }

 private:
  std::string socket_;
  bool started_ = false;
};

class ConsoleBoard : public BothBuilds {};

TEST_P(ConsoleBoard, RedrawnInPlaceInTheWindowsConsole) {
  ASSERT_FALSE(wine::exe("readerflash").empty()) << "readerflash.exe is missing";
  ASSERT_FALSE(findInPath("tmux").empty()) << "tmux is not installed (scripts/setup.sh)";
  std::string dir = testDirectory("station-console-board");
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 60; ++i) pieces.push_back({0x8000 + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(0x31);
  config.paced = true;
  ReaderSim first(config), second(config);
  ASSERT_TRUE(first.start() && second.start());
  int a = wine::allocateComNumber(), b = wine::allocateComNumber();
  ASSERT_TRUE(wine::linkComPort(a, first.slavePath()) && wine::linkComPort(b, second.slavePath()));
  std::string command = "env";
  for (const std::string& e : wine::environment()) command += " '" + e + "'";
  command += " '" + wine::loader() + "' '" + wine::exe("readerflash") + "' COM" +
             std::to_string(a) + " COM" + std::to_string(b) +
             " -- /a:31 '/kob:" + programPath(Build::Windows, dir + "/app.hex") +
             "'; echo exit=$?; sleep 60";
  std::vector<std::vector<std::string>> shots;
  {
    TmuxScreen screen("readerflash-test-" + std::to_string(getpid()), command);
    ASSERT_TRUE(screen.started());
    for (int waited = 0; waited < 60000; waited += 200) {
      shots.push_back(screen.rows());
      bool ended = false;
      for (const std::string& row : shots.back()) ended = ended || row.compare(0, 5, "exit=") == 0;
      if (ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  first.stop();
  second.stop();
  wine::unlinkComPort(a);
  wine::unlinkComPort(b);

  const std::string portA = "COM" + std::to_string(a), portB = "COM" + std::to_string(b);
  ASSERT_FALSE(shots.empty());
  const std::vector<std::string>& last = shots.back();
  std::string shown;
  for (const std::string& row : last) shown += row + "\n";
  SCOPED_TRACE(shown);
  ASSERT_GE(last.size(), 13u);
  EXPECT_EQ(last[0], "readerflash 1.3: dostrel /a:31 /kob:" +
                         programPath(Build::Windows, dir + "/app.hex") + " on 2 ports");
  EXPECT_TRUE(std::regex_match(last[2], std::regex("Job: 2 of 2 runs ended *"))) << last[2];
  EXPECT_TRUE(std::regex_match(last[3], std::regex(portA + "    0:0\\d  ok *"))) << last[3];
  EXPECT_TRUE(std::regex_match(last[4], std::regex(portB + "    0:0\\d  ok *"))) << last[4];
  EXPECT_EQ(last[5], "");
  EXPECT_EQ(last[6].compare(0, 4, "Port"), 0) << last[6];
  EXPECT_TRUE(std::regex_match(last[11], std::regex("2 runs: 2 ok, 0 failed; \\d+\\.\\d s in all")))
      << last[11];
  EXPECT_EQ(last[12], "exit=0");
  // While the runs went, their stages showed on rows 4 and 5 and nowhere else.
  bool flashing = false;
  for (const std::vector<std::string>& shot : shots) {
    for (size_t row = 0; row < shot.size(); ++row) {
      bool stage = shot[row].find("flashing app.hex") != std::string::npos;
      EXPECT_TRUE(!stage || row == 3 || row == 4) << "row " << row << ": " << shot[row];
      if (stage && row == 3 &&
          std::regex_match(shot[row],
                           std::regex(portA + "    0:0\\d  flashing app\\.hex \\d+%(, .*)? *")))
        flashing = true;
    }
  }
  EXPECT_TRUE(flashing) << "the board never showed the flashing stage";
}

INSTANTIATE_TEST_SUITE_P(Builds, ConsoleBoard, ::testing::Values(Build::Windows),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return buildName(info.param);
                         });

}  // namespace
