// One benchmark run: the simulated reader on a pseudo-terminal, the flash tool as
// a child process that writes a whole image into it, and what both measured.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "hex_image.h"

enum class BenchBuild { Native, Windows };
enum class BenchMode { Paced, Unpaced };

const char* buildName(BenchBuild build);
const char* modeName(BenchMode mode);

struct BenchRun {
  BenchBuild build = BenchBuild::Native;
  BenchMode mode = BenchMode::Unpaced;
  std::string exe;        // the program; for Windows the .exe that Wine runs
  std::string imagePath;  // the HEX file, a POSIX path
  const HexImage* image = nullptr;
  std::string workDir;  // console output of the run goes here
  int timeoutMs = 300000;
  // A command line (words split on blanks) that the program is run under, for
  // looking into a run (strace -c -o FILE, perf stat, valgrind); empty: none.
  // Its own costs then show in the figures.
  std::string wrapper;
  // When set, each host turnaround is written there: frame number, the command
  // that was answered, microseconds.
  std::string turnaroundsPath;
};

struct BenchResult {
  bool ok = false;
  std::string failure;  // why ok is false
  int exitCode = -1;
  double wallS = 0;
  double userS = 0;
  double systemS = 0;
  long maxRssKiB = 0;  // from wait4: the process's own peak
  long hwmKiB = 0;     // VmHWM of the running program, sampled
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  uint32_t flashWrites = 0;
  double wireFloorS = 0;  // (received + sent) bytes x 10 bits / 9600 baud
  size_t turnarounds = 0;
  double turnMedianUs = 0;
  double turnP99Us = 0;
  double turnMaxUs = 0;
  // Paced line: how much later than the line's schedule the reader finished its
  // replies, summed. Time of the simulated reader, not of the program, that the
  // wall time contains.
  double readerLateS = 0;
  bool flashMatches = false;
  std::string outputPath;
};

// The command line of a benchmark program at one option, argv[i].
struct OptionArgs {
  int argc;
  char** argv;
  int i;
  // The value after the option into `into`, i stepped over it; false when there is none.
  bool take(std::string& into);
  // The same for a whole number above 0.
  bool takeCount(int& into);
};

// Goes through the options: --help prints usage to standard output and exits with
// 0, any other goes to handle, which takes its value through OptionArgs and returns
// false for an unknown or bad one; that one is named on standard error after the
// program's name and the result is false.
bool parseOptions(int argc, char** argv, const char* program, void (*usage)(FILE*),
                  const std::function<bool(const std::string& arg, OptionArgs& args)>& handle);

// path made absolute against the current directory.
std::string absolutePath(const std::string& path);
// mkdir -p: false when the directory is not there afterwards.
bool makeDirectories(const std::string& path);

// The start of a benchmark program: imagePath and workDir (when empty,
// testWorkDir()/defaultWork) made absolute, the directory made, the image loaded.
// False, the reason on standard error after the program's name, when one fails.
bool prepareBench(const char* program, const std::string& defaultWork, std::string& imagePath,
                  std::string& workDir, HexImage& image);

// Seconds that count bytes take on the reader's line.
double wireSeconds(uint64_t count);

// Carries out one run. A run is ok when the program exits with 0, printed its
// final line, sent each data record exactly once and left the flash equal to the image.
BenchResult runBench(const BenchRun& run);
