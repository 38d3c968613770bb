// Ctrl+C and the signals that end a console program. Once installed they no longer
// end readerflash but set a flag, so that it can end its runs and report them.
// One file per OS: interrupt_posix.cpp, interrupt_win32.cpp.
#pragma once

// POSIX: SIGINT, SIGTERM and SIGHUP (and SIGPIPE and SIGXFSZ ignored); Windows: the console's
// Ctrl+C, Ctrl+Break and close events.
void installInterruptHandler();

// True once one of them has come.
bool interruptRequested();
