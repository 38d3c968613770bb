// The simulated reader as a program: prints the pty to use and answers until
// SIGINT/SIGTERM (or, with --exit-after-restart, until the reader is restarted).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reader_sim.h"

namespace {

// A handler may portably do little more than set a flag of this type; the main loop polls it and
// does the actual shutdown.
volatile std::sig_atomic_t stopSignal = 0;

void onSignal(int signal) {
  stopSignal = signal;
}

void usage() {
  std::fprintf(stderr,
               "usage: readersim [options]\n"
               "  --address HEX         reader address (default 31)\n"
               "  --paced               pace the line at 9600 baud\n"
               "  --bus-reader HEX      another reader on the same line, at address HEX\n"
               "                        (repeatable; the same settings, its own memories)\n"
               "  --reply-hold MS       hold each reply MS ms, as an adapter's latency\n"
               "                        timer does\n"
               "  --probe-fb            answer probes with a 0xFB reply\n"
               "  --silent-probes N     leave the first N probes after each bootloader\n"
               "                        request unanswered\n"
               "  --sysarea-file F      preset the system area (32 or 256 bytes)\n"
               "  --dump-flash F        write the 64 KiB flash to F at exit (a bus reader's\n"
               "                        to F.<HEX>)\n"
               "  --dump-sysarea F      write the 256-byte system area to F at exit (a bus\n"
               "                        reader's to F.<HEX>)\n"
               "  --log                 frames and replies to stderr, with times\n"
               "  --exit-after-restart  exit 0 once the bootloader has been restarted\n"
               "  --link PATH           also make PATH a symlink to the pty\n"
               "  --ready-file F        write the pty path to F when ready\n");
}

// Appends to bytes without clearing it, and may leave a partial content there on failure. fread
// returns 0 both at the end of the file and on an error, so ferror has to tell them apart.
bool readFile(const char* path, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  uint8_t buffer[512];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  // Buffered data may reach the disk only in fclose, so its result counts as much as that of
  // fwrite. It stands first in the condition so that the file is closed even after a short write.
  return std::fclose(file) == 0 && written;
}

// Replaces path with a symlink to target; an existing non-link is left alone.
bool makeLink(const std::string& path, const std::string& target) {
  struct stat info {};
  // lstat looks at the link itself, so a link left by an earlier run is found even if the pty it
  // names is gone. It must be removed first because symlink fails when the path exists.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) {
      std::fprintf(stderr, "readersim: %s exists and is not a symlink\n", path.c_str());
      return false;
    }
    unlink(path.c_str());
  }
  if (symlink(target.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "readersim: symlink %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Writes beside the final name and renames, so a watcher never sees half a path.
bool writeReadyFile(const std::string& path, const std::string& text) {
  // The temporary file lies in the same directory, which keeps the rename within one file system,
  // where it replaces the target in a single step.
  const std::string temporary = path + ".tmp";
  if (!writeFile(temporary, text.data(), text.size())) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

// Options are parsed completely before the simulator is built, and the system area and the link
// are in place before it starts. The exit status is 2 for a bad command line, 1 for a failure
// while setting up or writing files, and 0 otherwise.
int main(int argc, char** argv) {
  ReaderSimConfig config;
  bool log = false;
  bool exitAfterRestart = false;
  std::string sysareaFile, dumpFlash, dumpSysarea, linkPath, readyFile;
  std::vector<uint8_t> busAddresses;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches none of the branches testing this and
    // ends up in the final error branch.
    const bool hasValue = i + 1 < argc;
    if (arg == "--paced") {
      config.paced = true;
    } else if (arg == "--probe-fb") {
      config.probeFb = true;
    } else if (arg == "--log") {
      log = true;
    } else if (arg == "--exit-after-restart") {
      exitAfterRestart = true;
    } else if ((arg == "--address" || arg == "--bus-reader") && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 16);
      // strtoul stops at the first character it cannot use, so anything left over means a
      // malformed number. Of the well-formed ones, FF is accepted and 100, which is 0x100, is too
      // large for the one-byte address.
      if (*end != '\0' || value > 0xFF) {
        std::fprintf(stderr, "readersim: bad address '%s'\n", argv[i]);
        return 2;
      }
      if (arg == "--address")
        config.address = static_cast<uint8_t>(value);
      else
        busAddresses.push_back(static_cast<uint8_t>(value));
    } else if (arg == "--reply-hold" && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 10);
      // The number is decimal here, so 20 is accepted while 20ms is refused for its trailing
      // letters.
      if (*end != '\0' || value > 60000) {
        std::fprintf(stderr, "readersim: bad hold '%s'\n", argv[i]);
        return 2;
      }
      config.replyHoldMs = static_cast<uint32_t>(value);
    } else if (arg == "--silent-probes" && hasValue) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0') {
        std::fprintf(stderr, "readersim: bad count '%s'\n", argv[i]);
        return 2;
      }
      config.silentProbes = static_cast<uint32_t>(value);
    } else if (arg == "--sysarea-file" && hasValue) {
      sysareaFile = argv[++i];
    } else if (arg == "--dump-flash" && hasValue) {
      dumpFlash = argv[++i];
    } else if (arg == "--dump-sysarea" && hasValue) {
      dumpSysarea = argv[++i];
    } else if (arg == "--link" && hasValue) {
      linkPath = argv[++i];
    } else if (arg == "--ready-file" && hasValue) {
      readyFile = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "readersim: unknown or incomplete option '%s'\n", arg.c_str());
      usage();
      return 2;
    }
  }

  ReaderSim sim(config);
  if (!sim.ok()) {
    std::fprintf(stderr, "readersim: %s\n", sim.error().c_str());
    return 1;
  }
  for (uint8_t address : busAddresses) {
    // Copying happens after parsing, so the options apply to the bus readers wherever they stood
    // on the command line; only the address differs.
    ReaderSimConfig busConfig = config;
    busConfig.address = address;
    sim.addReader(busConfig);
  }
  if (!sysareaFile.empty()) {
    // The preset goes to reader 0 alone. A file may hold just the 32-byte record or the whole
    // area; another size ends the program before the simulator starts.
    std::vector<uint8_t> area;
    if (!readFile(sysareaFile.c_str(), area) ||
        (area.size() != 32 && area.size() != SIM_SYSTEM_AREA_SIZE)) {
      std::fprintf(stderr, "readersim: %s must be readable and hold 32 or 256 bytes\n",
                   sysareaFile.c_str());
      return 1;
    }
    sim.setSystemArea(0, area);
  }
  if (!linkPath.empty() && !makeLink(linkPath, sim.slavePath())) return 1;

  // The handlers are installed before the pty path is announced, so a caller that reacts to the
  // announcement with SIGTERM still gets the dumps and the cleanup below.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (log) sim.setLogStream(stderr);
  sim.start();
  std::printf("Simulated reader on %s (address %02X", sim.slavePath().c_str(), config.address);
  for (uint8_t address : busAddresses) std::printf(", %02X", address);
  std::printf(")\n");
  // Output to a pipe is fully buffered, so without the flush a script waiting for this line would
  // not see it while the simulator runs.
  std::fflush(stdout);
  int status = 0;
  // Written after start(), so whoever waits for the file finds a running reader. A failure sets
  // the status instead of returning, which skips the loop but still stops the simulator and
  // removes the link.
  if (!readyFile.empty() && !writeReadyFile(readyFile, sim.slavePath() + "\n")) {
    std::fprintf(stderr, "readersim: cannot write %s\n", readyFile.c_str());
    status = 1;
  }

  // Without --exit-after-restart the goal is the largest 32-bit count, which turns the wait in the
  // loop into a periodic pause.
  const uint32_t restartGoal = exitAfterRestart ? 1 : UINT32_MAX;
  while (status == 0 && stopSignal == 0 && !sim.vanished()) {
    // The wait is kept short so that a signal or a vanished simulator is noticed on the next pass.
    if (sim.waitForRestarts(restartGoal, 100)) break;
  }
  sim.stop();

  // The memories are fetched after stop(), so the dumps show the final state. Reader 0 writes to
  // the plain name; the others were added in the order of busAddresses, so reader 1 takes entry 0,
  // and address 32 gives F.32.
  for (size_t reader = 0; reader < sim.readerCount(); ++reader) {
    char suffix[8] = "";
    if (reader > 0) std::snprintf(suffix, sizeof suffix, ".%02X", busAddresses[reader - 1]);
    if (!dumpFlash.empty()) {
      const std::vector<uint8_t> flash = sim.flash(reader);
      if (!writeFile(dumpFlash + suffix, flash.data(), flash.size())) {
        std::fprintf(stderr, "readersim: cannot write %s%s\n", dumpFlash.c_str(), suffix);
        status = 1;
      }
    }
    if (!dumpSysarea.empty()) {
      const std::vector<uint8_t> area = sim.systemArea(reader);
      if (!writeFile(dumpSysarea + suffix, area.data(), area.size())) {
        std::fprintf(stderr, "readersim: cannot write %s%s\n", dumpSysarea.c_str(), suffix);
        status = 1;
      }
    }
  }
  // Both names refer to a pty that goes away with this process, so they are removed rather than
  // left pointing at nothing.
  if (!linkPath.empty()) unlink(linkPath.c_str());
  if (!readyFile.empty()) unlink(readyFile.c_str());
  return status;
}
