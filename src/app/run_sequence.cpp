/*
 * Drives a whole run from the arguments to the exit code. programMain fills the global runOptions,
 * then runSequence opens the port, runs the stages and closes the port again. Verify comes before
 * write because it supplies the values that write puts back.
 */
#include "app/run_sequence.h"

#include "app/command_line.h"
#include "app/port_naming.h"
#include "flash/flash.h"
#include "link/link.h"
#include "platform/platform.h"
#include "serial/serial_port.h"
#include "sysarea/system_area.h"

bool connectPort() {
  std::string device = portDevicePath(runOptions);
  if (serialPort.open(device.c_str(), 32, 32) != SERIAL_OK) return false;
  // The line settings are best effort: a port that opened is used as it is.
  serialPort.setup(9600, 8, 0, 0);
  serialPort.setReadTimeouts(1);
  serialPort.setHandshaking(0);
  return true;
}

namespace {

int stagesAfterConnect() {
  // The later stages run only after the reader has acknowledged the hold command.
  if (!enterBootloader()) return EXIT_NO_BOOTLOADER;

  if (runOptions.verifyRequested) {
    VerifyResult verified = verifySystemArea();
    printVerifyResult(verified);
    if (verified.outcome != VerifyResult::Ok) return EXIT_SYSAREA_VERIFY_FAILED;
    // When both are requested, the write puts back the serial number and address just read,
    // replacing whatever these two options held.
    runOptions.serialToWrite = verified.record.serialNumber();
    runOptions.addressToWrite = verified.record.readerAddress();
  }

  if (runOptions.writeRequested) {
    bool written = writeSystemArea(runOptions.serialToWrite,
                                   static_cast<uint8_t>(runOptions.addressToWrite & 0xFF));
    printWriteResult(written);
    if (!written) return EXIT_SYSAREA_WRITE_FAILED;
  }

  // An empty path means that kind of file was not asked for, and the && then skips the programming
  // call.
  if (!runOptions.osFilePath.empty() &&
      !programFirmwareFile(FirmwareKind::OperatingSystem, runOptions.osFilePath))
    return EXIT_OS_FILE_FAILED;
  if (!runOptions.applicationFilePath.empty() &&
      !programFirmwareFile(FirmwareKind::Application, runOptions.applicationFilePath))
    return EXIT_APPLICATION_FILE_FAILED;
  if (!runOptions.fullImagePath.empty() &&
      !programFirmwareFile(FirmwareKind::FullImage, runOptions.fullImagePath))
    return EXIT_FULL_IMAGE_FAILED;

  // Reached only when each requested stage succeeded. The restart's result is ignored, so the run
  // still ends with EXIT_DONE.
  if (runOptions.restartAtEnd) restartReader();
  return EXIT_DONE;
}

}  // namespace

int runSequence() {
  printBanner();
  if (!connectPort()) {
    printCannotConnect(runOptions);
    return EXIT_USAGE_OR_NO_PORT;
  }
  printConnected(runOptions);
  // The stages return here on failure too, so the port is closed either way.
  int exitCode = stagesAfterConnect();
  serialPort.close();
  return exitCode;
}

int programMain(int argc, const char* const* argv) {
  consoleInit();
  // With argc 0, argv[0] is no usable string, so an empty path and a count of 0 are passed on
  // instead.
  selectProgramVariant(argc > 0 ? argv[0] : "");
  bool helpRequested = parseCommandLine(argc > 0 ? argc - 1 : 0, argv + (argc > 0 ? 1 : 0),
                                        runOptions, PORT_PATH_ACCEPTED);
  if (helpRequested) {
    printUsage();
    return EXIT_DONE;
  }
  if (!runOptions.actionRequested) {
    printUsage();
    return EXIT_USAGE_OR_NO_PORT;
  }
  return runSequence();
}
