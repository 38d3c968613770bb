/*
 * Hands the process arguments to programMain and returns its result as the exit code.
 */
#include "app/run_sequence.h"

int main(int argc, char** argv) {
  return programMain(argc, argv);
}
