/*
 * Runs transact() and the frame builder against a scripted port and a fake clock, so that timing
 * rules can be checked to the millisecond without waiting. A test queues the bytes and delays the
 * port will deliver, sends a request, then compares the result and the reply buffer with the log
 * the port kept of its frames, reads and purges. The clock and the run options are shared state:
 * the fixture resets them around each test, and tests that loop over cases reset the clock again,
 * since their expected times count from 0.
 */
#include "link/link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "options/run_options.h"
#include "support/fake_platform.h"
#include "support/scripted_port.h"

namespace {

// The last byte of each request is the complement of the XOR of the bytes before it. For PROBE,
// 0x31 ^ 0x02 ^ 0x0C = 0x3F, and its complement is 0xC0; for HOLD the XOR is 0xB9 and the checksum
// 0x46.
const Bytes PROBE = {0x31, 0x02, 0x0C, 0xC0};
const Bytes RESTART = {0x31, 0x0B, 0x01, 0x01, 0xC5};
const Bytes HOLD = {0x31, 0x0B, 0x01, 0x82, 0x46};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // Wider than a byte on purpose: the expected frames start with 0x31, so only the low byte of
    // the address may reach the line.
    runOptions.currentAddress = 0x131;
  }
  void TearDown() override { runOptions = RunOptions(); }

  LinkResult send(ScriptedPort& port, const Bytes& request, size_t capacity = REPLY_BUFFER_SIZE,
                  uint32_t limitMs = LIMIT_DEFAULT_MS) {
    // The 0xAA fill lets a test tell bytes that were cleared to 0 from bytes that were never
    // touched.
    reply.assign(capacity, 0xAA);
    return transact(port, request.data(), request.size(), reply.data(), capacity, limitMs);
  }

  Bytes reply;
};

TEST_F(LinkTest, FramesCarryTheAddressAndChecksum) {
  uint8_t frame[16];
  size_t length = buildBootFrame(frame, CMD_RESTART, nullptr, 0);
  EXPECT_EQ(Bytes(frame, frame + length), RESTART);
  length = buildBootFrame(frame, CMD_ENTER_BOOT, nullptr, 0);
  EXPECT_EQ(Bytes(frame, frame + length), HOLD);
  EXPECT_EQ(frameChecksum(PROBE.data(), 3), PROBE[3]);

  // The length byte counts the command code and its parameters.
  const uint8_t params[] = {0x10, 0x00, 0x20};
  length = buildBootFrame(frame, CMD_READ_SYSAREA, params, sizeof params);
  Bytes expected = {0x31, 0x0B, 0x04, 0x84, 0x10, 0x00, 0x20};
  expected.push_back(frameChecksum(expected.data(), expected.size()));
  EXPECT_EQ(Bytes(frame, frame + length), expected);
}

struct ReplyCase {
  const char* name;
  Bytes request;
  Bytes waiting;  // already in the port before the request is written
  Bytes answer;
  LinkResult expected;
  Bytes replyStart;  // what the reply buffer begins with afterwards
};

TEST_F(LinkTest, RepliesAreFoundCheckedAndTaken) {
  const Bytes okReply = bootReply({0x00, 0x00});
  const Bytes fc = withChecksum({0xFE, 0xFC, 1, 2, 3, 4});
  const Bytes fd = withChecksum({0xFE, 0xFD, 1, 2, 3});
  Bytes badSum = bootReply({0x00, 0x00});
  // One flipped bit in the last byte spoils the checksum while head and length stay valid, so the
  // reply is still read whole.
  badSum.back() ^= 0x01;
  Bytes strayThenOk = {0x00, 0x31};
  strayThenOk.insert(strayThenOk.end(), okReply.begin(), okReply.end());
  // Two complete replies in one answer: the 7 bytes starting FE FC have to be passed over before
  // the FE FB reply with status 0x80 is found.
  Bytes fcThenStatus = fc;
  const Bytes status80 = bootReply({0x00, 0x80});
  fcThenStatus.insert(fcThenStatus.end(), status80.begin(), status80.end());

  // A boot frame is answered only by a reply starting FE FB, while a probe also takes the
  // three-byte form and the FC and FD replies. In the three-byte form 0xFE ^ 0x0C = 0xF2, so 0x0D
  // is the right checksum and 0x0C is one bit off. With length byte 0 just four bytes arrive; the
  // fifth expected byte is the cleared buffer at the place where longer replies carry their
  // status.
  const ReplyCase cases[] = {
      {"stray bytes before the head", HOLD, {}, strayThenOk, LINK_OK, okReply},
      {"FE FC skipped for a boot frame", HOLD, {}, fcThenStatus, 0x80, status80},
      {"FE FC alone never answers a boot frame", HOLD, {}, fc, LINK_NO_REPLY, {}},
      {"three-byte probe answer", PROBE, {}, {0xFE, 0x0C, 0x0D}, LINK_OK, {0xFE, 0x0C, 0x0D}},
      {"three-byte answer, bad checksum",
       PROBE,
       {},
       {0xFE, 0x0C, 0x0C},
       LINK_BAD_CHECKSUM,
       {0xFE, 0x0C, 0x0C}},
      {"FC reply to a probe", PROBE, {}, fc, LINK_OK, fc},
      {"FD reply to a probe", PROBE, {}, fd, LINK_OK, fd},
      {"reader status passed up", HOLD, {}, status80, 0x80, status80},
      {"length byte 0",
       HOLD,
       {},
       withChecksum({0xFE, 0xFB, 0x00}),
       LINK_OK,
       {0xFE, 0xFB, 0x00, 0xFA, 0x00}},
      {"bad checksum kept as read", HOLD, {}, badSum, LINK_BAD_CHECKSUM, badSum},
      {"a stale reply already waiting is dropped", HOLD, bootReply({0x00, 0x05}), okReply, LINK_OK,
       okReply},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ScriptedPort port;
    // These bytes must be in the port before send(), or the purge that precedes the request would
    // have nothing to drop. If the stale reply survived, its status 0x05 would come back instead
    // of LINK_OK.
    port.arrive(c.waiting);
    port.answerNext(c.answer, 5, 1);
    EXPECT_EQ(send(port, c.request), c.expected);
    ASSERT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(port.frames[0].bytes, c.request);
    EXPECT_EQ(port.frames[0].timeLimitMs, SERIAL_INFINITE);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + c.replyStart.size()), c.replyStart);
    // Beyond the reply the buffer is cleared.
    if (c.expected != LINK_NO_REPLY) {
      for (size_t i = c.replyStart.size(); i < reply.size(); ++i) ASSERT_EQ(reply[i], 0) << i;
    }
    for (const ScriptedPort::ReadCall& read : port.reads) {
      EXPECT_FALSE(read.counterGiven);
      EXPECT_FALSE(read.recordGiven);
    }
  }
}

TEST_F(LinkTest, CleanReplyCostsTwoReadsWithTheirLimits) {
  ScriptedPort port;
  port.answerNext(bootReply({0x00, 0x00, 1, 2, 3}));
  EXPECT_EQ(send(port, HOLD, REPLY_BUFFER_SIZE, LIMIT_WRITE_FLASH_MS), LINK_OK);
  ASSERT_EQ(port.reads.size(), 2u);
  // The reply has 3 + 5 + 1 = 9 bytes. The first read takes the head with the length byte 5, and
  // the second asks for exactly the 5 payload bytes and the checksum.
  EXPECT_EQ(port.reads[0].length, 3u);
  EXPECT_EQ(port.reads[0].timeLimitMs, LIMIT_WRITE_FLASH_MS);
  EXPECT_EQ(port.reads[1].length, 6u);
  EXPECT_EQ(port.reads[1].timeLimitMs, 100u);
  EXPECT_EQ(port.purgeAtMs, std::vector<uint32_t>{0});  // before the request only
}

TEST_F(LinkTest, RestOfTheReplyHasAFixed100msLimit) {
  ScriptedPort port;
  // Head at once, then one byte every 6 ms: the remaining 6 bytes take 36 ms (heard),
  // the remaining 19 bytes of a system-area reply take 114 ms (not), even with T = 1500.
  port.answerNext(bootReply({0x00, 0x00, 1, 2, 3}), 0, 6);
  EXPECT_EQ(send(port, HOLD, REPLY_BUFFER_SIZE, LIMIT_WRITE_FLASH_MS), LINK_OK);
  port.answerNext(bootReply(Bytes(18, 0x00)), 0, 6);
  EXPECT_EQ(send(port, HOLD, REPLY_BUFFER_SIZE, LIMIT_WRITE_FLASH_MS), LINK_NO_REPLY);
}

TEST_F(LinkTest, LateReplyIsHeardInTheRetry) {
  // T = 250: time-out at 250, purge, pause until 1350, then up to 1000 ms more.
  for (uint32_t delay : {260u, 1000u, 2340u}) {
    SCOPED_TRACE(delay);
    fake::reset();
    ScriptedPort port;
    port.answerNext(bootReply({0x00, 0x00}), delay);
    EXPECT_EQ(send(port, HOLD), LINK_OK);
    EXPECT_EQ(port.purgeAtMs, (std::vector<uint32_t>{0, 250}));
    ASSERT_GE(port.reads.size(), 2u);
    EXPECT_EQ(port.reads[1].atMs, 1350u);
    EXPECT_EQ(port.reads[1].timeLimitMs, 1000u);
    EXPECT_EQ(port.frames.size(), 1u);
  }
}

TEST_F(LinkTest, ReplyBeforeThePurgeIsLost) {
  ScriptedPort port;
  // The head arrives before T but too slowly: the purge at T drops it, and what
  // follows never forms a reply.
  port.answerNext(bootReply({0x00, 0x00}), 200, 30);
  EXPECT_EQ(send(port, HOLD), LINK_NO_REPLY);
  EXPECT_EQ(port.frames.size(), 1u);
}

TEST_F(LinkTest, SilentReaderGivesNoReplyAfterRetryWithoutResend) {
  ScriptedPort port;
  EXPECT_EQ(send(port, HOLD), LINK_NO_REPLY);
  EXPECT_EQ(fake::now, 250u + 1100u + 1000u);
  EXPECT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.writeCalls, 1u);
  EXPECT_EQ(port.purgeAtMs, (std::vector<uint32_t>{0, 250}));
  // Just the pause between the two attempts is slept; the other 1250 ms pass inside the two reads
  // that time out.
  EXPECT_EQ(fake::sleptMs, 1100u);
}

TEST_F(LinkTest, ReplyArrivingAfterItsRequestGaveUpIsNotTakenForTheNext) {
  ScriptedPort port;
  // The first request gives up at 2350 ms; its reply comes at 2500, before the next.
  port.answerNext(bootReply({0x00, 0x00}), 2500);
  port.answerNext(bootReply({0x00, 0x05}), 5);
  EXPECT_EQ(send(port, HOLD), LINK_NO_REPLY);
  // Moves the clock from 2350 to 3450, past the late arrival at 2500, so the old reply is waiting
  // when the second request starts. The different statuses show which one was taken: 0x05 is the
  // new reply, 0 would be the old one.
  fake::now += 1100;
  EXPECT_EQ(send(port, HOLD), 0x05);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), bootReply({0x00, 0x05}));
  EXPECT_EQ(port.pendingBytes(), 0u);
  EXPECT_EQ(port.frames.size(), 2u);
}

TEST_F(LinkTest, OversizedReplyIsReadToItsEndAndNeverStoredPastTheBuffer) {
  struct Case {
    size_t payload;
    LinkResult expected;
  };
  // Capacity 10: a reply of L + 4 = 10 bytes fits, 11 does not, 259 is the longest.
  const Case cases[] = {{6, LINK_OK}, {7, LINK_BAD_CHECKSUM}, {255, LINK_BAD_CHECKSUM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    fake::reset();
    ScriptedPort port;
    Bytes payload(c.payload, 0x00);
    // Starting at 2 leaves the status byte 0, so the result depends on the size alone. The rising
    // values would expose bytes stored at the wrong place.
    for (size_t i = 2; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    Bytes answer = bootReply(payload);
    port.answerNext(answer);
    // The 32 spare bytes keep their 0xAA unless something is stored past the capacity passed to
    // transact().
    uint8_t buffer[RESTART_REPLY_BUFFER_SIZE + 32];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(transact(port, RESTART.data(), RESTART.size(), buffer, RESTART_REPLY_BUFFER_SIZE,
                       LIMIT_DEFAULT_MS),
              c.expected);
    EXPECT_EQ(Bytes(buffer, buffer + RESTART_REPLY_BUFFER_SIZE),
              Bytes(answer.begin(), answer.begin() + RESTART_REPLY_BUFFER_SIZE));
    for (size_t i = RESTART_REPLY_BUFFER_SIZE; i < sizeof buffer; ++i)
      ASSERT_EQ(buffer[i], 0xAA) << i;
    // The bytes that did not fit must be taken off the port too, or they would be left in front of
    // the next reply.
    EXPECT_EQ(port.pendingBytes(), 0u);
  }
}

TEST_F(LinkTest, LostPortEndsTheExchangeAtOnce) {
  ScriptedPort port;
  port.readFailure = 1167;
  port.answerNext(bootReply({0x00, 0x00}));
  // A read that fails is treated differently from one that times out: there is no pause and no
  // second attempt, so the clock is still at 0.
  EXPECT_EQ(send(port, HOLD), LINK_NO_REPLY);
  EXPECT_EQ(port.reads.size(), 1u);
  EXPECT_EQ(port.purgeAtMs, std::vector<uint32_t>{0});  // before the request, none for a retry
  EXPECT_EQ(fake::now, 0u);
}

TEST_F(LinkTest, EndlessNoiseEndsAfter512DiscardedBytes) {
  struct Case {
    const char* name;
    Bytes request;
    uint8_t noise;
  };
  // 0xFE is a head for a probe but, never followed by 0xFB, not for a boot frame.
  const Case cases[] = {{"zeros to a boot frame", HOLD, 0x00},
                        {"heads without FB to a boot frame", HOLD, 0xFE},
                        {"zeros to a probe", PROBE, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ScriptedPort port;
    port.startNoise(c.noise);
    EXPECT_EQ(send(port, c.request), LINK_NO_REPLY);
    // The first read takes 3 bytes and each of the 512 that follow takes one, dropping the oldest
    // byte to make room for it. The limit has to end the search because a line that never falls
    // silent never causes a time-out.
    EXPECT_EQ(port.noiseBytesRead, 3u + 512u);
    EXPECT_EQ(port.reads.size(), 1u + 512u);
  }
}

TEST_F(LinkTest, ReplyAfterNoiseIsFoundUpTo512DiscardedBytes) {
  // After 512 discarded zeros the head has moved to the front and is recognised; with 513 the
  // search ends one byte short of it.
  for (size_t stray : {512u, 513u}) {
    SCOPED_TRACE(stray);
    fake::reset();
    ScriptedPort port;
    Bytes answer(stray, 0x00);
    Bytes ok = bootReply({0x00, 0x00});
    answer.insert(answer.end(), ok.begin(), ok.end());
    port.answerNext(answer);
    EXPECT_EQ(send(port, HOLD), stray == 512 ? LINK_OK : LINK_NO_REPLY);
  }
}

TEST_F(LinkTest, ParameterlessCallsUseTheLinkPort) {
  ScriptedPort port;
  EXPECT_EQ(&linkPort(), &serialPort);
  setLinkPort(&port);
  EXPECT_EQ(&linkPort(), &port);
  port.answerNext({0xFE, 0x0C, 0x0D});
  uint8_t buffer[REPLY_BUFFER_SIZE];
  EXPECT_EQ(transact(PROBE.data(), PROBE.size(), buffer, sizeof buffer, LIMIT_DEFAULT_MS), LINK_OK);
  EXPECT_EQ(port.frames.size(), 1u);
  // The port is a local object, so the global pointer must be put back before it goes out of
  // scope; nullptr selects serialPort again.
  setLinkPort(nullptr);
  EXPECT_EQ(&linkPort(), &serialPort);
}

}  // namespace
