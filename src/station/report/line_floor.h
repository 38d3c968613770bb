// What the line allows: at 9600 baud each write-flash exchange takes a fixed time,
// so a run's flashing has a floor, and a run far above it points at a slow line.
#pragma once

// At 9600 baud a write-flash exchange (a request of up to 24 bytes and its
// 6-byte reply, ten bits a byte, stop and wait) takes 31.25 ms on the line.
constexpr double LINE_SECONDS_PER_RECORD = 0.03125;
// Flashing slower than the floor by more than this factor gets the slow-line hint,
// when the records timed take at least SLOW_LINE_MIN_FLOOR on the line (a shorter
// span is within the board's sampling of the tool's output).
constexpr double SLOW_LINE_FACTOR = 1.25;
constexpr double SLOW_LINE_MIN_FLOOR = 2.0;

// Whether a run's flashing was slow for the line (see SLOW_LINE_FACTOR).
bool slowLine(double flashingSeconds, double floorSeconds);
