/*
 * Passes the arguments to stationMain unconverted, unlike wmain; its result becomes the exit
 * status.
 */
#include "station/station.h"

int main(int argc, char** argv) {
  return stationMain(argc, argv);
}
