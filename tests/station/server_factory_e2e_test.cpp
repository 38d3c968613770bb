// A factory of benches on one PostgreSQL server (a throw-away cluster per test),
// end to end on both builds: each bench a machine of its own host name
// (bench_machine.h), eight of them flashing at once on one range, and benches
// killed at random moments of their jobs while others run.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "bench_machine.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;

// Waits up to 300 ms for every other process to let go of path (a process that
// died still holds its files until the kernel, or the wineserver, closes them).
bool nobodyHolds(const std::string& path) {
  for (int i = 0; i < 15 && !processesHolding(path).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return processesHolding(path).empty();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The readers of one bench: fresh ones behind its ports, reader i holding serial
// 70001 + i until a job gives it a number.
std::vector<std::unique_ptr<ReaderSim>> benchReaders(BenchMachine& bench, size_t count,
                                                     const ReaderSimConfig& config,
                                                     std::vector<std::string>& ports) {
  std::vector<std::unique_ptr<ReaderSim>> sims;
  ports.clear();
  for (size_t i = 0; i < count; ++i) {
    sims.push_back(std::make_unique<ReaderSim>(config));
    sims.back()->setSystemArea(0, systemAreaWithSerial(70001 + static_cast<uint32_t>(i)));
    EXPECT_TRUE(sims.back()->ok() && sims.back()->start()) << sims.back()->error();
    ports.push_back(bench.linkPort(i, sims.back()->slavePath()));
  }
  return sims;
}

class ServerFactoryE2e : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    if (!BenchMachine::unavailable().empty()) GTEST_SKIP() << BenchMachine::unavailable();
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
    db_ = "odbc:" + cluster_.connectionString();
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < 2; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
    ProcessResult made = runStation(build(), {"--db", db_, "--create-database"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  void TearDown() override {
    for (const std::string& log : driverLogs_.ownFresh()) {
      if (!cluster_.password().empty()) {
        EXPECT_EQ(readFile(log).find(cluster_.password()), std::string::npos) << log;
      }
    }
  }

  // Benches BENCH1..BENCHn, made side by side (a Windows one takes a second) once
  // the tests' Wine prefix, which they copy, is ready.
  std::vector<std::unique_ptr<BenchMachine>> makeBenches(size_t count) {
    if (build() == Build::Windows) {
      EXPECT_TRUE(wine::ensurePrefix());
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<BenchMachine>> benches(count);
    std::vector<std::thread> making;
    for (size_t k = 0; k < count; ++k)
      making.emplace_back([&, k] {
        benches[k] = std::make_unique<BenchMachine>(build(), "BENCH" + std::to_string(k + 1), dir_);
      });
    for (std::thread& t : making) t.join();
    std::printf("%zu benches made in %.1f s\n", count, secondsSince(started));
    for (auto& bench : benches)
      EXPECT_TRUE(bench->ready()) << bench->name() << ": " << bench->error();
    return benches;
  }
  std::vector<std::string> job(const std::vector<std::string>& ports, const std::string& range) {
    std::vector<std::string> args = {"--db", db_, "--serials", range};
    args.insert(args.end(), ports.begin(), ports.end());
    args.insert(args.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("app.hex")});
    return args;
  }
  // SQL as the superuser in the benches' database; its rows as psql prints them
  // (unaligned, no header).
  std::string sql(const std::string& query) {
    std::string out;
    EXPECT_TRUE(cluster_.superuserSql("\\c " + cluster_.database() + "\n" + query, &out))
        << cluster_.error();
    return out;
  }

  PgCluster cluster_;
  std::string db_;
  DriverLogs driverLogs_;  // from before the test's programs, removed with it
};

// Eight benches of their own host names, four readers each, one job each at once on
// one range: 32 numbers, none twice, and each in the factory's history with the
// port and the host of the bench that flashed it, asked from another bench.
TEST_P(ServerFactoryE2e, EightBenchesShareOneRangeAndOneHistory) {
  const size_t benchCount = 8;
  auto benches = makeBenches(benchCount);
  if (HasFailure()) return;
  std::vector<std::vector<std::unique_ptr<ReaderSim>>> sims(benchCount);
  std::vector<std::vector<std::string>> ports(benchCount);
  ReaderSimConfig slow = readerConfig(READER);
  slow.replyHoldMs = 16;  // runs of most of a second, so that the jobs overlap
  for (size_t k = 0; k < benchCount; ++k)
    sims[k] = benchReaders(*benches[k], READERS, slow, ports[k]);

  auto started = std::chrono::steady_clock::now();
  std::vector<ProcessResult> jobs(benchCount);
  std::vector<std::thread> running;
  for (size_t k = 0; k < benchCount; ++k)
    running.emplace_back([&, k] { jobs[k] = benches[k]->run(job(ports[k], "5000-5999"), 180000); });
  for (std::thread& t : running) t.join();
  std::printf("%zu benches of %d readers at once: %.1f s\n", benchCount, READERS,
              secondsSince(started));
  for (size_t k = 0; k < benchCount; ++k)
    EXPECT_EQ(jobs[k].exitCode, 0) << benches[k]->name() << jobs[k].out << jobs[k].err;

  // Every reader got a number of the range, and no number reached two readers.
  std::map<uint32_t, std::pair<size_t, std::string>> flashed;  // number: bench, port
  for (size_t k = 0; k < benchCount; ++k)
    for (size_t i = 0; i < sims[k].size(); ++i) {
      sims[k][i]->stop();
      uint32_t s = serialOf(*sims[k][i]);
      EXPECT_TRUE(s >= 5000 && s < 5000 + benchCount * READERS) << s;
      EXPECT_TRUE(flashed.emplace(s, std::make_pair(k, ports[k][i])).second) << s << " given twice";
    }
  ASSERT_EQ(flashed.size(), benchCount * READERS);

  // The server's runs: one a reader, with its bench's host.
  std::string expectedRuns;
  for (const auto& [number, where] : flashed)
    expectedRuns +=
        std::to_string(number) + "|" + benches[where.first]->name() + "|" + where.second + "|ok\n";
  EXPECT_EQ(sql("SELECT serial_number, host, port, result FROM runs ORDER BY serial_number;"),
            expectedRuns);

  // --history of each number, asked on the next bench.
  std::vector<std::thread> asking;
  std::vector<std::vector<ProcessResult>> histories(benchCount);
  for (size_t k = 0; k < benchCount; ++k)
    asking.emplace_back([&, k] {
      for (const auto& [number, where] : flashed)
        if (where.first == k)
          histories[k].push_back(benches[(k + 1) % benchCount]->run(
              {"--db", db_, "--history", std::to_string(number)}));
    });
  for (std::thread& t : asking) t.join();
  for (size_t k = 0; k < benchCount; ++k) {
    size_t n = 0;
    for (const auto& [number, where] : flashed) {
      if (where.first != k) continue;
      const ProcessResult& history = histories[k].at(n++);
      EXPECT_EQ(history.exitCode, 0) << history.err;
      std::vector<std::string> lines = splitLines(history.out);
      ASSERT_EQ(lines.size(), 4u) << history.out;  // the run, its job, its file, what it wrote
      EXPECT_NE(lines[0].find("  " + where.second + "  serial " + std::to_string(number) + "  ok"),
                std::string::npos)
          << history.out;
      EXPECT_EQ(lines[1].rfind("    job (command line) on " + benches[k]->name() + ": ", 0), 0u)
          << history.out;
      EXPECT_EQ(
          lines[3].rfind("    wrote: system area (/s:) serial " + std::to_string(number) + ",", 0),
          0u)
          << history.out;
    }
  }
  ProcessResult status = benches[0]->run({"--db", db_, "--serials-status"});
  EXPECT_EQ(splitLines(status.out).at(0),
            "Serial range 5000-5999: 32 used, 0 void, 0 reserved, next free: 5032")
      << status.out << status.err;
}

// Four benches, two readers each, over 100 jobs killed at random moments while the
// other benches run theirs: each start settles the dead jobs of any bench (their
// started numbers void, the others free) and leaves the live ones alone, so no
// number reaches two readers and, after one more start, none stays reserved.
TEST_P(ServerFactoryE2e, KilledBenchesNumbersAreSettledByTheNextStart) {
  const size_t benchCount = 4, readers = 2;
  const int jobsPerBench = 25;
  auto benches = makeBenches(benchCount);
  if (HasFailure()) return;
  ReaderSimConfig slow = readerConfig(READER);
  slow.replyHoldMs = 16;  // a USB adapter's latency: a run of about a second

  // A whole job on each bench first: how long one takes here, for the moments to
  // kill at (up to a fifth past its end, so some jobs end before they are killed).
  std::multiset<uint32_t> given;
  std::vector<std::string> ports;
  auto whole = std::chrono::steady_clock::now();
  for (auto& bench : benches) {
    auto sims = benchReaders(*bench, readers, slow, ports);
    ProcessResult r = bench->run(job(ports, "1-100000"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (auto& sim : sims) {
      sim->stop();
      given.insert(serialOf(*sim));
    }
  }
  const int wholeMs = static_cast<int>(secondsSince(whole) * 1000 / benchCount);

  std::mutex lock;
  int killed = 0, ended = 0, processes = 0;
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (size_t k = 0; k < benchCount; ++k)
    running.emplace_back([&, k] {
      std::mt19937 random(7 + static_cast<unsigned>(k));
      std::vector<std::string> benchPorts;
      for (int j = 0; j < jobsPerBench; ++j) {
        auto sims = benchReaders(*benches[k], readers, slow, benchPorts);
        BackgroundProcess bench(benches[k]->argv(job(benchPorts, "1-100000")), benches[k]->env(),
                                dir_ + "/out-" + std::to_string(k) + ".txt",
                                dir_ + "/err-" + std::to_string(k) + ".txt");
        EXPECT_TRUE(bench.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (wholeMs * 6 / 5)));
        // Power off: the bench's program and its tool children at once.
        int gone = BenchMachine::powerOff(bench.pid());
        int code = 0;
        EXPECT_TRUE(bench.waitExit(10000, code));
        EXPECT_TRUE(code == 128 + SIGKILL || code == 0)
            << code << readFile(dir_ + "/err-" + std::to_string(k) + ".txt");
        std::vector<uint32_t> numbers;
        for (auto& sim : sims) {
          // Gone as one: no tool of the bench still holds its reader.
          EXPECT_TRUE(nobodyHolds(sim->slavePath())) << sim->slavePath();
          sim->stop();
          if (serialOf(*sim) < 70001) numbers.push_back(serialOf(*sim));
        }
        std::lock_guard<std::mutex> guard(lock);
        (code == 128 + SIGKILL ? killed : ended) += 1;
        processes += gone;
        given.insert(numbers.begin(), numbers.end());
      }
    });
  for (std::thread& t : running) t.join();
  std::printf(
      "%zu benches, %d jobs each (a whole one %d ms): %d killed, %d ended, %d processes killed, "
      "%.1f s\n",
      benchCount, jobsPerBench, wholeMs, killed, ended, processes, secondsSince(started));

  // One more start settles whatever the last kills left.
  auto sims = benchReaders(*benches[0], readers, slow, ports);
  ProcessResult last = benches[0]->run(job(ports, "1-100000"));
  EXPECT_EQ(last.exitCode, 0) << last.out << last.err;
  for (auto& sim : sims) {
    sim->stop();
    given.insert(serialOf(*sim));
  }

  std::printf(
      "numbers after the last start (state|reason|count):\n%s",
      sql("SELECT state, reason, count(*) FROM serials GROUP BY 1, 2 ORDER BY 1, 2;").c_str());
  std::set<uint32_t> held(given.begin(), given.end());
  for (uint32_t s : held) EXPECT_EQ(given.count(s), 1u) << s << " given to more than one reader";
  EXPECT_GT(killed, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state = 'reserved';"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE ended = 0;"), "0\n");
  EXPECT_NE(sql("SELECT count(*) FROM serials WHERE reason = 'interrupted';"), "0\n")
      << "no bench was killed in the middle of a run";
  // Every number a reader holds is used or void on the server, never free again.
  std::string list;
  for (uint32_t s : held) list += (list.empty() ? "" : ",") + std::to_string(s);
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state IN ('used', 'void') AND number IN (" +
                list + ");"),
            std::to_string(held.size()) + "\n");
}

INSTANTIATE_FOR_BOTH_BUILDS(ServerFactoryE2e);

}  // namespace
