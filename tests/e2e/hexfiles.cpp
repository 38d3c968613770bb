/*
 * Builds the inputs and expected results for the programming tests, such as Intel HEX text, flash
 * images, request frames and console lines, and runs a program against the simulated reader. A
 * test describes its data as pieces, turns them into a file, and compares the run with
 * flashingText and flashImage made from the same data. bootFrame and hexText give expected
 * requests the text form that stageRequests gives the recorded ones. runAgainstReader keeps the
 * order of a run: start the reader, link the port, run the program, stop the reader.
 */
#include "e2e/hexfiles.h"

#include <cstdio>
#include <random>

#include "support/process.h"

namespace {

constexpr uint8_t HOLD_COMMAND = 0x82;

// Throws when at lies past the end or no hex number starts there, so the caller checks the length
// first.
int hexValue(const std::string& text, size_t at, size_t width) {
  return static_cast<int>(std::stoul(text.substr(at, width), nullptr, 16));
}

bool runTool(const std::vector<std::string>& argv, std::string& error) {
  ProcessResult r = runProcess(argv);
  if (r.exitCode == 0) return true;
  error = argv[0] + " failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out;
  return false;
}

bool writeBinary(const std::string& path, const Bytes& data) {
  return writeFile(path, std::string(data.begin(), data.end()));
}

}  // namespace

std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data, uint8_t checksumDelta) {
  Bytes fields = joined({static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address & 0xFF), type},
                        data);
  uint8_t sum = 0;
  for (uint8_t b : fields) sum = static_cast<uint8_t>(sum + b);
  // The two's complement of the sum: 04 20 00 00 01 02 03 04 adds up to 2E, so the checksum is D2.
  fields.push_back(static_cast<uint8_t>(0x100 - sum + checksumDelta));
  std::string line = ":";
  char pair[3];
  for (uint8_t b : fields) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
  }
  return line;
}

std::string hexFile(const std::vector<Piece>& pieces) {
  std::string content;
  for (const Piece& piece : pieces)
    content += hexRecord(0x00, static_cast<uint16_t>(piece.address), piece.data) + "\r\n";
  return content + ":00000001FF\r\n";
}

Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  // The standard fixes the mt19937 sequence, so its raw output gives the same bytes with every
  // library; a distribution would not.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() & 0xFF);
  return bytes;
}

bool srecCatHex(const std::string& dir, const std::vector<Piece>& pieces,
                const std::vector<std::string>& options, const std::string& hexPath,
                std::string& error) {
  std::vector<std::string> argv{"srec_cat"};
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string binary = dir + "/piece" + std::to_string(i) + ".bin";
    if (!writeBinary(binary, pieces[i].data)) {
      error = "cannot write " + binary;
      return false;
    }
    argv.insert(argv.end(), {binary, "-binary", "-offset", std::to_string(pieces[i].address)});
  }
  argv.insert(argv.end(), {"-o", hexPath, "-intel", "-Output_Block_Size=16"});
  // These come last because options like -Address_Length belong to the output named just before.
  argv.insert(argv.end(), options.begin(), options.end());
  return runTool(argv, error);
}

bool objcopyHex(const std::string& dir, const Piece& piece, const std::vector<std::string>& options,
                const std::string& hexPath, std::string& error) {
  std::string binary = dir + "/objcopy-input.bin";
  if (!writeBinary(binary, piece.data)) {
    error = "cannot write " + binary;
    return false;
  }
  std::vector<std::string> argv{"objcopy", "-I", "binary", "-O", "ihex"};
  // The load address is set by these options, for example --change-addresses 0x2000.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {binary, hexPath});
  return runTool(argv, error);
}

Bytes flashImage(const std::vector<Piece>& pieces, uint8_t base) {
  Bytes image(SIM_FLASH_SIZE, base);
  // A later piece wins where two overlap, and at() throws when a piece runs past the end.
  for (const Piece& piece : pieces)
    for (size_t i = 0; i < piece.data.size(); ++i) image.at(piece.address + i) = piece.data[i];
  return image;
}

std::string firstDifference(const Bytes& actual, const Bytes& expected) {
  if (actual.size() != expected.size())
    return "size " + std::to_string(actual.size()) + " instead of " +
           std::to_string(expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == expected[i]) continue;
    char text[80];
    std::snprintf(text, sizeof text, "at %04zX: %02X instead of %02X", i, actual[i], expected[i]);
    return text;
  }
  return "";
}

std::string flashingText(const std::string& label, const std::string& content) {
  std::string text;
  size_t at = content.find(':');
  // A record needs nine characters, the colon and the count, address and type digits, before its
  // fields can be read.
  while (at != std::string::npos && at + 9 <= content.size()) {
    int count = hexValue(content, at + 1, 2);
    int type = hexValue(content, at + 7, 2);
    if (type == 0x01) return text + "\rFlashing " + label + "   : Ready!            \n";
    // The colon, eight header digits and two checksum digits make 11; four data bytes add 8, so a
    // record at 0 ends at 19.
    size_t end = at + 11 + (type == 0x02 ? 4 : 2 * static_cast<size_t>(count));
    if (type == 0x00) {
      double share = static_cast<double>(end) / static_cast<double>(content.size()) * 100.0;
      // Truncated, not rounded: 19 of 34 characters is 55.88 and prints 55. The step through float
      // matters, since 57 of 100 gives 56.99999999999999 as a double, which becomes 57 only in
      // float.
      int percent = static_cast<int>(static_cast<float>(share));
      text += "\rFlashing " + label + "   : " + std::to_string(percent) + "% done.        ";
    }
    at = content.find(':', end);
  }
  return text;
}

std::string erasedText(const std::string& label) {
  return eraseWaitText(label) + "\rErasing the " + label + ": Ready!            \n";
}

std::string eraseWaitText(const std::string& label) {
  return "Erasing the " + label + ": Please wait...";
}

ReaderSimConfig readerConfig(uint8_t address) {
  ReaderSimConfig config;
  config.address = address;
  config.appRepliesToRestart = true;
  return config;
}

Bytes joined(Bytes head, const Bytes& tail) {
  // Element by element: GCC 12 warns falsely about range inserts into short vectors.
  head.reserve(head.size() + tail.size() + 1);
  for (uint8_t b : tail) head.push_back(b);
  return head;
}

Bytes bootFrame(uint8_t address, uint8_t command, const Bytes& params) {
  // The length byte counts the command but not itself or the checksum, which is FF XORed with
  // every byte before it: 00 0B 02 86 01 gives 71.
  Bytes frame = joined({address, 0x0B, static_cast<uint8_t>(params.size() + 1), command}, params);
  uint8_t checksum = 0xFF;
  for (uint8_t b : frame) checksum ^= b;
  frame.push_back(checksum);
  return frame;
}

std::string hexText(const Bytes& bytes) {
  std::string text;
  char pair[4];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", b);
    text += pair;
  }
  return text;
}

std::vector<std::string> stageRequests(const ReaderSim& sim) {
  std::vector<std::string> after;
  bool held = false;
  for (const Bytes& request : sim.requests()) {
    // The first hold request itself is left out; after it every later request is kept, further
    // holds included.
    if (held)
      after.push_back(hexText(request));
    else
      held = request.size() == 5 && request[1] == 0x0B && request[3] == HOLD_COMMAND;
  }
  return after;
}

ReaderRun runAgainstReader(Build build, ReaderSim& sim, const std::string& program,
                           unsigned address, const std::vector<std::string>& args, int timeoutMs) {
  ReaderRun run;
  if (!sim.ok() || !sim.start()) {
    ADD_FAILURE() << "the simulated reader does not start: " << sim.error();
    return run;
  }
  PortLink port(build, sim.slavePath());
  char addressArgument[16];
  std::snprintf(addressArgument, sizeof addressArgument, "/a:%x", address);
  std::vector<std::string> all{port.argument(), addressArgument};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeoutMs = timeoutMs;
  run.process = runProgram(build, program, all, options);
  run.head = bannerText(program) + connectedLine(address, port);
  // Stopped before returning, so that callers look at the requests and flash of a reader that has
  // ended.
  sim.stop();
  return run;
}
