// Several readers at once through readerflash: eight (by default) paced simulated
// readers, each flashed with the whole image by one run of the tool that
// readerflash starts, against a single run of the same tool on the same image.
// With --bus N the readers sit N to a bus (one simulated line, readerflash's
// PORT@31,32,...), run one after another per port, and the baseline is N single
// runs one after another.
// Prints, per build, the wall time of the readerflash run against the slowest
// single run, readerflash's own CPU time (without its runs'), its peak memory, and
// one JSON line.
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_run.h"
#include "hex_image.h"
#include "reader_sim.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

// The first reader on a port. Further ones on a bus count up from it, so --bus 3 uses 31, 32 and
// 33, all hexadecimal.
constexpr uint8_t READER_ADDRESS = 0x31;
constexpr int HWM_SAMPLE_MS = 10;
// The targets: the readerflash run within 3% of the slowest single run, and
// readerflash's own CPU time below 2% of one core over its run.
constexpr double WALL_TARGET = 1.03;
constexpr double CPU_TARGET = 0.02;
// A bus: within 2% of its readers' single runs one after another.
constexpr double BUS_WALL_TARGET = 1.02;

struct Options {
  std::string imagePath;
  std::string imageLabel = "image";
  std::string nativeDir;   // holds readerflash and tarnwick
  std::string windowsDir;  // holds readerflash.exe and tarnwick.exe; "auto": the configured build
  int readers = 8;
  // Has no effect with a bus above 1, where the number of readers on the bus takes its place.
  int singles = 1;
  int bus = 1;  // readers per port
  std::string workDir;
  std::string jsonPath;
  int timeoutS = 400;
  bool checkTargets = false;
  bool server = false;  // the run database on a throw-away PostgreSQL server
  // No command-line option sets this; main fills it with the ODBC connection string when --server
  // is given.
  std::string db;       // --db for readerflash ("" its default)
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: station_bench --image FILE [options]\n"
               "  --image FILE      Intel HEX image each reader gets (POSIX path)\n"
               "  --label NAME      name of the image in the output (default image)\n"
               "  --native DIR      directory of the POSIX readerflash and tarnwick\n"
               "  --windows DIR     directory of readerflash.exe and tarnwick.exe, run under\n"
               "                    Wine; 'auto' takes the configured Windows build if it exists\n"
               "  --readers N       simulated readers at once (default 8)\n"
               "  --singles N       single runs to compare with, the slowest counts (default 1)\n"
               "  --bus N           N readers to a port's bus, run one after another; the\n"
               "                    baseline is then N single runs one after another\n"
               "  --work DIR        where logs, transcripts and console output go\n"
               "  --json FILE       also append the JSON lines to FILE\n"
               "  --timeout-s N     limit per run (default 400)\n"
               "  --check-targets   exit with 1 when a target is missed\n"
               "  --server          the run database on a throw-away PostgreSQL server\n"
               "                    (through ODBC) instead of readerflash's default\n");
}

bool parseArgs(int argc, char** argv, Options& options) {
  auto handle = [&](const std::string& arg, OptionArgs& args) {
    bool ok = true;
    if (arg == "--image") {
      ok = args.take(options.imagePath);
    } else if (arg == "--label") {
      ok = args.take(options.imageLabel);
    } else if (arg == "--native") {
      ok = args.take(options.nativeDir);
    } else if (arg == "--windows") {
      ok = args.take(options.windowsDir);
    } else if (arg == "--readers") {
      ok = args.takeCount(options.readers);
    } else if (arg == "--singles") {
      ok = args.takeCount(options.singles);
    } else if (arg == "--bus") {
      // The limit of 16 puts the last reader at 0x31 + 15 = 0x40.
      ok = args.takeCount(options.bus) && options.bus >= 1 && options.bus <= 16;
    } else if (arg == "--work") {
      ok = args.take(options.workDir);
    } else if (arg == "--json") {
      ok = args.take(options.jsonPath);
    } else if (arg == "--timeout-s") {
      ok = args.takeCount(options.timeoutS);
    } else if (arg == "--server") {
      options.server = true;
    } else if (arg == "--check-targets") {
      options.checkTargets = true;
    } else {
      ok = false;
    }
    return ok;
  };
  if (!parseOptions(argc, argv, "station_bench", usage, handle)) return false;
  // Readers have to fill their buses evenly, since runStation makes readers / bus simulators: 8
  // readers with --bus 3 would give two ports and lose two readers, so that is refused.
  if (options.imagePath.empty() || (options.nativeDir.empty() && options.windowsDir.empty()) ||
      options.readers % options.bus != 0) {
    usage(stderr);
    return false;
  }
  return true;
}

// The two programs of one build, as full paths. The tool is run directly for the single runs,
// while station is what runStation starts.
struct Target {
  BenchBuild build;
  std::string station;  // readerflash(.exe)
  std::string tool;     // tarnwick(.exe), beside it
};

// Filled in two steps: main adds the single runs, then runStation the rest. An empty failure means
// that nothing has gone wrong so far, and both functions test it before they go on. The CPU times
// start at -1, which stands for not measured, as 0 would be a possible reading.
struct StationResult {
  bool ok = false;
  std::string failure;
  int exitCode = -1;
  double singleWallS = 0;  // the slowest single run; on a bus, the bus's single runs summed
  double wallS = 0;        // the readerflash run
  double slowestRunS = 0;  // the longest run as readerflash's log gives it
  double ownCpuS = -1;     // readerflash's own user + system time
  double childrenCpuS = -1;
  double startupCpuS = -1;  // Windows: readerflash.exe --version under Wine, own time
  long hwmKiB = 0;          // readerflash's own peak resident memory, sampled
  int readersOk = 0;
};

// A readerflash run of options.readers readers, paced, each with the image.
void runStation(const Options& options, const Target& target, const HexImage& image,
                StationResult& result) {
  const std::string name = buildName(target.build);
  const std::string dir = options.workDir + "/" + name + "-station";
  makeDirectories(dir);
  const std::string logPath = dir + "/log.csv";
  // Rows left from an earlier run would upset the line count and the slowest time that are taken
  // from the log below.
  unlink(logPath.c_str());
  const bool windows = target.build == BenchBuild::Windows;
  // Arguments for the program under Wine need Windows paths, while this process reads the same
  // files back by their POSIX paths.
  auto hostPath = [&](const std::string& path) { return windows ? wine::windowsPath(path) : path; };

  // Held until the function returns: argv carries their slave paths, and their counters and flash
  // are read after the run.
  std::vector<std::unique_ptr<ReaderSim>> sims;
  std::vector<int> comNumbers;
  std::vector<std::string> argv;
  ProcessOptions process;
  if (windows) {
    argv = {wine::loader(), target.station};
    process.env = wine::environment();
  } else {
    argv = {target.station};
  }
  argv.insert(argv.end(), {"--tool", "tarnwick", "--log", hostPath(logPath), "--transcripts",
                           hostPath(dir + "/transcripts")});
  if (!options.db.empty()) argv.insert(argv.end(), {"--db", options.db});
  ReaderSimConfig config;
  config.address = READER_ADDRESS;
  config.paced = true;
  std::string addresses;
  // Does not run for a bus of 1, which leaves the suffix empty and the port name plain. With --bus
  // 3 it builds "@31,32,33".
  for (int k = 0; options.bus > 1 && k < options.bus; ++k) {
    char address[16];
    std::snprintf(address, sizeof address, "%s%02X", k == 0 ? "@" : ",", READER_ADDRESS + k);
    addresses += address;
  }
  // One simulator stands for one port, so 8 readers with --bus 2 make four of them.
  for (int i = 0; i < options.readers / options.bus; ++i) {
    sims.push_back(std::make_unique<ReaderSim>(config));
    if (!sims.back()->ok()) {
      result.failure = "simulated reader: " + sims.back()->error();
      // Leaves only the loop. The set failure then keeps the simulators from starting and
      // readerflash from running, and control still reaches the unlinking at the end.
      break;
    }
    // Starts at 1 because the constructor has already made the first reader, which flash() later
    // gives as number 0.
    for (int k = 1; k < options.bus; ++k) {
      ReaderSimConfig other = config;
      other.address = static_cast<uint8_t>(READER_ADDRESS + k);
      sims.back()->addReader(other);
    }
    if (windows) {
      int n = wine::allocateComNumber();
      // Noted before the link is tried, so the clean-up also covers a number whose link failed.
      comNumbers.push_back(n);
      if (!wine::linkComPort(n, sims.back()->slavePath())) {
        result.failure = "cannot link COM" + std::to_string(n);
        break;
      }
      argv.push_back("COM" + std::to_string(n) + addresses);
    } else {
      argv.push_back(sims.back()->slavePath() + addresses);
    }
  }
  // What follows is meant for the tool and matches the switches of the single runs. On a bus /a:31
  // is left out, because the addresses are part of the port argument.
  argv.push_back("--");
  if (options.bus == 1) argv.push_back("/a:31");
  argv.insert(argv.end(), {"/frm:" + hostPath(options.imagePath), "/b"});

  // The simulators have to be running before readerflash is started. After the first failure no
  // further one is started.
  for (auto& sim : sims) {
    if (result.failure.empty() && !sim->start())
      result.failure = "simulated reader: " + sim->error();
  }
  if (result.failure.empty()) {
    process.outputPath = dir + "/out.txt";
    process.timeoutMs = options.timeoutS * 1000;
    process.memorySampleMs = HWM_SAMPLE_MS;
    ProcessResult run = runProcess(argv, process);
    // Comes after the child has ended and before the counters and the flash are read.
    for (auto& sim : sims) sim->stop();
    result.exitCode = run.exitCode;
    result.wallS = run.seconds;
    result.ownCpuS = run.ownCpuSeconds;
    result.childrenCpuS = run.childrenCpuSeconds;
    result.hwmKiB = run.sampledPeakKiB;

    for (auto& sim : sims) {
      // The counter covers the whole port, so with 2000 records and three readers it must be 6000.
      // If it is off, none of the port's readers counts as good, even where a flash is equal to
      // the image.
      if (sim->stats().flashWrites != image.dataRecords * static_cast<uint32_t>(options.bus))
        continue;
      for (int k = 0; k < options.bus; ++k)
        if (sim->flash(static_cast<size_t>(k)) == image.flash) ++result.readersOk;
    }
    std::vector<std::string> log = splitLines(readFile(logPath));
    for (size_t i = 1; i < log.size(); ++i) {
      std::vector<std::string> fields = csvFields(log[i]);
      if (fields.size() > 7)
        result.slowestRunS = std::max(result.slowestRunS, std::atof(fields[7].c_str()));
    }
    // Must appear in the console output word for word, for eight readers "8 runs: 8 ok, 0
    // failed;". One failed run changes the text and so fails the check.
    const std::string summary = std::to_string(options.readers) +
                                " runs: " + std::to_string(options.readers) + " ok, 0 failed;";
    // The first match gives the reason, so the order goes from cause to effect: a killed
    // readerflash would also lack the summary and log rows, and naming those would hide the
    // timeout.
    if (run.timedOut) {
      result.failure = "readerflash killed after " + std::to_string(options.timeoutS) + " s";
    } else if (run.exitCode != 0) {
      result.failure = "readerflash exit code " + std::to_string(run.exitCode);
    } else if (readFile(process.outputPath).find(summary) == std::string::npos) {
      result.failure = "no \"" + summary + "\" in " + process.outputPath;
    } else if (result.readersOk != options.readers) {
      result.failure = std::to_string(options.readers - result.readersOk) +
                       " readers' flash differs from the image";
    } else if (log.size() != static_cast<size_t>(options.readers) + 1) {
      // The header and one row for each reader, so 9 lines for 8 readers; the number in the
      // message includes the header.
      result.failure = "the log has " + std::to_string(log.size()) + " lines";
    } else if (result.ownCpuS < 0) {
      // A negative time would otherwise give a negative share and pass the CPU target without a
      // measurement.
      result.failure = "readerflash's own CPU time could not be read";
    } else {
      result.ok = true;
    }
  }
  // Outside the block above, so that links already made are also removed when a later step failed
  // and readerflash was not started.
  for (int n : comNumbers) wine::unlinkComPort(n);

  // What Wine's start-up of the hosting process costs by itself.
  if (windows) {
    ProcessOptions version;
    version.env = wine::environment();
    ProcessResult r = runProcess({wine::loader(), target.station, "--version"}, version);
    // Stays at -1 when the program cannot be started this way. The figure is only printed for
    // comparison and is not taken off ownCpuS.
    if (r.exitCode == 0) result.startupCpuS = r.ownCpuSeconds;
  }
}

// The machine, and how busy it is: other work slows the readers' threads too.
void printMachine() {
  std::string model = "unknown";
  // One entry for each processor is listed; the first is enough.
  for (const std::string& line : splitLines(readFile("/proc/cpuinfo"))) {
    if (line.compare(0, 10, "model name") == 0 && line.find(':') != std::string::npos) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname name{};
  uname(&name);
  std::printf("machine: %ld cores, %s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN), model.c_str(),
              name.sysname, name.release);
}

void printLoad(const char* when) {
  // The zeros are what gets printed when the file cannot be read.
  double one = 0, five = 0, fifteen = 0;
  std::sscanf(readFile("/proc/loadavg").c_str(), "%lf %lf %lf", &one, &five, &fifteen);
  std::printf("load average %s: %.2f, %.2f, %.2f\n", when, one, five, fifteen);
}

std::string jsonLine(const Options& options, const HexImage& image, BenchBuild build,
                     const StationResult& r) {
  char buffer[1024];
  // Both quotients are guarded, because a line is also written when a single run failed:
  // runStation is skipped then, wallS is still 0, and the share is given as 0.
  std::snprintf(
      buffer, sizeof buffer,
      "{\"bench\":\"station\",\"build\":\"%s\",\"image\":\"%s\",\"records\":%u,"
      "\"readers\":%d,\"bus\":%d,\"ok\":%s,\"exitCode\":%d,\"singleWallS\":%.3f,\"wallS\":%.3f,"
      "\"wallOverSingle\":%.5f,\"slowestRunS\":%.1f,\"ownCpuS\":%.2f,"
      "\"ownCpuShare\":%.5f,\"childrenCpuS\":%.2f,\"startupCpuS\":%.2f,"
      "\"vmHwmKiB\":%ld}",
      buildName(build), options.imageLabel.c_str(), image.dataRecords, options.readers, options.bus,
      r.ok ? "true" : "false", r.exitCode, r.singleWallS, r.wallS,
      r.singleWallS > 0 ? r.wallS / r.singleWallS : 0.0, r.slowestRunS, r.ownCpuS,
      r.wallS > 0 ? r.ownCpuS / r.wallS : 0.0, r.childrenCpuS, r.startupCpuS, r.hwmKiB);
  return buffer;
}

}  // namespace

// Prepares the image, the optional database server and the builds, then for each build takes the
// baseline before the station run. Exits with 2 when the preparation fails, with 1 when a run
// failed, and with 1 for a missed target only under --check-targets.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // As in flash_bench: the readers' threads time their bytes with clock_nanosleep.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Options options;
  if (!parseArgs(argc, argv, options)) return 2;
  HexImage image;
  if (!prepareBench("station_bench", "station-bench", options.imagePath, options.workDir, image))
    return 2;
  printMachine();
  printLoad("at the start");
  std::printf("image: %s, %u records, %04X..%04X; %d readers, %d to a port, paced at 9600 baud\n",
              options.imagePath.c_str(), image.dataRecords, image.firstAddress,
              image.endAddress - 1, options.readers, options.bus);

  // Declared outside the if, so that the object lasts through the runs that use its connection
  // string.
  PgCluster cluster;
  if (options.server) {
    if (!PgCluster::installed() || !cluster.start()) {
      std::fprintf(
          stderr, "station_bench: no PostgreSQL server: %s\n",
          PgCluster::installed() ? cluster.error().c_str() : PgCluster::missingText().c_str());
      return 2;
    }
    options.db = "odbc:" + cluster.connectionString();
    // The database has to exist before the first station run, and its creation is checked here by
    // the exit code.
    ProcessResult made = runProcess({absolutePath(options.nativeDir) + "/readerflash", "--db",
                                     options.db, "--create-database"});
    if (made.exitCode != 0) {
      std::fprintf(stderr, "station_bench: %s", made.err.c_str());
      return 2;
    }
    std::printf("run database: a PostgreSQL server through ODBC\n");
  }

  std::vector<Target> targets;
  bool failed = false;
  if (!options.nativeDir.empty()) {
    std::string dir = absolutePath(options.nativeDir);
    targets.push_back({BenchBuild::Native, dir + "/readerflash", dir + "/tarnwick"});
  }
  if (!options.windowsDir.empty()) {
    bool automatic = options.windowsDir == "auto";
    std::string station = automatic ? wine::exe("readerflash")
                                    : absolutePath(options.windowsDir) + "/readerflash.exe";
    std::string tool =
        automatic ? wine::exe("tarnwick") : absolutePath(options.windowsDir) + "/tarnwick.exe";
    // The checks go from the most basic to the last, and the first that fails gives the reason.
    // ensurePrefix is only reached when Wine and both programs are there; runStation relies on it
    // having been called, as it does not do so itself.
    std::string missing;
    if (wine::loader().empty()) {
      missing = "Wine is not installed";
    } else if (station.empty() || tool.empty() || access(station.c_str(), R_OK) != 0 ||
               access(tool.c_str(), R_OK) != 0) {
      missing = "no Windows build with readerflash.exe and tarnwick.exe (" +
                (automatic ? wine::windowsBuildDir() : options.windowsDir) + ")";
    } else if (!wine::ensurePrefix()) {
      missing = "the Wine prefix cannot be made";
    }
    if (missing.empty()) {
      targets.push_back({BenchBuild::Windows, absolutePath(station), absolutePath(tool)});
    } else if (automatic && !wine::required()) {
      // As in flash_bench, only 'auto' may be left out without a failure, and only while Wine is
      // not required.
      std::printf("windows: skipped, %s\n", missing.c_str());
    } else {
      std::printf("windows: cannot run, %s\n", missing.c_str());
      failed = true;
    }
  }

  FILE* json = options.jsonPath.empty() ? nullptr : std::fopen(options.jsonPath.c_str(), "a");
  std::vector<std::pair<BenchBuild, StationResult>> rows;
  bool missed = false;
  for (const Target& target : targets) {
    StationResult result;
    // The single runs: the same tool, switches and image, one reader; on a bus as
    // many as it has, one after another, their times summed.
    const int singles = options.bus > 1 ? options.bus : options.singles;
    // Ends at the first failed run, since a baseline with a gap is of no use.
    for (int i = 0; i < singles && result.failure.empty(); ++i) {
      BenchRun single;
      single.build = target.build;
      single.mode = BenchMode::Paced;
      single.exe = target.tool;
      single.imagePath = options.imagePath;
      single.image = &image;
      single.workDir = options.workDir;
      single.timeoutMs = options.timeoutS * 1000;
      BenchResult r = runBench(single);
      if (!r.ok) result.failure = "single run: " + r.failure;
      // On a bus the times add up, otherwise the slowest counts: runs of 100 s and 102 s give 202
      // s or 102 s.
      result.singleWallS =
          options.bus > 1 ? result.singleWallS + r.wallS : std::max(result.singleWallS, r.wallS);
    }
    // Without a complete baseline the long station run is saved. The result is still printed and
    // kept, with ok false.
    if (result.failure.empty()) runStation(options, target, image, result);
    std::string line = jsonLine(options, image, target.build, result);
    std::printf("%s\n", line.c_str());
    if (json != nullptr) std::fprintf(json, "%s\n", line.c_str());
    if (!result.ok) failed = true;
    rows.emplace_back(target.build, result);
  }
  if (json != nullptr) std::fclose(json);
  printLoad("at the end");

  std::printf("\n%-8s %8s %9s %9s %8s %9s %8s %9s %8s  %s\n", "build", "readers", "single s",
              "station s", "ratio", "slowest s", "own cpu", "of a core", "rss KiB", "result");
  for (const auto& [build, r] : rows) {
    double ratio = r.singleWallS > 0 ? r.wallS / r.singleWallS : 0;
    double share = r.wallS > 0 ? r.ownCpuS / r.wallS : 0;
    std::printf("%-8s %8d %9.3f %9.3f %8.4f %9.1f %7.2fs %8.2f%% %8ld  %s\n", buildName(build),
                options.readers, r.singleWallS, r.wallS, ratio, r.slowestRunS, r.ownCpuS,
                share * 100, r.hwmKiB, r.ok ? "ok" : r.failure.c_str());
  }
  for (const auto& [build, r] : rows) {
    if (!r.ok) continue;
    // Only rows with ok set get here, so the single runs and the station run have both taken
    // place, and the guards against 0 used for the table are not repeated.
    double ratio = r.wallS / r.singleWallS;
    double share = r.ownCpuS / r.wallS;
    // A station run of 102.5 s against 100 s is a ratio of 1.025, which meets the limit for
    // separate ports but misses the tighter one for a bus.
    const double wallTarget = options.bus > 1 ? BUS_WALL_TARGET : WALL_TARGET;
    // The wall limit itself still passes, the CPU limit does not: 2 s of own CPU in 100 s is a
    // share of 0.02 and counts as missed.
    bool wallMet = ratio <= wallTarget, cpuMet = share < CPU_TARGET;
    missed |= !wallMet || !cpuMet;
    std::printf(
        "%s: wall %.2f%% over %s (target %.0f%%: %s); own CPU %.2f%% of one "
        "core (target 2%%: %s); its runs' CPU, reaped by it: %.2f s\n",
        buildName(build), (ratio - 1) * 100,
        options.bus > 1 ? "the bus's single runs one after another" : "the single run",
        (wallTarget - 1) * 100, wallMet ? "met" : "MISSED", share * 100, cpuMet ? "met" : "MISSED",
        r.childrenCpuS);
    if (build == BenchBuild::Windows) {
      std::printf(
          "windows: own CPU is the Wine process that hosts readerflash.exe (Wine's start-up,\n"
          "%.2f s by itself for readerflash.exe --version, included; the wineserver's work\n"
          "excluded); the runs are no Unix children of it, so their CPU is not in it.\n",
          r.startupCpuS);
    }
  }
  // A failed run decides the exit code whatever the options. Its row was left out of the target
  // check, so missed speaks only for the runs that succeeded.
  if (failed) return 1;
  return options.checkTargets && missed ? 1 : 0;
}
