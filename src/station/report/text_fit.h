// Fitting readerflash's table texts into columns, shared by the summary and the
// board. Pure text building.
#pragma once

#include <cstddef>
#include <string>

// Between two columns of a table.
constexpr size_t COLUMN_GAP = 2;
// The narrowest port column of the board and the summary.
constexpr size_t BOARD_PORT_MIN = 8;
// The width of clockText's result.
constexpr size_t CLOCK_WIDTH = 6;

// text padded with spaces to width; a longer one unchanged.
std::string padded(const std::string& text, size_t width);

// text within width characters: a longer one loses its end, marked "..."; below 4
// characters it is just cut.
std::string shortenedEnd(const std::string& text, size_t width);

// "  0:07", "  1:59", " 12:00": whole seconds, minutes as many as it takes.
std::string clockText(double seconds);

// The characters a line may hold on a terminal of `columns` without wrapping
// (columns - 1; 0 when the terminal is narrower).
size_t usableColumns(int columns);
