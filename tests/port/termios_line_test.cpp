// The termios settings the POSIX port builds and reads back.
#include "termios_line.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// What a terminal looks like after an interactive program or a modem setup.
termios cookedLine() {
  termios line;
  // Zeroing first gives the fields not set below a definite value, which matters because later
  // tests compare whole structs with memcmp.
  std::memset(&line, 0, sizeof line);
  line.c_iflag = ICRNL | IXON | IXOFF | INLCR | ISTRIP | BRKINT | INPCK;
  line.c_oflag = OPOST | ONLCR;
  // CLOCAL is left out and CS7 chosen on purpose: a line that already had CLOCAL or CS8 would pass
  // the raw checks even if makeRawLine never set them.
  line.c_cflag = CS7 | PARENB | CSTOPB | HUPCL | CRTSCTS | CREAD;
  line.c_lflag = ECHO | ICANON | ISIG | IEXTEN | ECHOE;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 5;
  cfsetispeed(&line, B19200);
  cfsetospeed(&line, B19200);
  return line;
}

TEST(RawLine, ClearsEveryTranslationAndFlowControl) {
  termios line = cookedLine();
  makeRawLine(line);
  EXPECT_EQ(line.c_iflag & (ICRNL | IXON | IXOFF | INLCR | ISTRIP | BRKINT | INPCK), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN | ECHOE), 0u);
  EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(line.c_cflag & (HUPCL | PARENB | CSTOPB), 0u);
  // CSIZE is a mask over several bits, so the whole field is compared; testing CS8 alone could
  // miss leftover size bits.
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(line.c_cc[VMIN], 1);
  EXPECT_EQ(line.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
  EXPECT_EQ(lineHandshaking(line), 0);
}

TEST(RawLine, HandshakingLivesInTheRightFlagWords) {
  termios line = cookedLine();
  makeRawLine(line);
  termios before = line;
  ASSERT_TRUE(setLineHandshaking(line, 1));
  EXPECT_EQ(line.c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));
  EXPECT_EQ(line.c_iflag, before.c_iflag);
  EXPECT_EQ(lineHandshaking(line), 1);

  // Goes straight from 1 to 2, so the call has to drop CRTSCTS itself as well as set the two
  // c_iflag bits.
  ASSERT_TRUE(setLineHandshaking(line, 2));
  EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(lineHandshaking(line), 2);

  ASSERT_TRUE(setLineHandshaking(line, 0));
  // Mode 0 must undo both earlier modes exactly, leaving the two flag words as makeRawLine left
  // them.
  EXPECT_EQ(line.c_cflag, before.c_cflag);
  EXPECT_EQ(line.c_iflag, before.c_iflag);

  termios unchanged = line;
  EXPECT_FALSE(setLineHandshaking(line, 3));
  EXPECT_EQ(std::memcmp(&line, &unchanged, sizeof line), 0);
}

TEST(LineFormat, WindowsValuesMapBothWays) {
  struct Case {
    int32_t baud, dataBits, parity, stopBits;
    uint32_t code;
    // Expected on reading back. Stop value 1, one and a half bits in Windows, returns as 2 because
    // CSTOPB only chooses between one and two. The -1 entries in failing rows are never compared.
    int32_t parityBack, stopBack;
  };
  const Case cases[] = {
      {9600, 8, 0, 0, 0, 0, 0},     {115200, 7, 2, 2, 0, 2, 2},  {1200, 5, 1, 0, 0, 1, 0},
      {9600, 6, 0, 1, 0, 0, 2},     {9600, 8, 3, 0, 0, 3, 0},    {9600, 8, 4, 0, 0, 4, 0},
      {12345, 8, 0, 0, 87, -1, -1}, {9600, 9, 0, 0, 87, -1, -1}, {9600, 8, 5, 0, 87, -1, -1},
      {9600, 8, 0, 3, 87, -1, -1},
  };
  for (const Case& c : cases) {
    termios line = cookedLine();
    makeRawLine(line);
    termios before = line;
    EXPECT_EQ(setLineFormat(line, c.baud, c.dataBits, c.parity, c.stopBits), c.code) << c.baud;
    if (c.code != 0) {
      // A refused format must leave every byte alone, even when only the last argument is bad, as
      // with 9600, 8, 0, 3.
      EXPECT_EQ(std::memcmp(&line, &before, sizeof line), 0) << "changed on failure";
      continue;
    }
    EXPECT_EQ(lineBaudRate(line), c.baud);
    EXPECT_EQ(lineDataBits(line), c.dataBits);
    EXPECT_EQ(lineParity(line), c.parityBack);
    EXPECT_EQ(lineStopBits(line), c.stopBack);
  }
}

}  // namespace
