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

constexpr int64_t NEVER = INT64_MAX;
// Idle wake-up of the reader's thread; see clearExclusive below.
constexpr int IDLE_TICK_MS = 20;
// Output closer than this is waited for with clock_nanosleep rather than poll.
constexpr int64_t FINE_WAIT_NS = 2 * NS_PER_MS;
constexpr uint8_t NOISE_PATTERN[] = {0x55, 0xAA, 0x00, 0xFF, 0x31, 0xFB, 0x0C, 0x0D};

bool setCloexec(int fd) {
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool setNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void makeRaw(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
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

std::vector<uint8_t> fbReply(uint8_t command, uint8_t status, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> reply;
  reply.reserve(data.size() + 6);
  reply.push_back(SIM_REPLY_HEAD);
  reply.push_back(SIM_REPLY_FRAME);
  reply.push_back(static_cast<uint8_t>(data.size() + 2));
  reply.push_back(command);
  reply.push_back(status);
  for (uint8_t byte : data) reply.push_back(byte);
  reply.push_back(simChecksum(reply.data(), reply.size()));
  return reply;
}

std::vector<uint8_t> defaultSystemArea(uint8_t address) {
  std::vector<uint8_t> area(SIM_SYSTEM_AREA_SIZE, 0xFF);
  const uint8_t record[31] = {0x39, 0x30, 0x00, 0x00, 0x01, address, 0xFE, 0xE2, 0x04, 0x3A, 0x0C,
                              0x00, 0x00, 0x01, 0x00, 0x01, 0x00,    0x01, 0x00, 0x00, 0x03, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x0B, 0x00,    0x00, 0x00, 0x00};
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof record; ++i) {
    area[i] = record[i];
    sum = static_cast<uint8_t>(sum + record[i]);
  }
  area[31] = static_cast<uint8_t>(0 - sum);
  return area;
}

}  // namespace

ReaderSim::ReaderSim(const ReaderSimConfig& config)
    : config_(config),
      systemArea_(defaultSystemArea(config.address)),
      flash_(SIM_FLASH_SIZE, 0xFF) {
  epochNs_ = monotonicNs();
  if (pipe(wakeFds_) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    wakeFds_[0] = wakeFds_[1] = -1;
    return;
  }
  setCloexec(wakeFds_[0]);
  setCloexec(wakeFds_[1]);
  setNonblocking(wakeFds_[0]);
  setNonblocking(wakeFds_[1]);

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

ReaderSim::~ReaderSim() {
  stop();
  if (masterFd_ >= 0) close(masterFd_);
  if (slaveFd_ >= 0) close(slaveFd_);
  if (wakeFds_[0] >= 0) close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) close(wakeFds_[1]);
}

bool ReaderSim::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (masterFd_ < 0 || running_) return false;
  running_ = true;
  stopRequested_ = false;
  thread_ = std::thread(&ReaderSim::run, this);
  return true;
}

void ReaderSim::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopRequested_ = true;
  }
  const uint8_t wake = 1;
  // A full pipe already holds a wake-up, so a failed write needs no handling.
  if (write(wakeFds_[1], &wake, 1) < 0) {
  }
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

void ReaderSim::setConfig(const ReaderSimConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
}

ReaderSimConfig ReaderSim::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

void ReaderSim::setLogStream(FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = stream;
}

void ReaderSim::powerCycle() {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = SimMode::Bootloader;
  ++stats_.bootloaderStarts;
  silentProbesLeft_ = 0;
  deafUntilNs_ = 0;
  babbling_ = false;
  output_.clear();
  due_.clear();
  parser_ = RequestParser();
  outputFreeNs_ = 0;
  changed_.notify_all();
}

SimMode ReaderSim::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

bool ReaderSim::vanished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vanished_;
}

std::vector<uint8_t> ReaderSim::systemArea() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return systemArea_;
}

std::vector<uint8_t> ReaderSim::flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}

void ReaderSim::setSystemArea(size_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < bytes.size() && offset + i < systemArea_.size(); ++i) {
    systemArea_[offset + i] = bytes[i];
  }
}

void ReaderSim::setFlash(size_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < bytes.size() && address + i < flash_.size(); ++i) {
    flash_[address + i] = bytes[i];
  }
}

std::vector<SimFrame> ReaderSim::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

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
  return stats_;
}

std::vector<int64_t> ReaderSim::turnaroundsUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> result;
  for (size_t i = 0; i + 1 < frames_.size(); ++i) {
    if (frames_[i].replyDoneUs != 0) {
      result.push_back(frames_[i + 1].firstByteUs - frames_[i].replyDoneUs);
    }
  }
  return result;
}

bool ReaderSim::waitUntil(const std::function<bool(const ReaderSimStats&)>& done,
                          int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto predicate = [&] { return done(stats_); };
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
    processDueFrames(now);
    if (vanished_) break;
    bool wantWrite = false;
    int64_t nextDueNs = NEVER;
    serviceOutput(now, wantWrite, nextDueNs);
    if (vanished_) break;
    if (!due_.empty()) nextDueNs = std::min(nextDueNs, due_.front().lastNs);
    clearExclusive(slaveFd_);
    const int master = masterFd_;
    lock.unlock();

    int timeoutMs = IDLE_TICK_MS;
    if (nextDueNs != NEVER) {
      const int64_t wait = nextDueNs - monotonicNs();
      if (wait <= FINE_WAIT_NS) {
        sleepUntilNs(nextDueNs);
        lock.lock();
        continue;
      }
      // Wake a little early and finish the wait with clock_nanosleep.
      timeoutMs = static_cast<int>(std::min<int64_t>((wait - NS_PER_MS) / NS_PER_MS, IDLE_TICK_MS));
    }
    pollfd fds[2] = {{master, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {wakeFds_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    uint8_t buffer[4096];
    ssize_t got = 0;
    if (ready > 0 && (fds[0].revents & POLLIN)) got = read(master, buffer, sizeof buffer);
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
    if (config_.paced) {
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
  processDueFrames(readNs);
}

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
  const int index = static_cast<int>(frames_.size());
  frames_.push_back(entry);

  FrameStatus status = FrameStatus::Ignored;
  const char* note = "";
  if (parsed.garbage) {
    status = FrameStatus::Garbage;
    note = "skipped";
  } else if (!parsed.valid) {
    status = FrameStatus::BadChecksum;
    note = "bad checksum";
  } else if (parsed.bytes[0] != config_.address) {
    status = FrameStatus::OtherAddress;
    note = "other address";
  } else {
    ++stats_.requests;
    if (config_.vanishAfterRequest != 0 && stats_.requests == config_.vanishAfterRequest) {
      frames_[index].status = FrameStatus::Ignored;
      stats_.frames = frames_.size();
      logBytes("rx", parsed.bytes, parsed.lastNs, "vanishing");
      vanish();
      return;
    }
    if (config_.noiseAfterRequest != 0 && stats_.requests >= config_.noiseAfterRequest) {
      note = "noise";
      if (!babbling_) {
        babbling_ = true;
        Output noise;
        for (int i = 0; i < 64; ++i) {
          noise.bytes.insert(noise.bytes.end(), std::begin(NOISE_PATTERN), std::end(NOISE_PATTERN));
        }
        noise.startNs = std::max(parsed.lastNs, outputFreeNs_);
        noise.endless = true;
        output_.push_back(noise);
      }
    } else {
      status = handleRequest(parsed.bytes, parsed.lastNs, index);
      note = status == FrameStatus::Handled ? "" : "ignored";
    }
  }
  if (status == FrameStatus::BadChecksum || status == FrameStatus::Garbage) ++stats_.badFrames;
  frames_[index].status = status;
  stats_.frames = frames_.size();
  logBytes("rx", parsed.bytes, parsed.lastNs, note);
  changed_.notify_all();
}

FrameStatus ReaderSim::handleRequest(const std::vector<uint8_t>& request, int64_t atNs,
                                     int frameIndex) {
  const uint8_t kind = request[1];
  const bool isRestart = kind == SIM_BOOT_FRAME && request[2] == 1 && request[3] == CMD_SIM_RESTART;
  if (mode_ == SimMode::Application) {
    if (config_.appIgnoresBootRequests) return FrameStatus::Ignored;
    if (kind == SIM_BOOT_REQUEST_FRAME) {
      startBootloader(atNs);
      return FrameStatus::Handled;
    }
    if (isRestart) {
      if (config_.appRepliesToRestart) {
        sendReply(CMD_SIM_RESTART, fbReply(CMD_SIM_RESTART, SIM_STATUS_OK, {}), atNs, frameIndex,
                  false);
      }
      startBootloader(atNs);
      return FrameStatus::Handled;
    }
    return FrameStatus::Ignored;
  }

  if (atNs < deafUntilNs_) return FrameStatus::Ignored;
  if (kind == SIM_BOOT_FRAME) return handleCommand(request, atNs, frameIndex);
  if (kind != SIM_PROBE_FRAME || request[2] != CMD_SIM_PROBE || mode_ == SimMode::Held) {
    return FrameStatus::Ignored;
  }
  if (faultApplies(config_.noReply, noReplyCount_, CMD_SIM_PROBE)) return FrameStatus::Ignored;
  if (silentProbesLeft_ > 0) {
    --silentProbesLeft_;
    return FrameStatus::Ignored;
  }
  std::vector<uint8_t> reply;
  if (config_.probeFb) {
    uint8_t status = SIM_STATUS_OK;
    if (faultApplies(config_.statusFault, statusCount_, CMD_SIM_PROBE)) {
      status = config_.faultStatus;
    }
    const size_t length = std::max<size_t>(config_.probeFbLength, 2);
    reply = fbReply(CMD_SIM_PROBE, status, std::vector<uint8_t>(length - 2, 0x00));
  } else {
    reply = {SIM_REPLY_HEAD, CMD_SIM_PROBE, 0};
    reply[2] = simChecksum(reply.data(), 2);
  }
  sendReply(CMD_SIM_PROBE, reply, atNs, frameIndex, false);
  return FrameStatus::Handled;
}

FrameStatus ReaderSim::handleCommand(const std::vector<uint8_t>& request, int64_t atNs,
                                     int frameIndex) {
  if (request[2] == 0) return FrameStatus::Ignored;
  const uint8_t command = request[3];
  if (faultApplies(config_.noReply, noReplyCount_, command)) return FrameStatus::Ignored;
  if (command == CMD_SIM_WRITE_FLASH) ++stats_.flashWrites;

  std::vector<uint8_t> data;
  uint8_t status = execute(request, data);
  const bool restart = command == CMD_SIM_RESTART && status == SIM_STATUS_OK;
  if (faultApplies(config_.statusFault, statusCount_, command)) status = config_.faultStatus;
  if (faultApplies(config_.shortReply, shortCount_, command)) data.clear();
  sendReply(command, fbReply(command, status, data), atNs, frameIndex, restart);
  if (restart) mode_ = SimMode::Application;
  return FrameStatus::Handled;
}

uint8_t ReaderSim::execute(const std::vector<uint8_t>& request, std::vector<uint8_t>& data) {
  const uint8_t command = request[3];
  const uint8_t* params = request.data() + 4;
  const size_t paramCount = static_cast<size_t>(request[2]) - 1;
  // Block transfers: count, 16-bit offset or address (high byte first), data.
  const size_t count = paramCount >= 3 ? params[0] : 0;
  const size_t where = paramCount >= 3 ? (static_cast<size_t>(params[1]) << 8 | params[2]) : 0;

  switch (command) {
    case CMD_SIM_ENTER_BOOT:
      if (paramCount != 0) return SIM_STATUS_BAD_PARAMETER;
      mode_ = SimMode::Held;
      return SIM_STATUS_OK;

    case CMD_SIM_RESTART:
      return paramCount == 0 ? SIM_STATUS_OK : SIM_STATUS_BAD_PARAMETER;

    case CMD_SIM_READ_SYSAREA:
      if (paramCount != 3 || count > 253 || where + count > SIM_SYSTEM_AREA_SIZE) {
        return SIM_STATUS_BAD_PARAMETER;
      }
      data.assign(systemArea_.begin() + static_cast<std::ptrdiff_t>(where),
                  systemArea_.begin() + static_cast<std::ptrdiff_t>(where + count));
      return SIM_STATUS_OK;

    case CMD_SIM_WRITE_SYSAREA: {
      if (paramCount < 3 || paramCount != 3 + count || where + count > SIM_SYSTEM_AREA_SIZE) {
        return SIM_STATUS_BAD_PARAMETER;
      }
      const int refused = config_.refuseSysareaBlock;
      if (refused >= 0 && count > 0 && static_cast<size_t>(refused) >= where / 16 &&
          static_cast<size_t>(refused) <= (where + count - 1) / 16) {
        return config_.refusalStatus;
      }
      std::copy(params + 3, params + 3 + count,
                systemArea_.begin() + static_cast<std::ptrdiff_t>(where));
      return SIM_STATUS_OK;
    }

    case CMD_SIM_ERASE: {
      if (paramCount != 1 || params[0] > 1) return SIM_STATUS_BAD_PARAMETER;
      const FlashRange range = params[0] == 0 ? config_.osRegion : config_.appRegion;
      const size_t end = std::min<size_t>(range.end, SIM_FLASH_SIZE);
      for (size_t a = range.begin; a < end; ++a) flash_[a] = 0xFF;
      ++stats_.erases;
      return SIM_STATUS_OK;
    }

    case CMD_SIM_WRITE_FLASH: {
      if (paramCount < 3 || paramCount != 3 + count) return SIM_STATUS_BAD_PARAMETER;
      const uint32_t attempt = stats_.flashWrites;
      if (config_.refuseFlashWriteCount != 0 && attempt >= config_.refuseFlashWriteFirst &&
          attempt - config_.refuseFlashWriteFirst < config_.refuseFlashWriteCount) {
        return config_.refusalStatus;
      }
      if (config_.refuseFlashAddress >= 0 &&
          static_cast<int64_t>(where) == config_.refuseFlashAddress) {
        return config_.refusalStatus;
      }
      const size_t low = std::min(config_.osRegion.begin, config_.appRegion.begin);
      const size_t high = std::max(config_.osRegion.end, config_.appRegion.end);
      if (where < low || where + count > high || where + count > SIM_FLASH_SIZE) {
        return SIM_STATUS_BAD_PARAMETER;
      }
      for (size_t i = 0; i < count; ++i) {
        uint8_t& cell = flash_[where + i];
        if (cell != 0xFF) ++stats_.writesOverUnerased;
        // Programming can only clear bits.
        cell = static_cast<uint8_t>(cell & params[3 + i]);
      }
      return SIM_STATUS_OK;
    }

    default:
      return config_.unknownCommandStatus;
  }
}

void ReaderSim::sendReply(uint8_t command, std::vector<uint8_t> reply, int64_t atNs, int frameIndex,
                          bool restart) {
  if (faultApplies(config_.badChecksum, badChecksumCount_, command)) reply.back() ^= 0x01;
  if (faultApplies(config_.strayBytes, strayCount_, command)) {
    reply.insert(reply.begin(), config_.strayData.begin(), config_.strayData.end());
  }
  int64_t startNs = atNs;
  if (faultApplies(config_.lateReply, lateCount_, command)) {
    startNs += static_cast<int64_t>(config_.lateReplyMs) * NS_PER_MS;
  }
  startNs = std::max(startNs, outputFreeNs_);
  Output out;
  out.bytes = std::move(reply);
  out.startNs = startNs;
  out.frameIndex = frameIndex;
  out.restart = restart;
  outputFreeNs_ = startNs + (config_.paced ? lineTimeNs(out.bytes.size()) : 0);
  output_.push_back(std::move(out));
}

bool ReaderSim::faultApplies(const CommandFault& fault, uint32_t& counter, uint8_t command) {
  if (fault.command == SIM_NO_COMMAND) return false;
  if (fault.command != SIM_ANY_COMMAND && fault.command != command) return false;
  ++counter;
  if (counter <= fault.after) return false;
  return fault.times == 0 || counter - fault.after <= fault.times;
}

void ReaderSim::startBootloader(int64_t atNs) {
  mode_ = SimMode::Bootloader;
  ++stats_.bootloaderStarts;
  silentProbesLeft_ = config_.silentProbes;
  deafUntilNs_ = atNs + static_cast<int64_t>(config_.silentAfterBootMs) * NS_PER_MS;
}

void ReaderSim::serviceOutput(int64_t nowNs, bool& wantWrite, int64_t& nextDueNs) {
  while (!output_.empty()) {
    Output& out = output_.front();
    if (config_.paced) {
      const int64_t due = out.startNs + lineTimeNs(out.sent + 1);
      if (due > nowNs) {
        nextDueNs = std::min(nextDueNs, due);
        return;
      }
      const uint8_t byte = out.bytes[out.sent % out.bytes.size()];
      const ssize_t n = write(masterFd_, &byte, 1);
      if (n != 1) {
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

void ReaderSim::vanish() {
  close(masterFd_);
  close(slaveFd_);
  masterFd_ = -1;
  slaveFd_ = -1;
  vanished_ = true;
  output_.clear();
  changed_.notify_all();
}

void ReaderSim::logBytes(const char* what, const std::vector<uint8_t>& bytes, int64_t atNs,
                         const char* note) {
  if (log_ == nullptr) return;
  std::fprintf(log_, "%12.3f ms  %s ", static_cast<double>(atNs - epochNs_) / NS_PER_MS, what);
  for (uint8_t b : bytes) std::fprintf(log_, " %02X", b);
  if (note[0] != '\0') std::fprintf(log_, "  (%s)", note);
  std::fputc('\n', log_);
  std::fflush(log_);
}
