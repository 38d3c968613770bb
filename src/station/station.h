// readerflash: runs the flash tool on several ports at once, shows each run's stage
// on a live board (or a line per finished run), and ends with a summary, the
// transcripts and the job log. It knows the tool only by its command line, its exit
// codes and what it prints.
#pragma once

// The whole program: the arguments as main() got them; the exit code (0 every run
// ended with 0, 1 a run failed, 2 refused before anything ran, 130 interrupted).
int stationMain(int argc, char** argv);
