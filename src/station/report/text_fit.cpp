/*
 * Pads, shortens and formats texts to column widths, counted in bytes.
 */
#include "station/report/text_fit.h"

#include <cstdio>

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string shortenedEnd(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  return width < 4 ? text.substr(0, width) : text.substr(0, width - 3) + "...";
}

std::string clockText(double seconds) {
  // Fractions are dropped and negative times count as 0: 119.9 gives "  1:59". From 1000 minutes
  // on the text outgrows CLOCK_WIDTH.
  long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
  char time[32];
  std::snprintf(time, sizeof time, "%3ld:%02ld", whole / 60, whole % 60);
  return time;
}

size_t usableColumns(int columns) {
  return columns > 1 ? static_cast<size_t>(columns - 1) : 0;
}
