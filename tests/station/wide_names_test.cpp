// readerflash with names beyond ASCII, on both builds: the file named is the file
// flashed, logged and hashed, or the run is refused before anything starts. On
// Windows readerflash holds its arguments as UTF-8 (taken as UTF-16 from the
// system) while the tool receives its command line in the ANSI code page (1252
// under Wine here): a fullwidth "ａ" would reach it as "a", so it is refused; "ü"
// is in the code page and reaches it unchanged. On POSIX the tool gets the bytes as
// given, so both names are flashed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;

class WideNames : public StationTest {
 protected:
  // A file of 8 records at the application's start; seed makes its content.
  std::vector<Piece> writeHex(const std::string& name, uint32_t seed) {
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < 8; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, seed * 100 + i)});
    EXPECT_TRUE(writeFile(dir_ + "/" + name, hexFile(pieces))) << name;
    return pieces;
  }
};

bool validUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (more > 3 || text.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += more + 1;
  }
  return true;
}

// The log's rows without the byte-order mark, the header and the CRs.
std::vector<std::vector<std::string>> logRows(const std::string& log) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines =
      splitLines(log.substr(log.compare(0, 3, "\xEF\xBB\xBF") ? 0 : 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rows.push_back(csvFields(line));
  }
  return rows;
}

// "xü.hex" beside an "app.hex" of other content, with the log and the transcripts
// in names of their own beyond ASCII: the reader holds exactly xü.hex, and the log
// is UTF-8 naming and hashing it.
TEST_P(WideNames, LatinNameIsFlashedAndLoggedAsItself) {
  std::vector<Piece> named = writeHex("xü.hex", 1);
  writeHex("app.hex", 2);
  writeHex("xu.hex", 3);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const std::string hexPath = path("xü.hex");
  ProcessResult r =
      runStation(build(), {"--log", path("Prüfung.csv"), "--transcripts", path("Läufe"),
                           ports_[0]->name(), "--", "/a:31", "/kob:" + hexPath});
  for (auto& sim : sims) sim->stop();

  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = splitLines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "readerflash 1.3: dostrel /a:31 /kob:" + hexPath + " on 1 port");
  EXPECT_EQ(firstDifference(sims[0]->flash(), flashImage(named)), "");

  std::string log;
  ASSERT_TRUE(readFile(dir_ + "/Prüfung.csv", log)) << "no log under its own name";
  EXPECT_TRUE(validUtf8(log)) << log;
  std::vector<std::vector<std::string>> rows = logRows(log);
  ASSERT_EQ(rows.size(), 1u) << log;
  ASSERT_EQ(rows[0].size(), 18u) << log;
  EXPECT_EQ(rows[0][3], "/a:31 /kob:" + hexPath);
  EXPECT_EQ(rows[0][5], "ok");
  EXPECT_EQ(rows[0][10], hexPath);
  EXPECT_EQ(rows[0][11], sha256sum(dir_ + "/xü.hex"));

  std::string transcript;
  std::vector<std::string> jobs = directoryEntries(dir_ + "/Läufe");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(readFile(dir_ + "/Läufe/" + jobs[0] + "/" + ports_[0]->transcriptName(), transcript));
  EXPECT_NE(transcript.find("Ready!"), std::string::npos) << transcript;
}

// "ａpp.hex" (a fullwidth a) beside an "app.hex" of other content: the Windows build
// refuses it, as the tool would open app.hex; the POSIX build flashes it. Never
// app.hex, and never a log that says otherwise.
TEST_P(WideNames, FullwidthNameIsRefusedOrFlashedNeverItsLookAlike) {
  std::vector<Piece> named = writeHex("ａpp.hex", 1);
  writeHex("app.hex", 2);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const std::string hexPath = path("ａpp.hex");
  ProcessResult r = runStation(build(), {"--log", path("log.csv"), ports_[0]->name(), "--", "/a:31",
                                         "/v", "/kob:" + hexPath});
  for (auto& sim : sims) sim->stop();

  if (build() == Build::Windows) {
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "readerflash: '/kob:" + hexPath +
                         "' after '--': the tool cannot receive such a name, it would get '/kob:" +
                         path("app.hex") +
                         "' (the ANSI code page here is 1252); rename the file or use a folder "
                         "without such characters\n");
    EXPECT_EQ(sims[0]->stats().requests, 0u);
    struct stat info {};
    EXPECT_NE(stat((dir_ + "/log.csv").c_str(), &info), 0) << "a log of a job that never ran";
    return;
  }
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(firstDifference(sims[0]->flash(), flashImage(named)), "");
  std::vector<std::vector<std::string>> rows = logRows(readFile(dir_ + "/log.csv"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 18u);
  EXPECT_EQ(rows[0][10], hexPath);
  EXPECT_EQ(rows[0][11], sha256sum(dir_ + "/ａpp.hex"));
}

// Every switch is checked, not only a file's: on Windows a name outside the code
// page ("Ж", which becomes "?") and a look-alike in another switch are refused.
TEST_P(WideNames, EverySwitchTheToolCannotReceiveIsRefused) {
  if (build() != Build::Windows) GTEST_SKIP() << "the POSIX tool receives any bytes";
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  struct Case {
    std::string arg, received;
  };
  const Case cases[] = {
      {"/kob:" + path("Ж/app.hex"), "/kob:" + path("?/app.hex")},
      {"/a:３1", "/a:31"},  // a fullwidth digit
  };
  for (const Case& c : cases) {
    ProcessResult r = runStation(build(), {ports_[0]->name(), "--", "/v", c.arg});
    EXPECT_EQ(r.exitCode, 2) << c.arg;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("'" + c.arg +
                         "' after '--': the tool cannot receive such a name, it "
                         "would get '" +
                         c.received + "'"),
              std::string::npos)
        << r.err;
  }
  sim.stop();
}

// readerflash in a folder whose name the code page lacks ("binЖ") finds the tool
// beside it, not a program of that name on the PATH (here a copy of readerflash,
// which would refuse the tool's switches).
TEST_P(WideNames, ToolBesideReaderflashInAFolderBeyondTheCodePage) {
  const bool windows = build() == Build::Windows;
  const std::string suffix = windows ? ".exe" : "";
  auto built = [&](const std::string& name) {
    return windows ? wine::exe(name) : std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/" + name;
  };
  const std::string bin = dir_ + "/binЖ", decoy = dir_ + "/decoy";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(decoy.c_str(), 0755), 0);
  ASSERT_EQ(runProcess({"cp", built("readerflash"), bin + "/readerflash" + suffix}).exitCode, 0);
  ASSERT_EQ(runProcess({"cp", built("dostrel"), bin + "/dostrel" + suffix}).exitCode, 0);
  ASSERT_EQ(runProcess({"cp", built("readerflash"), decoy + "/dostrel" + suffix}).exitCode, 0);

  std::vector<Piece> pieces = writeHex("app.hex", 1);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const std::vector<std::string> args{
      "--transcripts", path("runs"), ports_[0]->name(), "--", "/a:31", "/kob:" + path("app.hex")};
  ProcessOptions withDecoy;
  ProcessResult r;
  if (windows) {
    withDecoy.env = {"WINEPATH=" + wine::windowsPath(decoy)};
    r = wine::run(bin + "/readerflash.exe", args, withDecoy);
  } else {
    withDecoy.env = {"PATH=" + decoy + ":/usr/bin:/bin"};
    std::vector<std::string> argv{bin + "/readerflash"};
    argv.insert(argv.end(), args.begin(), args.end());
    r = runProcess(argv, withDecoy);
  }
  for (auto& sim : sims) sim->stop();

  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(firstDifference(sims[0]->flash(), flashImage(pieces)), "");
  std::vector<std::string> jobs = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(jobs.size(), 1u);
  std::string transcript = readFile(dir_ + "/runs/" + jobs[0] + "/" + ports_[0]->transcriptName());
  // After the transcript's own header: the tool's output, not a decoy readerflash's.
  transcript = plainLineEnds(transcript);
  ASSERT_NE(transcript.find("\n\n"), std::string::npos) << transcript;
  transcript = transcript.substr(transcript.find("\n\n") + 2);
  EXPECT_EQ(transcript.find("readerflash"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Dostrel 1.3"), std::string::npos) << transcript;
}

// In Wine's console (a tmux session): readerflash's own lines show the names as
// they are, a run's heading and a refusal alike, though the console's code page is
// not UTF-8.
TEST_P(WideNames, ConsoleShowsTheNamesAsThemselves) {
  if (build() != Build::Windows) GTEST_SKIP() << "a POSIX terminal takes the bytes as given";
  ASSERT_FALSE(findInPath("tmux").empty()) << "tmux is not installed (scripts/setup.sh)";
  writeHex("xü.hex", 1);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  std::string run = "'" + wine::loader() + "' '" + wine::exe("readerflash") + "' " +
                    ports_[0]->name() + " -- /a:31 ";
  std::string command = "env";
  for (const std::string& e : wine::environment()) command += " '" + e + "'";
  command += " sh -c \"" + run + "'/kob:" + path("xü.hex") + "'; " + run +
             "'/kob:" + path("Жx.hex") + "'; echo exit=\\$?; sleep 60\"";
  const std::string socket = "readerflash-wide-" + std::to_string(getpid());
  ASSERT_EQ(
      runProcess({"tmux", "-L", socket, "new-session", "-d", "-x", "250", "-y", "30", command})
          .exitCode,
      0);
  std::string screen;
  for (int waited = 0; waited < 60000 && screen.find("exit=") == std::string::npos; waited += 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    screen = runProcess({"tmux", "-L", socket, "capture-pane", "-p"}).out;
  }
  runProcess({"tmux", "-L", socket, "kill-server"});
  for (auto& sim : sims) sim->stop();

  EXPECT_NE(screen.find("readerflash 1.3: dostrel /a:31 /kob:" + path("xü.hex") + " on 1 port"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("readerflash: '/kob:" + path("Жx.hex") + "' after '--'"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("exit=2"), std::string::npos) << screen;
}

INSTANTIATE_FOR_BOTH_BUILDS(WideNames);

}  // namespace
