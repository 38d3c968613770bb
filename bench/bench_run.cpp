/*
 * Runs the flash tool once against a simulated reader and turns the outcome into a BenchResult,
 * next to the option parsing and path set-up that the benchmark programs share. A program calls
 * parseOptions and prepareBench first. runBench then creates a ReaderSim, builds the command line
 * for the native or the Wine build, runs it between sim.start() and sim.stop(), and only then
 * reads counters, frames, flash and console output. The verdict is the first check that fails, in
 * a fixed order.
 */
#include "bench_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "line_time.h"
#include "reader_sim.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wine.h"

namespace {

// Ten bit times a byte, so at 9600 baud 960 bytes take one second.
constexpr double BITS_PER_BYTE = 10.0;
constexpr double BAUD = 9600.0;
constexpr int HWM_SAMPLE_MS = 10;

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Adding 0.999999 before the cut rounds the rank up: 250 values at p = 99 give 247.5, so rank
  // 248 and index 247. A whole product stays put: 100 values give rank 99.
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return static_cast<double>(sorted[rank - 1]);
}

// Needs ascending input, as percentile does. An even count averages the two middle values: 10, 20,
// 30, 50 gives 25.
double median(const std::vector<int64_t>& sorted) {
  if (sorted.empty()) return 0;
  size_t n = sorted.size();
  if (n % 2 == 1) return static_cast<double>(sorted[n / 2]);
  return (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) / 2.0;
}

// How much later than the paced line's schedule an answered frame's reply was done.
int64_t replyLateUs(const SimFrame& frame) {
  // The schedule is the command's last byte plus the line time of the reply; lineTimeNs gives
  // nanoseconds, the timestamps are microseconds.
  return frame.replyDoneUs - frame.lastByteUs - lineTimeNs(frame.reply.size()) / NS_PER_US;
}

// The same pairs as ReaderSim::turnaroundsUs, with the answered frame's command and,
// for a paced line, how late the reply's last byte went out against the line's
// schedule (the reader's own share of the time).
void writeTurnarounds(const ReaderSim& sim, bool paced, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "# frame command turnaround_us reply_late_us\n");
  std::vector<SimFrame> frames = sim.frames();
  // A turnaround ends at the next frame's first byte, so the last frame has none. Written as i + 1
  // < size, the test also holds for an empty list, where size() - 1 would wrap.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const SimFrame& frame = frames[i];
    // 0 marks a frame that got no reply.
    if (frame.replyDoneUs == 0) continue;
    const std::vector<uint8_t>& bytes = frame.bytes;
    unsigned command = 0;
    // With 0x0B as second byte the command sits one place later. Frames of fewer than three bytes
    // print 00.
    if (bytes.size() > 3 && bytes[1] == 0x0B) {
      command = bytes[3];
    } else if (bytes.size() > 2) {
      command = bytes[2];
    }
    long long late = paced ? replyLateUs(frame) : 0;
    std::fprintf(file, "%zu %02X %lld %lld\n", i, command,
                 static_cast<long long>(frames[i + 1].firstByteUs - frame.replyDoneUs), late);
  }
  std::fclose(file);
}

}  // namespace

const char* buildName(BenchBuild build) {
  return build == BenchBuild::Native ? "native" : "windows";
}

const char* modeName(BenchMode mode) {
  return mode == BenchMode::Paced ? "paced" : "unpaced";
}

bool OptionArgs::take(std::string& into) {
  if (i + 1 >= argc) return false;
  // Leaves i on the value, so the ++args.i of the loop in parseOptions goes on to the next option.
  into = argv[++i];
  return true;
}

bool OptionArgs::takeCount(int& into) {
  std::string text;
  return take(text) && (into = std::atoi(text.c_str())) > 0;
}

bool parseOptions(int argc, char** argv, const char* program, void (*usage)(FILE*),
                  const std::function<bool(const std::string& arg, OptionArgs& args)>& handle) {
  for (OptionArgs args{argc, argv, 1}; args.i < argc; ++args.i) {
    const std::string arg = argv[args.i];
    if (arg == "--help") {
      usage(stdout);
      std::exit(0);
    }
    if (!handle(arg, args)) {
      std::fprintf(stderr, "%s: bad argument %s\n", program, arg.c_str());
      return false;
    }
  }
  return true;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

bool makeDirectories(const std::string& path) {
  // Starting at 1 skips the leading slash: /a/b/c makes /a, then /a/b, and the call after the loop
  // makes the whole path.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
  // The mkdir results are ignored, since a directory that already exists makes mkdir fail too;
  // what is there afterwards decides.
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool prepareBench(const char* program, const std::string& defaultWork, std::string& imagePath,
                  std::string& workDir, HexImage& image) {
  imagePath = absolutePath(imagePath);
  // An empty workDir must be replaced first, as absolutePath would turn it into the current
  // directory.
  if (workDir.empty()) workDir = testWorkDir() + "/" + defaultWork;
  workDir = absolutePath(workDir);
  if (!makeDirectories(workDir)) {
    std::fprintf(stderr, "%s: cannot make %s\n", program, workDir.c_str());
    return false;
  }
  std::string error;
  if (!loadHexImage(imagePath, image, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", program, imagePath.c_str(), error.c_str());
    return false;
  }
  return true;
}

double wireSeconds(uint64_t count) {
  return static_cast<double>(count) * BITS_PER_BYTE / BAUD;
}

BenchResult runBench(const BenchRun& run) {
  BenchResult result;
  ReaderSimConfig config;
  // Has to agree with the /a:31 switch in both command lines below.
  config.address = 0x31;
  config.paced = run.mode == BenchMode::Paced;
  ReaderSim sim(config);
  if (!sim.ok()) {
    result.failure = "simulated reader: " + sim.error();
    return result;
  }

  std::vector<std::string> argv;
  ProcessOptions options;
  options.timeoutMs = run.timeoutMs;
  options.memorySampleMs = HWM_SAMPLE_MS;
  options.outputPath = run.workDir + "/" + buildName(run.build) + "-" + modeName(run.mode) + ".out";
  // Stays 0 for the native build; the clean-up takes 0 as no link to remove.
  int comNumber = 0;
  if (run.build == BenchBuild::Native) {
    argv = {run.exe, "/p:" + sim.slavePath(), "/a:31", "/frm:" + run.imagePath, "/b"};
  } else {
    if (!wine::ensurePrefix()) {
      result.failure = "the Wine prefix cannot be made";
      return result;
    }
    comNumber = wine::allocateComNumber();
    if (!wine::linkComPort(comNumber, sim.slavePath())) {
      result.failure = "cannot link COM" + std::to_string(comNumber);
      return result;
    }
    argv = {wine::loader(),
            run.exe,
            "/p:" + std::to_string(comNumber),
            "/a:31",
            "/frm:" + wine::windowsPath(run.imagePath),
            "/b"};
    options.env = wine::environment();
  }
  std::vector<std::string> wrapperWords;
  size_t from = 0;
  // Splits on blanks only, without quoting; end > from drops the empty words that repeated blanks
  // would give.
  while (from < run.wrapper.size()) {
    size_t end = run.wrapper.find(' ', from);
    if (end == std::string::npos) end = run.wrapper.size();
    if (end > from) wrapperWords.push_back(run.wrapper.substr(from, end - from));
    from = end + 1;
  }
  if (!wrapperWords.empty()) {
    if (findInPath(wrapperWords[0]).empty()) {
      result.failure = "cannot find " + wrapperWords[0];
      // This return comes after the COM port was linked, so the link has to be taken down here as
      // well.
      if (comNumber != 0) wine::unlinkComPort(comNumber);
      return result;
    }
    // The wrapper goes before everything, so for the Windows build it runs the Wine loader, which
    // in turn runs the program.
    argv.insert(argv.begin(), wrapperWords.begin(), wrapperWords.end());
  }
  result.outputPath = options.outputPath;

  sim.start();
  ProcessResult process = runProcess(argv, options);
  sim.stop();
  if (comNumber != 0) wine::unlinkComPort(comNumber);
  const std::string output = readFile(result.outputPath);

  result.wallS = process.seconds;
  result.userS = process.userSeconds;
  result.systemS = process.systemSeconds;
  result.maxRssKiB = process.maxRssKiB;
  result.hwmKiB = process.sampledPeakKiB;
  result.exitCode = process.exitCode;

  ReaderSimStats stats = sim.stats();
  result.bytesReceived = stats.bytesReceived;
  result.bytesSent = stats.bytesSent;
  result.flashWrites = stats.flashWrites;
  // Adds both directions, so the floor supposes that they do not overlap: 480 bytes each way make
  // 1 s.
  result.wireFloorS = wireSeconds(stats.bytesReceived + stats.bytesSent);
  if (!run.turnaroundsPath.empty()) writeTurnarounds(sim, config.paced, run.turnaroundsPath);
  std::vector<int64_t> turns = sim.turnaroundsUs();
  // median and percentile need this order, and back() is the maximum only because of it.
  std::sort(turns.begin(), turns.end());
  result.turnarounds = turns.size();
  result.turnMedianUs = median(turns);
  result.turnP99Us = percentile(turns, 99.0);
  result.turnMaxUs = turns.empty() ? 0 : static_cast<double>(turns.back());
  if (config.paced) {
    int64_t lateUs = 0;
    for (const SimFrame& frame : sim.frames()) {
      if (frame.replyDoneUs != 0) lateUs += replyLateUs(frame);
    }
    result.readerLateS = static_cast<double>(lateUs) * 1e-6;
  }
  result.flashMatches = run.image != nullptr && sim.flash() == run.image->flash;

  // Only the first failed check is reported, so causes come before their effects: a killed run
  // would fail the later checks too. A record written twice fails on the count even when the flash
  // ends up right.
  if (process.timedOut) {
    result.failure = "killed after " + std::to_string(run.timeoutMs / 1000) + " s";
  } else if (result.exitCode != 0) {
    result.failure = "exit code " + std::to_string(result.exitCode);
  } else if (output.find("Ready!") == std::string::npos) {
    result.failure = "no \"Ready!\" line in " + result.outputPath;
  } else if (run.image == nullptr || result.flashWrites != run.image->dataRecords) {
    result.failure = std::to_string(result.flashWrites) + " write-flash requests for " +
                     std::to_string(run.image ? run.image->dataRecords : 0) + " records";
  } else if (!result.flashMatches) {
    result.failure = "the reader's flash differs from the image";
  } else {
    result.ok = true;
  }
  return result;
}
