#include "line_time.h"

#include <cerrno>

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

int64_t lineTimeNs(uint64_t count) {
  // 1 byte = 10 bits / 9600 baud = 1/960 s = 3125000/3 ns.
  const uint64_t whole = count / 3;
  const uint64_t rest = count % 3;
  return static_cast<int64_t>(whole * 3125000u + rest * 3125000u / 3);
}

timespec toTimespec(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / NS_PER_S);
  ts.tv_nsec = static_cast<long>(ns % NS_PER_S);
  return ts;
}

namespace {
// Timer wake-ups come tens of microseconds late (more in a virtual machine); the
// line's schedule must not. Sleep until this much before the time, then spin.
constexpr int64_t SPIN_NS = 150 * NS_PER_US;
}  // namespace

void sleepUntilNs(int64_t ns) {
  if (ns - monotonicNs() > SPIN_NS) {
    const timespec until = toTimespec(ns - SPIN_NS);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  while (monotonicNs() < ns) {
  }
}
