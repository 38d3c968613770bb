/*
 * Plays one or more readers on a single pty from one thread. run() reads the master, receive()
 * stamps each byte with the time it counts as received and feeds the parser, and complete frames
 * wait in due_ until that time. handleFrame() then asks the addressed reader's bootloader,
 * sendReply() schedules the answer in output_, and serviceOutput() writes it when due. The thread
 * holds mutex_ except while it waits or reads, so the public methods see whole steps. It must be
 * joined before the descriptors are closed, which is why the destructor calls stop() first.
 */
#include "reader_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "line_time.h"

namespace {

// Means that nothing is scheduled; as the largest value it loses every std::min against a real
// deadline.
constexpr int64_t NEVER = INT64_MAX;
// Idle wake-up of the reader's thread; see clearExclusive below.
constexpr int IDLE_TICK_MS = 20;
// Output closer than this is waited for with clock_nanosleep rather than poll.
constexpr int64_t FINE_WAIT_NS = 2 * NS_PER_MS;
// Holds no 0xFE, so a host looking for the first byte of a reply does not find one in the noise.
constexpr uint8_t NOISE_PATTERN[] = {0x55, 0xAA, 0x00, 0xFF, 0x31, 0xFB, 0x0C, 0x0D};

// Keeps the descriptor out of programs started with exec; an inherited master would hold the pty
// open after vanish() has closed it here.
bool setCloexec(int fd) {
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
bool setNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void makeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  // A pty only records the speed and does not slow down for it; the 9600-baud timing comes from
  // lineTimeNs().
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  tcsetattr(fd, TCSANOW, &tio);
}

// The program under test may put the line into exclusive mode. This reader keeps
// the slave open, so the mode would outlive the program and lock out its next
// run (for all but root); the reader therefore clears it whenever it wakes.
void clearExclusive(int slaveFd) {
  ioctl(slaveFd, TIOCNXCL);
}

}  // namespace

// Each failure sets error_ and leaves masterFd_ at -1, so ok() is false and start() refuses. The
// pty descriptors become members only at the very end, hence the explicit close() calls on the
// early returns; the wake pipe is in its member from the start and is left to the destructor.
ReaderSim::ReaderSim(const ReaderSimConfig& config) : readers_{BusReader{SimBootloader(config)}} {
  epochNs_ = monotonicNs();
  if (pipe(wakeFds_) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    wakeFds_[0] = wakeFds_[1] = -1;
    return;
  }
  setCloexec(wakeFds_[0]);
  setCloexec(wakeFds_[1]);
  // run() drains the read end until read() fails, and stop() may write to a full pipe; either
  // would hang on a blocking descriptor.
  setNonblocking(wakeFds_[0]);
  setNonblocking(wakeFds_[1]);

  // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    error_ = std::string("posix_openpt: ") + std::strerror(errno);
    return;
  }
  char name[128] = {};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    error_ = std::string("pty setup: ") + std::strerror(errno);
    close(master);
    return;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    error_ = std::string("open ") + name + ": " + std::strerror(errno);
    close(master);
    return;
  }
  setCloexec(master);
  setCloexec(slave);
  // The slave's settings are what a program sees; the master side is raw as
  // well so that nothing is translated on the way back.
  makeRaw(slave);
  makeRaw(master);
  // serviceOutput() writes with mutex_ held, so a full pty has to give EAGAIN; a blocking write
  // would stall every accessor along with the thread.
  if (!setNonblocking(master)) {
    error_ = std::string("fcntl: ") + std::strerror(errno);
    close(slave);
    close(master);
    return;
  }
  masterFd_ = master;
  slaveFd_ = slave;
  slavePath_ = name;
}

// After vanish() the pty descriptors are -1 and are not closed a second time.
ReaderSim::~ReaderSim() {
  stop();
  if (masterFd_ >= 0) close(masterFd_);
  if (slaveFd_ >= 0) close(slaveFd_);
  if (wakeFds_[0] >= 0) close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) close(wakeFds_[1]);
}

// May be called again after stop(). The new thread blocks on mutex_ until this method returns.
bool ReaderSim::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (masterFd_ < 0 || running_) return false;
  running_ = true;
  stopRequested_ = false;
  thread_ = std::thread(&ReaderSim::run, this);
  return true;
}

// The lock is released before join(), because run() needs it to see stopRequested_ and leave.
// running_ stays true when the thread has ended by itself after vanish(), so that it is still
// joined here.
void ReaderSim::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopRequested_ = true;
  }
  // The byte ends a poll() at once instead of at the next idle tick; its value does not matter.
  const uint8_t wake = 1;
  // A full pipe already holds a wake-up, so a failed write needs no handling.
  if (write(wakeFds_[1], &wake, 1) < 0) {
  }
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

// push_back may move the readers, so a reference to one is good only while mutex_ is held.
size_t ReaderSim::addReader(const ReaderSimConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  readers_.push_back(BusReader{SimBootloader(config)});
  return readers_.size() - 1;
}

size_t ReaderSim::readerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_.size();
}

// at() throws std::out_of_range for a number that no reader has. The configuration of reader 0
// also carries the line's settings, and serviceOutput() asks for them at each step, so a change of
// pacing also affects output already queued.
void ReaderSim::setConfig(const ReaderSimConfig& config, size_t reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  readers_.at(reader).bootloader.setConfig(config);
}

ReaderSimConfig ReaderSim::config(size_t reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_.at(reader).bootloader.config();
}

void ReaderSim::setLogStream(FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = stream;
}

// The output queue, the waiting frames and the half-read request belong to the line, so cycling
// one reader drops them for all. The reader's request count goes on, so a noise fault already
// reached starts again with its next request.
void ReaderSim::powerCycle(size_t reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  readers_.at(reader).bootloader.powerCycle();
  babbling_ = false;
  output_.clear();
  due_.clear();
  parser_ = RequestParser();
  // Otherwise the next reply would wait for the end of output that was just dropped.
  outputFreeNs_ = 0;
  changed_.notify_all();
}

SimMode ReaderSim::mode(size_t reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_.at(reader).bootloader.mode();
}

bool ReaderSim::vanished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vanished_;
}

std::vector<uint8_t> ReaderSim::systemArea(size_t reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_.at(reader).bootloader.systemArea();
}

std::vector<uint8_t> ReaderSim::flash(size_t reader) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_.at(reader).bootloader.flash();
}

void ReaderSim::setSystemArea(size_t offset, const std::vector<uint8_t>& bytes, size_t reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t>& area = readers_.at(reader).bootloader.systemArea();
  for (size_t i = 0; i < bytes.size() && offset + i < area.size(); ++i) area[offset + i] = bytes[i];
}

// Stores the bytes as given, so it can also set bits that a write-flash request could only clear.
void ReaderSim::setFlash(size_t address, const std::vector<uint8_t>& bytes, size_t reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t>& flash = readers_.at(reader).bootloader.flash();
  for (size_t i = 0; i < bytes.size() && address + i < flash.size(); ++i)
    flash[address + i] = bytes[i];
}

std::vector<SimFrame> ReaderSim::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// Ignored frames count too, such as a request lost by a fault; damaged frames and those for other
// addresses do not.
std::vector<std::vector<uint8_t>> ReaderSim::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::vector<uint8_t>> result;
  for (const SimFrame& frame : frames_) {
    if (frame.status == FrameStatus::Handled || frame.status == FrameStatus::Ignored) {
      result.push_back(frame.bytes);
    }
  }
  return result;
}

ReaderSimStats ReaderSim::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statsLocked();
}

// The caller holds mutex_. std::mutex is not recursive, so code that already has the lock must use
// this and not stats().
ReaderSimStats ReaderSim::statsLocked() const {
  ReaderSimStats stats = stats_;
  // A bus counts what all its readers did.
  for (const BusReader& reader : readers_) {
    const SimCounters& counters = reader.bootloader.counters();
    stats.bootloaderStarts += counters.bootloaderStarts;
    stats.erases += counters.erases;
    stats.flashWrites += counters.flashWrites;
    stats.writesOverUnerased += counters.writesOverUnerased;
  }
  return stats;
}

// The first match wins. Addresses are read from the configurations each time, so one changed by
// setConfig() counts from the next frame.
int ReaderSim::readerFor(uint8_t address) const {
  for (size_t i = 0; i < readers_.size(); ++i)
    if (readers_[i].bootloader.config().address == address) return static_cast<int>(i);
  return -1;
}

std::vector<int64_t> ReaderSim::turnaroundsUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> result;
  // The last frame has no successor and gives no entry. A reply done at 5000 us followed by a
  // frame first read at 5300 us gives 300; a frame that came in before the reply was finished
  // gives a negative value.
  for (size_t i = 0; i + 1 < frames_.size(); ++i) {
    if (frames_[i].replyDoneUs != 0) {
      result.push_back(frames_[i + 1].firstByteUs - frames_[i].replyDoneUs);
    }
  }
  return result;
}

// done is called with mutex_ held, so it must judge by the stats it is given; calling an accessor
// of this simulator from it would deadlock.
bool ReaderSim::waitUntil(const std::function<bool(const ReaderSimStats&)>& done,
                          int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto predicate = [&] { return done(statsLocked()); };
  if (timeoutMs < 0) {
    changed_.wait(lock, predicate);
    return true;
  }
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
}

bool ReaderSim::waitForFrames(size_t count, int timeoutMs) const {
  return waitUntil([count](const ReaderSimStats& s) { return s.frames >= count; }, timeoutMs);
}

bool ReaderSim::waitForRequests(uint32_t count, int timeoutMs) const {
  return waitUntil([count](const ReaderSimStats& s) { return s.requests >= count; }, timeoutMs);
}

bool ReaderSim::waitForRestarts(uint32_t count, int timeoutMs) const {
  return waitUntil([count](const ReaderSimStats& s) { return s.restarts >= count; }, timeoutMs);
}

void ReaderSim::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopRequested_ && !vanished_) {
    const int64_t now = monotonicNs();
    // Requests go first, so an answer that is due at once is written in the same round.
    processDueFrames(now);
    // vanish() has closed the descriptors, so they must not be used below.
    if (vanished_) break;
    bool wantWrite = false;
    int64_t nextDueNs = NEVER;
    serviceOutput(now, wantWrite, nextDueNs);
    if (vanished_) break;
    if (!due_.empty()) nextDueNs = std::min(nextDueNs, due_.front().lastNs);
    clearExclusive(slaveFd_);
    // Copied because the lock is released next; while the thread runs only its own vanish()
    // changes masterFd_, so the copy stays valid.
    const int master = masterFd_;
    lock.unlock();

    int timeoutMs = IDLE_TICK_MS;
    if (nextDueNs != NEVER) {
      // A deadline 10 ms away polls for 9 ms and sleeps out the rest exactly in the next round.
      // One 100 ms away is cut to the 20 ms idle tick and looked at again. One already past gives
      // a negative wait and takes the short branch.
      const int64_t wait = nextDueNs - monotonicNs();
      if (wait <= FINE_WAIT_NS) {
        sleepUntilNs(nextDueNs);
        lock.lock();
        continue;
      }
      // Wake a little early and finish the wait with clock_nanosleep.
      timeoutMs = static_cast<int>(std::min<int64_t>((wait - NS_PER_MS) / NS_PER_MS, IDLE_TICK_MS));
    }
    // POLLOUT is asked for only when output is held up by a full pty; a writable pty would
    // otherwise end every poll() at once.
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {wakeFds_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    uint8_t buffer[4096];
    ssize_t got = 0;
    if (ready > 0 && (fds[0].revents & POLLIN)) got = read(master, buffer, sizeof buffer);
    // Taken right after the read, so that waiting for mutex_ does not count as line time.
    const int64_t readNs = monotonicNs();
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint8_t drain[64];
      while (read(wakeFds_[0], drain, sizeof drain) > 0) {
      }
    }
    if (ready > 0 && !(fds[0].revents & POLLIN) && (fds[0].revents & (POLLHUP | POLLERR))) {
      // Not expected while this reader holds the slave open; avoid spinning.
      poll(nullptr, 0, IDLE_TICK_MS);
    }
    lock.lock();
    if (got > 0) receive(buffer, static_cast<size_t>(got), readNs);
  }
}

void ReaderSim::receive(const uint8_t* data, size_t count, int64_t readNs) {
  stats_.bytesReceived += count;
  for (size_t i = 0; i < count; ++i) {
    int64_t doneNs = readNs;
    if (lineConfig().paced) {
      // Bytes that arrive while the line is still busy extend the running burst; otherwise a new
      // one starts. 24 bytes read together at T finish at T + lineTimeNs(1) up to T +
      // lineTimeNs(24), which is T + 25 ms. Counting from the start of the burst keeps rounding
      // from adding up.
      if (readNs >= lineFreeNs_) {
        lineBurstStartNs_ = readNs;
        lineBurstBytes_ = 0;
      }
      ++lineBurstBytes_;
      doneNs = lineBurstStartNs_ + lineTimeNs(lineBurstBytes_);
      lineFreeNs_ = doneNs;
    }
    parser_.push(data[i], readNs, doneNs);
  }
  ParsedFrame frame;
  while (parser_.next(frame)) due_.push_back(frame);
  // Without pacing a frame's last byte counts at readNs, so the request is handled here and now.
  processDueFrames(readNs);
}

// Stops at the first frame whose time has not come, which keeps requests in order of arrival. The
// handled ones are erased together after the loop, because handleFrame() works on a reference into
// due_.
void ReaderSim::processDueFrames(int64_t nowNs) {
  size_t taken = 0;
  while (taken < due_.size() && due_[taken].lastNs <= nowNs && !vanished_) {
    handleFrame(due_[taken]);
    ++taken;
  }
  if (vanished_) {
    due_.clear();
    return;
  }
  due_.erase(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void ReaderSim::handleFrame(const ParsedFrame& parsed) {
  SimFrame entry;
  entry.bytes = parsed.bytes;
  entry.firstByteUs = parsed.firstNs / NS_PER_US;
  entry.lastByteUs = parsed.lastNs / NS_PER_US;
  // frames_ only grows, so the index stays good until the reply is written, whereas a reference
  // could be invalidated by a later push_back.
  const int index = static_cast<int>(frames_.size());
  frames_.push_back(entry);

  FrameStatus status = FrameStatus::Ignored;
  const char* note = "";
  // The order matters: the address is looked up only in a valid frame, so a damaged one counts as
  // a bad checksum whichever reader it names.
  if (parsed.garbage) {
    status = FrameStatus::Garbage;
    note = "skipped";
  } else if (!parsed.valid) {
    status = FrameStatus::BadChecksum;
    note = "bad checksum";
  } else if (readerFor(parsed.bytes[0]) < 0) {
    status = FrameStatus::OtherAddress;
    note = "other address";
  } else {
    const int readerIndex = readerFor(parsed.bytes[0]);
    BusReader& reader = readers_[static_cast<size_t>(readerIndex)];
    frames_[index].reader = readerIndex;
    const ReaderSimConfig& config = reader.bootloader.config();
    // The line's total feeds the stats, while the reader's own count decides when its vanish and
    // noise faults strike.
    ++stats_.requests;
    ++reader.requests;
    if (config.vanishAfterRequest != 0 && reader.requests == config.vanishAfterRequest) {
      // The entry is completed before vanish(), which wakes the waiters, because the early return
      // skips the common ending below.
      frames_[index].status = FrameStatus::Ignored;
      stats_.frames = frames_.size();
      logBytes("rx", parsed.bytes, parsed.lastNs, "vanishing");
      vanish();
      return;
    }
    if (config.noiseAfterRequest != 0 && reader.requests >= config.noiseAfterRequest) {
      note = "noise";
      // One endless entry is enough; further requests are recorded but never reach the bootloader.
      if (!babbling_) {
        babbling_ = true;
        Output noise;
        for (int i = 0; i < 64; ++i) {
          noise.bytes.insert(noise.bytes.end(), std::begin(NOISE_PATTERN), std::end(NOISE_PATTERN));
        }
        // Noise lets replies already scheduled finish first.
        noise.startNs = std::max(parsed.lastNs, outputFreeNs_);
        noise.endless = true;
        output_.push_back(noise);
      }
    } else {
      const SimOutcome outcome = reader.bootloader.handle(parsed.bytes, parsed.lastNs);
      if (outcome.answered) sendReply(outcome.reply, parsed.lastNs, index);
      status = outcome.status;
      note = status == FrameStatus::Handled ? "" : "ignored";
    }
  }
  if (status == FrameStatus::BadChecksum || status == FrameStatus::Garbage) ++stats_.badFrames;
  frames_[index].status = status;
  stats_.frames = frames_.size();
  logBytes("rx", parsed.bytes, parsed.lastNs, note);
  changed_.notify_all();
}

// The reply starts at the request's time plus the fault's delay and the hold, but not before
// earlier output is through. A request at 100 ms with a 30 ms delay and a 16 ms hold is answered
// at 146 ms, or at 150 ms if the queue is busy until then.
void ReaderSim::sendReply(const SimReply& reply, int64_t atNs, int frameIndex) {
  const int64_t holdNs = static_cast<int64_t>(lineConfig().replyHoldMs) * NS_PER_MS;
  const int64_t startNs = std::max(atNs + reply.delayNs + holdNs, outputFreeNs_);
  Output out;
  out.bytes = reply.bytes;
  out.startNs = startNs;
  out.frameIndex = frameIndex;
  out.restart = reply.restart;
  outputFreeNs_ = startNs + (lineConfig().paced ? lineTimeNs(out.bytes.size()) : 0);
  output_.push_back(std::move(out));
}

// Only the front entry is served, so replies never mix. An endless entry stays in front, and
// replies queued behind it wait until powerCycle() clears the queue.
void ReaderSim::serviceOutput(int64_t nowNs, bool& wantWrite, int64_t& nextDueNs) {
  while (!output_.empty()) {
    Output& out = output_.front();
    if (lineConfig().paced) {
      // A byte is complete one byte time after it starts, so the first is due at startNs +
      // lineTimeNs(1).
      const int64_t due = out.startNs + lineTimeNs(out.sent + 1);
      if (due > nowNs) {
        nextDueNs = std::min(nextDueNs, due);
        return;
      }
      // The modulo only matters for noise, whose sent count runs past the end of its block.
      const uint8_t byte = out.bytes[out.sent % out.bytes.size()];
      const ssize_t n = write(masterFd_, &byte, 1);
      if (n != 1) {
        // A full pty or an interrupted call is tried again later; any other error drops the entry,
        // so its frame keeps an empty reply.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          error_ = std::string("write: ") + std::strerror(errno);
          output_.erase(output_.begin());
          continue;
        }
        wantWrite = true;
        return;
      }
      ++out.sent;
      ++stats_.bytesSent;
    } else {
      if (out.startNs > nowNs) {
        nextDueNs = std::min(nextDueNs, out.startNs);
        return;
      }
      const uint8_t* from = out.endless ? out.bytes.data() : out.bytes.data() + out.sent;
      const size_t left = out.endless ? out.bytes.size() : out.bytes.size() - out.sent;
      const ssize_t n = write(masterFd_, from, left);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          error_ = std::string("write: ") + std::strerror(errno);
          output_.erase(output_.begin());
          continue;
        }
        wantWrite = true;
        return;
      }
      out.sent += static_cast<size_t>(n);
      stats_.bytesSent += static_cast<uint64_t>(n);
      if (out.endless || out.sent < out.bytes.size()) {
        // Noise goes on as fast as the line takes it; let input be read between.
        wantWrite = true;
        return;
      }
    }
    if (!out.endless && out.sent == out.bytes.size()) {
      // out refers into output_, so it has to be used before the erase. The time is read anew
      // because nowNs dates from before the writes.
      finishOutput(out, monotonicNs());
      output_.erase(output_.begin());
    }
  }
}

void ReaderSim::finishOutput(const Output& out, int64_t atNs) {
  if (out.frameIndex >= 0) {
    SimFrame& frame = frames_[static_cast<size_t>(out.frameIndex)];
    frame.reply = out.bytes;
    frame.replyDoneUs = atNs / NS_PER_US;
  }
  if (out.restart) ++stats_.restarts;
  logBytes("tx", out.bytes, atNs, "");
  changed_.notify_all();
}

// due_ is left to processDueFrames(), which is still walking it when this is called. With
// masterFd_ at -1, ok() turns false and start() refuses from here on.
void ReaderSim::vanish() {
  close(masterFd_);
  close(slaveFd_);
  masterFd_ = -1;
  slaveFd_ = -1;
  vanished_ = true;
  output_.clear();
  changed_.notify_all();
}

// Times are milliseconds since the simulator was constructed. The flush after each line keeps the
// log complete up to the last event if the process dies.
void ReaderSim::logBytes(const char* what, const std::vector<uint8_t>& bytes, int64_t atNs,
                         const char* note) {
  if (log_ == nullptr) return;
  std::fprintf(log_, "%12.3f ms  %s ", static_cast<double>(atNs - epochNs_) / NS_PER_MS, what);
  for (uint8_t b : bytes) std::fprintf(log_, " %02X", b);
  if (note[0] != '\0') std::fprintf(log_, "  (%s)", note);
  std::fputc('\n', log_);
  std::fflush(log_);
}
