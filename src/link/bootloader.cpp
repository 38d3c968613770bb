/*
 * Brings the reader into bootloader mode and restarts it. enterBootloader sends the variant's
 * opening request, probes until the reader answers, asking the user after each silent window, and
 * finishes with the hold command. The overloads without a port work on linkPort().
 */
#include <cctype>

#include "options/run_options.h"
#include "link/link.h"
#include "platform/platform.h"
#include "serial/serial_port.h"

namespace {

constexpr uint32_t PROBE_PAUSE_MS = 50;
constexpr uint32_t PROBE_WINDOW_MS = 10000;
constexpr uint8_t PROBE_ANSWER = 0x0D;

bool probeAnswered(SerialPort& port) {
  uint8_t probe[4] = {readerAddress(), PROBE_FRAME, CMD_PROBE, 0};
  // Computed last, over the three bytes already in place.
  probe[3] = frameChecksum(probe, 3);
  // Whatever the reader sent to the bootloader request or an earlier probe is dropped.
  port.purge();
  uint8_t reply[REPLY_BUFFER_SIZE];
  LinkResult result = transact(port, probe, sizeof probe, reply, sizeof reply, LIMIT_DEFAULT_MS);
  // A valid exchange is not enough, the third byte must match too. The reply FE 0C 0D passes: its
  // kind has no further bytes, so the third is the checksum, FF xor FE xor 0C = 0D.
  return result == LINK_OK && reply[2] == PROBE_ANSWER;
}

// Probes at least once, and a probe under way when the time runs out is still completed. The
// unsigned difference survives a wrap of the tick counter: from 0xFFFFFF00 to 0x00000100 is 512
// ms.
bool probeWindow(SerialPort& port) {
  uint32_t start = tickMs();
  do {
    sleepMs(PROBE_PAUSE_MS);
    if (probeAnswered(port)) return true;
  } while (static_cast<uint32_t>(tickMs() - start) < PROBE_WINDOW_MS);
  return false;
}

bool userWantsAnotherWindow() {
  consolePrint("Cannot enter bootloader mode! You can try to enter bootloader\n");
  consolePrint("mode manually by switching the power off and on.\n\n");
  consolePrint("Press any key immediately after the power is switched on again\n");
  consolePrint("or press 'q' to quit now: ");
  int key = readKey();
  // toupper is defined only for unsigned char values and EOF, so other key codes skip it and count
  // as a wish to go on.
  if (key >= 0 && key <= 0xFF) key = std::toupper(key);
  consolePrint("\n\n");
  return key != 'Q';
}

}  // namespace

bool enterBootloader(SerialPort& port) {
  // This request carries no checksum and no reply is read here; the probes show whether it worked.
  if (programVariant->sendsBootRequest) {
    uint8_t request[3] = {readerAddress(), BOOT_REQUEST_FRAME, CMD_BOOT_REQUEST};
    uint32_t transferred = 0;
    if (port.write(request, sizeof request, &transferred, nullptr, LIMIT_BOOT_REQUEST_WRITE_MS) !=
        SERIAL_OK)
      return false;
  } else {
    // The result is ignored, since a reader that did not answer may still respond to the probes.
    restartReader(port);
  }

  // The first window runs before the user is asked anything, and each key other than q starts
  // another.
  while (!probeWindow(port)) {
    if (!userWantsAnotherWindow()) return false;
  }

  // A frame without parameters takes exactly five bytes.
  uint8_t hold[5];
  size_t length = buildBootFrame(hold, CMD_ENTER_BOOT, nullptr, 0);
  uint8_t reply[REPLY_BUFFER_SIZE];
  return transact(port, hold, length, reply, sizeof reply, LIMIT_DEFAULT_MS) == LINK_OK;
}

bool enterBootloader() {
  return enterBootloader(linkPort());
}

LinkResult restartReader(SerialPort& port) {
  uint8_t restart[5];
  size_t length = buildBootFrame(restart, CMD_RESTART, nullptr, 0);
  uint8_t reply[RESTART_REPLY_BUFFER_SIZE];
  return transact(port, restart, length, reply, sizeof reply, LIMIT_DEFAULT_MS);
}

LinkResult restartReader() {
  return restartReader(linkPort());
}
