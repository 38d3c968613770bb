/*
 * Calls flashing slow above 1.25 times its floor, so past 5 s for a floor of 4 s, and never for a
 * floor under 2 s.
 */
#include "station/report/line_floor.h"

bool slowLine(double flashingSeconds, double floorSeconds) {
  return floorSeconds >= SLOW_LINE_MIN_FLOOR && flashingSeconds > SLOW_LINE_FACTOR * floorSeconds;
}
