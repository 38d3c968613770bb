// The system calls the POSIX port makes while records are written to the
// simulated reader, counted in-process: this program is linked with
// -Wl,--wrap=read, so every read() of the serial library passes through
// __wrap_read below, which counts those on the port's descriptor.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "link/link.h"
#include "options/run_options.h"
#include "reader_sim.h"
#include "serial/serial_port.h"

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);

namespace {

std::atomic<int> countedFd{-1};
std::atomic<uint32_t> readCalls{0};
std::atomic<uint32_t> emptyReads{0};  // the calls that found nothing to read

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  ssize_t n = __real_read(fd, buffer, count);
  if (fd == countedFd.load()) {
    int error = errno;
    ++readCalls;
    if (n < 0) ++emptyReads;
    errno = error;
  }
  return n;
}

namespace {

constexpr size_t RECORDS = 24;
constexpr uint16_t FIRST_ADDRESS = 0x2000;

struct Counts {
  uint32_t reads = 0;
  uint32_t empty = 0;
  uint64_t replyBytes = 0;
};

// Writes RECORDS 16-byte records through transact to a reader held in its
// bootloader, counting the port's reads over the records alone.
Counts writeRecords(bool paced) {
  Counts counts;
  ReaderSimConfig config;
  config.paced = paced;
  ReaderSim sim(config);
  EXPECT_TRUE(sim.ok()) << sim.error();
  if (!sim.ok()) return counts;
  sim.powerCycle();
  EXPECT_TRUE(sim.start());

  runOptions.currentAddress = config.address;
  SerialPort port;
  EXPECT_EQ(port.open(sim.slavePath().c_str(), 0, 0), 0u);
  EXPECT_EQ(port.setup(9600, 8, 0, 0), 0u);
  EXPECT_EQ(port.setReadTimeouts(1), 0u);
  uint8_t reply[REPLY_BUFFER_SIZE];
  uint8_t hold[5];
  size_t holdLength = buildBootFrame(hold, CMD_ENTER_BOOT, nullptr, 0);
  EXPECT_EQ(transact(port, hold, holdLength, reply, sizeof reply, LIMIT_DEFAULT_MS), LINK_OK);

  std::vector<uint8_t> image;
  const uint64_t sentBefore = sim.stats().bytesSent;
  countedFd = port.portHandle;
  readCalls = 0;
  emptyReads = 0;
  for (size_t r = 0; r < RECORDS; ++r) {
    const uint16_t address = static_cast<uint16_t>(FIRST_ADDRESS + 16 * r);
    uint8_t params[3 + 16] = {16, static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address & 0xFF)};
    for (size_t i = 0; i < 16; ++i) params[3 + i] = static_cast<uint8_t>(r * 16 + i);
    image.insert(image.end(), params + 3, params + sizeof params);
    uint8_t frame[sizeof params + 5];
    size_t length = buildBootFrame(frame, CMD_WRITE_FLASH, params, sizeof params);
    EXPECT_EQ(transact(port, frame, length, reply, sizeof reply, LIMIT_WRITE_FLASH_MS), LINK_OK)
        << "record " << r;
  }
  countedFd = -1;
  counts.reads = readCalls;
  counts.empty = emptyReads;
  port.close();
  sim.stop();
  counts.replyBytes = sim.stats().bytesSent - sentBefore;
  std::vector<uint8_t> flash = sim.flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + FIRST_ADDRESS));
  return counts;
}

// On a line paced at 9600 baud a reply arrives a byte at a time. The port waits
// for input before each read, so every read brings at least one byte: never more
// reads than reply bytes, and none that comes back empty (reading again after a
// short read, and only then waiting, doubled the reads).
TEST(PortReadCalls, PacedLineNeedsNoMoreReadsThanReplyBytes) {
  Counts counts = writeRecords(true);
  ASSERT_GT(counts.replyBytes, 0u);
  EXPECT_EQ(counts.empty, 0u) << counts.reads << " reads";
  EXPECT_LE(counts.reads, counts.replyBytes) << counts.empty << " of them empty";
  EXPECT_GE(counts.reads, RECORDS * 2) << "a reply is read as its header and its rest";
}

// At full speed a reply is there in one piece: its header and its rest are one
// read each.
TEST(PortReadCalls, UnpacedReplyIsReadInTwoCalls) {
  Counts counts = writeRecords(false);
  EXPECT_EQ(counts.empty, 0u) << counts.reads << " reads";
  EXPECT_LE(counts.reads, RECORDS * 2 + RECORDS / 4) << counts.empty << " of them empty";
  EXPECT_GE(counts.reads, RECORDS * 2);
}

}  // namespace
