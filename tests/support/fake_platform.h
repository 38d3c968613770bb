// Scripted platform for unit tests: a clock that moves only when told (sleepMs,
// or a scripted port waiting out a time limit), captured console output and
// scripted key presses.
#pragma once

#include <cstdint>
#include <string>

namespace fake {
extern uint32_t now;         // what tickMs() returns
extern uint64_t sleptMs;     // total of all sleepMs() calls
extern std::string console;  // everything consolePrint() printed
extern std::string keys;     // key presses still to come; empty means end of input
// Reads after the end of input; past 100 readKey throws (a loop that never ends).
extern uint32_t keyReadsAfterEnd;
void reset();
}  // namespace fake
