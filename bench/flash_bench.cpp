// Flashes a whole image into the simulated reader with the POSIX build and the
// Windows build (under Wine), with the line paced at 9600 baud and at full speed,
// and prints a table and one JSON line per build and mode.
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_run.h"
#include "hex_image.h"
#include "support/process.h"
#include "support/wine.h"

namespace {

// Filled by parseArgs, after which prepareBench makes imagePath and workDir absolute. An empty
// string means not given: an empty program path leaves that build out, and an empty jsonPath
// writes no file.
struct Options {
  std::string imagePath;
  std::string imageLabel = "image";
  std::string nativeExe;
  std::string windowsExe;  // "auto": the configured Windows build, skipped when absent
  bool paced = true;
  bool unpaced = true;
  std::string workDir;
  std::string jsonPath;
  int timeoutS = 300;
  std::string wrapper;
  bool dumpTurnarounds = false;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: flash_bench --image FILE [options]\n"
               "  --image FILE      Intel HEX image to flash (POSIX path)\n"
               "  --label NAME      name of the image in the output (default image)\n"
               "  --native EXE      the POSIX build of the program (tarnwick)\n"
               "  --windows EXE     the Windows build (tarnwick.exe), run under Wine;\n"
               "                    'auto' takes the configured Windows build if it exists\n"
               "  --mode M          paced, unpaced or both (default both)\n"
               "  --work DIR        where console output of the runs goes\n"
               "  --json FILE       also append the JSON lines to FILE\n"
               "  --timeout-s N     limit per run (default 300)\n"
               "  --wrap CMD        run the program under CMD, e.g. 'strace -c -o F'\n"
               "  --turnarounds     write each run's turnarounds to WORK/BUILD-MODE.turn\n");
}

// parseOptions reports a single bad option by name. What is added here is the check across
// options, an image and at least one build, which is answered with the usage text on standard
// error. main turns both cases into exit code 2.
bool parseArgs(int argc, char** argv, Options& options) {
  auto handle = [&](const std::string& arg, OptionArgs& args) {
    std::string mode;
    bool ok = true;
    if (arg == "--image") {
      ok = args.take(options.imagePath);
    } else if (arg == "--label") {
      ok = args.take(options.imageLabel);
    } else if (arg == "--native") {
      ok = args.take(options.nativeExe);
    } else if (arg == "--windows") {
      ok = args.take(options.windowsExe);
    } else if (arg == "--work") {
      ok = args.take(options.workDir);
    } else if (arg == "--turnarounds") {
      options.dumpTurnarounds = true;
    } else if (arg == "--wrap") {
      ok = args.take(options.wrapper);
    } else if (arg == "--json") {
      ok = args.take(options.jsonPath);
    } else if (arg == "--timeout-s") {
      ok = args.takeCount(options.timeoutS);
    } else if (arg == "--mode") {
      // Each flag is cleared only by the other mode's name, so "both" leaves the two set. An
      // unknown mode sets them as well, but then ok is false and the program ends before they are
      // used.
      ok = args.take(mode) && (mode == "paced" || mode == "unpaced" || mode == "both");
      options.paced = mode != "unpaced";
      options.unpaced = mode != "paced";
    } else {
      ok = false;
    }
    return ok;
  };
  if (!parseOptions(argc, argv, "flash_bench", usage, handle)) return false;
  if (options.imagePath.empty() || (options.nativeExe.empty() && options.windowsExe.empty())) {
    usage(stderr);
    return false;
  }
  return true;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The escape is six characters plus the terminator, because c is below 0x20 here.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonLine(const Options& options, const HexImage& image, BenchBuild build,
                     BenchMode mode, const BenchResult& r) {
  // Stands in for a count of zero so that the per-record figures can be divided. They are seconds
  // times 1e6 over records: 2.5 s for 5000 records gives 500 us each. The ratio to the wire floor
  // is written for unpaced runs too, unlike in the table.
  const double records = image.dataRecords > 0 ? image.dataRecords : 1;
  char buffer[2048];
  std::snprintf(
      buffer, sizeof buffer,
      "{\"bench\":\"flash\",\"build\":\"%s\",\"mode\":\"%s\",\"image\":%s,\"records\":%u,"
      "\"ok\":%s,\"failure\":%s,\"exitCode\":%d,\"wallS\":%.4f,\"wireFloorS\":%.4f,"
      "\"wallOverFloor\":%.5f,\"bytesReceived\":%llu,\"bytesSent\":%llu,\"flashWrites\":%u,"
      "\"userS\":%.4f,\"systemS\":%.4f,\"cpuUsPerRecord\":%.2f,\"wallUsPerRecord\":%.2f,"
      "\"maxRssKiB\":%ld,\"vmHwmKiB\":%ld,\"turnarounds\":%zu,\"turnMedianUs\":%.1f,"
      "\"turnP99Us\":%.1f,\"turnMaxUs\":%.1f,\"readerLateS\":%.4f,\"flashMatches\":%s}",
      buildName(build), modeName(mode), jsonString(options.imageLabel).c_str(), image.dataRecords,
      r.ok ? "true" : "false", jsonString(r.failure).c_str(), r.exitCode, r.wallS, r.wireFloorS,
      r.wireFloorS > 0 ? r.wallS / r.wireFloorS : 0.0,
      static_cast<unsigned long long>(r.bytesReceived),
      static_cast<unsigned long long>(r.bytesSent), r.flashWrites, r.userS, r.systemS,
      (r.userS + r.systemS) * 1e6 / records, r.wallS * 1e6 / records, r.maxRssKiB, r.hwmKiB,
      r.turnarounds, r.turnMedianUs, r.turnP99Us, r.turnMaxUs, r.readerLateS,
      r.flashMatches ? "true" : "false");
  return buffer;
}

// Keeps build and mode beside the result, since BenchResult does not carry them and printTable
// needs both.
struct Row {
  BenchBuild build;
  BenchMode mode;
  BenchResult result;
};

void printTable(const HexImage& image, const std::vector<Row>& rows) {
  const double records = image.dataRecords > 0 ? image.dataRecords : 1;
  // rss: the larger of wait4's peak and the sampled VmHWM.
  std::printf("\n%-8s %-8s %9s %9s %8s %9s %9s %8s %9s %9s  %s\n", "build", "mode", "wall s",
              "floor s", "ratio", "cpu us/r", "wall us/r", "rss KiB", "turn med", "turn p99",
              "result");
  for (const Row& row : rows) {
    const BenchResult& r = row.result;
    // The wire floor binds only a paced line; unpaced, the ratio says nothing.
    char ratio[32] = "-";
    if (row.mode == BenchMode::Paced && r.wireFloorS > 0) {
      std::snprintf(ratio, sizeof ratio, "%.4f", r.wallS / r.wireFloorS);
    }
    // The result comes last because a failure text has no fixed width and would push later columns
    // out of line.
    std::printf("%-8s %-8s %9.3f %9.3f %8s %9.2f %9.2f %8ld %7.1fus %7.1fus  %s\n",
                buildName(row.build), modeName(row.mode), r.wallS, r.wireFloorS, ratio,
                (r.userS + r.systemS) * 1e6 / records, r.wallS * 1e6 / records,
                std::max(r.maxRssKiB, r.hwmKiB), r.turnMedianUs, r.turnP99Us,
                r.ok ? "ok" : r.failure.c_str());
  }
  for (const Row& row : rows) {
    // A failed run may have stopped before the whole image was sent, so its distance from the
    // floor would explain nothing.
    if (row.mode != BenchMode::Paced || !row.result.ok) continue;
    // With a wall time of 100.5 s, a floor of 100.0 s and a lateness of 0.2 s this prints 0.500
    // and 0.200, which leaves 0.3 s that the simulated reader does not account for.
    std::printf(
        "%s paced: wall - floor = %.3f s, of which the simulated reader's own lateness "
        "%.3f s\n",
        buildName(row.build), row.result.wallS - row.result.wireFloorS, row.result.readerLateS);
  }
  // The note is printed once, however many Windows rows there are.
  bool windows = false;
  for (const Row& row : rows) windows |= row.build == BenchBuild::Windows;
  if (windows) {
    std::printf(
        "windows: cpu and rss are those of the Wine process that hosts the program (Wine's own\n"
        "start-up and DLLs included, wineserver excluded); not comparable with native.\n");
  }
}

void printMachine() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::string model = "unknown";
  if (FILE* cpu = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, cpu) != nullptr) {
      // The entry is repeated for each processor, so the first one is enough. Without such a line
      // the model stays "unknown".
      if (std::strncmp(line, "model name", 10) == 0) {
        const char* colon = std::strchr(line, ':');
        if (colon != nullptr) model = colon + 2;
        // fgets keeps the line end. If nothing else is left, find_last_not_of gives npos, npos + 1
        // is 0, and the whole string is erased.
        model.erase(model.find_last_not_of("\r\n") + 1);
        break;
      }
    }
    std::fclose(cpu);
  }
  utsname name{};
  uname(&name);
  std::printf("machine: %ld cores, %s, %s %s\n", cores, model.c_str(), name.sysname, name.release);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as its run ends, also when standard output is a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The simulated reader's thread inherits this: its byte times are waited for
  // with clock_nanosleep, which the default slack of 50 us would make late, and
  // that lateness would count against the program.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Options options;
  if (!parseArgs(argc, argv, options)) return 2;
  HexImage image;
  if (!prepareBench("flash_bench", "bench", options.imagePath, options.workDir, image)) return 2;
  printMachine();
  // endAddress is one past the last byte, hence the 1 taken off for an inclusive range.
  std::printf("image: %s, %u records, %04X..%04X, %llu bytes\n", options.imagePath.c_str(),
              image.dataRecords, image.firstAddress, image.endAddress - 1,
              static_cast<unsigned long long>(image.fileBytes));

  struct Target {
    BenchBuild build;
    std::string exe;
  };
  std::vector<Target> targets;
  // Set by a failed run, but also before the first run when a requested Windows build cannot be
  // used.
  bool failed = false;
  if (!options.nativeExe.empty()) targets.push_back({BenchBuild::Native, options.nativeExe});
  if (!options.windowsExe.empty()) {
    std::string exe = options.windowsExe == "auto" ? wine::exe("tarnwick") : options.windowsExe;
    std::string missing;
    // Wine is looked for before the program, so that the message names the more basic thing that
    // is absent.
    if (wine::loader().empty()) {
      missing = "Wine is not installed";
    } else if (exe.empty() || access(exe.c_str(), R_OK) != 0) {
      missing = "no Windows build (" + (exe.empty() ? wine::windowsBuildDir() : exe) + ")";
    }
    if (missing.empty()) {
      targets.push_back({BenchBuild::Windows, absolutePath(exe)});
    } else if (options.windowsExe == "auto" && !wine::required()) {
      // Leaving the build out is accepted only for 'auto', and only while wine::required() is
      // false. A path that was given by name makes the program fail instead.
      std::printf("windows: skipped, %s\n", missing.c_str());
    } else {
      std::printf("windows: cannot run, %s\n", missing.c_str());
      failed = true;
    }
  }

  FILE* json = nullptr;
  // Opened for appending, so the lines of several invocations collect in one file.
  if (!options.jsonPath.empty()) json = std::fopen(options.jsonPath.c_str(), "a");
  std::vector<Row> rows;
  for (const Target& target : targets) {
    for (BenchMode mode : {BenchMode::Unpaced, BenchMode::Paced}) {
      // Picks the flag that belongs to this mode and passes over the mode when it is off.
      if (mode == BenchMode::Paced ? !options.paced : !options.unpaced) continue;
      BenchRun run;
      run.build = target.build;
      run.mode = mode;
      run.exe = target.exe;
      run.imagePath = options.imagePath;
      run.image = &image;
      run.workDir = options.workDir;
      run.timeoutMs = options.timeoutS * 1000;
      run.wrapper = options.wrapper;
      if (options.dumpTurnarounds) {
        // The same stem as the .out file that runBench writes, so native-paced.turn lies beside
        // native-paced.out.
        run.turnaroundsPath =
            options.workDir + "/" + buildName(target.build) + "-" + modeName(mode) + ".turn";
      }
      BenchResult result = runBench(run);
      std::string line = jsonLine(options, image, target.build, mode, result);
      std::printf("%s\n", line.c_str());
      if (json != nullptr) std::fprintf(json, "%s\n", line.c_str());
      // A failure does not end the loop: the remaining builds and modes still run, and the failed
      // row stays in the table.
      if (!result.ok) failed = true;
      rows.push_back({target.build, mode, result});
    }
  }
  if (json != nullptr) std::fclose(json);
  printTable(image, rows);
  return failed ? 1 : 0;
}
