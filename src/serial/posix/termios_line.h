// The serial line's termios settings in the terms of the Windows port: built and
// read back here, applied by the POSIX SerialPort.
#pragma once

#include <termios.h>

#include <cstdint>

// Raw line: no echo, no canonical input, no signals, no translation of input or
// output bytes, receiver on, modem-control lines ignored (CLOCAL), no hang-up on
// close, 8 data bits, no parity, one stop bit, no flow control. VMIN 1 / VTIME 0,
// so that an empty non-blocking read reports EAGAIN and a read of 0 bytes means
// the line hung up. The speed is kept.
void makeRawLine(termios& line);

// Sets speed, data bits (5..8), parity (0 none, 1 odd, 2 even, 3 mark, 4 space)
// and stop bits (0 one, 1 and 2 two). 0, or 87 (ERROR_INVALID_PARAMETER) for a
// value the line cannot take, in which case line is unchanged.
uint32_t setLineFormat(termios& line, int32_t baudRate, int32_t dataBits, int32_t parity,
                       int32_t stopBits);

// Read-back of the fields setLineFormat sets; -1 for a speed without a number.
int32_t lineBaudRate(const termios& line);
int32_t lineDataBits(const termios& line);
int32_t lineParity(const termios& line);    // 0 when parity is off
int32_t lineStopBits(const termios& line);  // 0 or 2

// 0 none, 1 hardware (CRTSCTS), 2 XON/XOFF (IXON and IXOFF). False for any other
// mode, with line unchanged.
bool setLineHandshaking(termios& line, int32_t mode);
// 1 when CRTSCTS is on, else 2 when IXON and IXOFF are both on, else 0.
int32_t lineHandshaking(const termios& line);
