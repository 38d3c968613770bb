// One run: connect, then the stages in their fixed order; the first failing
// stage decides the exit code.
#pragma once

enum ExitCode {
  EXIT_DONE = 0,
  EXIT_USAGE_OR_NO_PORT = 1,
  EXIT_NO_BOOTLOADER = 2,
  EXIT_SYSAREA_WRITE_FAILED = 3,
  EXIT_SYSAREA_VERIFY_FAILED = 4,
  EXIT_OS_FILE_FAILED = 5,
  EXIT_APPLICATION_FILE_FAILED = 6,
  EXIT_FULL_IMAGE_FAILED = 7,
};

// Opens and sets up the port at 9600 8N1 without handshaking; true when open.
bool connectPort();

// The run after the command line asked for work; returns the exit code.
int runSequence();

// The whole program: variant, command line, usage text or run.
int programMain(int argc, const char* const* argv);
