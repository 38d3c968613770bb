// Time helpers of the simulated reader: the monotonic clock and the 9600-baud
// line schedule (10 bits a byte: start bit, 8 data bits, stop bit).
#pragma once

#include <cstdint>
#include <ctime>

constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_MS = 1000 * 1000;
constexpr int64_t NS_PER_S = 1000 * 1000 * 1000;

// Now on CLOCK_MONOTONIC, in nanoseconds.
int64_t monotonicNs();

// Time that count bytes take on the line at 9600 baud, rounded down to whole
// nanoseconds: count / 960 s. Exact for any count (no intermediate overflow),
// so a schedule built as start + lineTimeNs(k) never drifts.
int64_t lineTimeNs(uint64_t count);

// A non-negative nanosecond time as a timespec with tv_nsec in 0..999999999.
timespec toTimespec(int64_t ns);

// Waits until the absolute CLOCK_MONOTONIC time ns (returns at once if it has
// passed): sleeps, then spins the last 150 us so that a late timer wake-up does
// not delay the line; resumes after signals.
void sleepUntilNs(int64_t ns);
