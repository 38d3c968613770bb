// Writes Intel HEX sample firmware for the flash tool: deterministic data over an address
// range, in records the tool accepts (types 00, 01 and 02, at most 16 data bytes each).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Choices that parseArguments fills in and that buildSample and writeText read. Both addresses are
// inclusive and at most 0xFFFF, and recordSize must stay within 1 to 16, because buildSample
// divides by it and collects each record in a 16-byte buffer. An empty outputPath selects standard
// output.
struct SampleOptions {
  unsigned long firstAddress = 0;
  unsigned long lastAddress = 0;
  unsigned long recordSize = 16;
  bool segmentRecord = false;
  unsigned long segmentValue = 0;
  bool crlf = true;
  bool endRecord = true;
  bool pattern = false;
  unsigned long seed = 0;
  std::string outputPath;
};

// The presets: a small operating system, a small application, and a full image that
// reaches 0xEFFE, the last byte the tool can write.
struct Preset {
  const char* name;
  unsigned long firstAddress;
  unsigned long lastAddress;
  unsigned long seed;
};

// The first entry is the default when --kind is absent, so the order matters. Each preset has its
// own seed, so their pseudo-random data differs. The odd end of "full" makes its last record
// short: 0xEFF0 to 0xEFFE is 15 bytes.
const Preset PRESETS[] = {
    {"os", 0x2000, 0x27FF, 1},
    {"app", 0x8000, 0x87FF, 2},
    {"full", 0x2000, 0xEFFE, 3},
};

void printUsage(FILE* to) {
  std::fprintf(to,
               "Usage: samplegen [options]\n"
               "Writes an Intel HEX sample firmware file with deterministic data.\n\n"
               "  --kind os|app|full  preset range: os 2000-27FF, app 8000-87FF,\n"
               "                      full 2000-EFFE (default os)\n"
               "  --from <hex>        first address, instead of the preset's\n"
               "  --to <hex>          last address, inclusive, instead of the preset's\n"
               "  --record-size <n>   data bytes per record, 1 to 16 (default 16)\n"
               "  --segment <hex>     begin with an extended segment address record (type 02)\n"
               "  --lf                LF line ends (default CR LF)\n"
               "  --no-eof            leave out the end-of-file record\n"
               "  --pattern           data byte = low byte of its address (default pseudo-random)\n"
               "  --seed <n>          seed of the pseudo-random data (default set by --kind)\n"
               "  -o <file>           output file (default standard output)\n"
               "  --help              this text\n");
}

// Accepts text that strtoul consumes to its end and that is at most limit; value stays unchanged
// on failure. A null text, as when an option comes last on the command line, counts as a failure.
// With base 16 a 0x prefix is accepted too.
bool parseNumber(const char* text, int base, unsigned long limit, unsigned long& value) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  // strtoul reports overflow through errno and doesn't clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long parsed = std::strtoul(text, &end, base);
  if (errno != 0 || *end != '\0' || parsed > limit) return false;
  value = parsed;
  return true;
}

const Preset* findPreset(const char* name) {
  for (const Preset& preset : PRESETS)
    if (name != nullptr && std::strcmp(name, preset.name) == 0) return &preset;
  return nullptr;
}

// Returns false with a message on standard error when the arguments are unusable.
// --from, --to and --seed override the preset of --kind, whatever their order.
bool parseArguments(int argc, char** argv, SampleOptions& options, bool& helpRequested) {
  helpRequested = false;
  // Explicit values are kept apart from the preset until the loop ends; this is what lets "--from
  // 3000 --kind app" still start at 0x3000.
  const Preset* preset = &PRESETS[0];
  bool fromGiven = false, toGiven = false, seedGiven = false;
  unsigned long firstAddress = 0, lastAddress = 0, seed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    // Options take a value unless the final branch below clears this. A new option without a value
    // belongs in that branch, or the argument after it would be skipped.
    bool takesValue = true;
    if (arg == "--kind") {
      preset = findPreset(value);
      ok = preset != nullptr;
    } else if (arg == "--from") {
      ok = fromGiven = parseNumber(value, 16, 0xFFFF, firstAddress);
    } else if (arg == "--to") {
      ok = toGiven = parseNumber(value, 16, 0xFFFF, lastAddress);
    } else if (arg == "--record-size") {
      // The limit of 16 matches the data buffer in buildSample, and the lower bound keeps zero out
      // of its division.
      ok = parseNumber(value, 10, 16, options.recordSize) && options.recordSize >= 1;
    } else if (arg == "--segment") {
      ok = parseNumber(value, 16, 0xFFFF, options.segmentValue);
      options.segmentRecord = true;
    } else if (arg == "--seed") {
      ok = seedGiven = parseNumber(value, 10, 0xFFFFFFFFul, seed);
    } else if (arg == "-o") {
      ok = value != nullptr && *value != '\0';
      if (ok) options.outputPath = value;
    } else {
      takesValue = false;
      if (arg == "--lf") {
        options.crlf = false;
      } else if (arg == "--no-eof") {
        options.endRecord = false;
      } else if (arg == "--pattern") {
        options.pattern = true;
      } else if (arg == "--help" || arg == "-h") {
        // Parsing goes on after a help request, so a bad argument later on the line still ends in
        // an error and exit code 2.
        helpRequested = true;
      } else {
        std::fprintf(stderr, "samplegen: unknown argument '%s'\n", arg.c_str());
        return false;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "samplegen: %s needs a valid value\n", arg.c_str());
      return false;
    }
    // Skips the value just used. A missing value has already failed above, so this can't step past
    // argc.
    if (takesValue) ++i;
  }
  options.firstAddress = fromGiven ? firstAddress : preset->firstAddress;
  options.lastAddress = toGiven ? lastAddress : preset->lastAddress;
  options.seed = seedGiven ? seed : preset->seed;
  // Checked after merging, since one given end can conflict with the other from the preset:
  // "--from 9000" alone fails against the os end of 0x27FF.
  if (options.firstAddress > options.lastAddress) {
    std::fprintf(stderr, "samplegen: --from %lX lies above --to %lX\n", options.firstAddress,
                 options.lastAddress);
    return false;
  }
  return true;
}

// xorshift32: the same seed always gives the same bytes, on every platform.
uint8_t nextRandomByte(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return static_cast<uint8_t>(state >> 24);
}

// One record: count, address, type, data and the checksum that makes the byte sum 0.
std::string formatRecord(unsigned type, unsigned address, const uint8_t* data, unsigned count,
                         const char* lineEnd) {
  char field[16];
  std::string line = ":";
  // The address enters the sum as two separate bytes, as it does in the record, and must fit in 16
  // bits to fill exactly four digits.
  unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
  std::snprintf(field, sizeof field, "%02X%04X%02X", count, address, type);
  line += field;
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(field, sizeof field, "%02X", data[i]);
    line += field;
    sum += data[i];
  }
  // The outer mask turns 0x100 into 00 when the sum's low byte is already 0. The end record sums
  // to 1, which gives FF and the line :00000001FF.
  std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  line += field;
  line += lineEnd;
  return line;
}

// Data records break at multiples of the record size, so a range that starts on such a
// boundary gives full records and only the last one may be shorter.
std::string buildSample(const SampleOptions& options) {
  const char* lineEnd = options.crlf ? "\r\n" : "\n";
  std::string text;
  if (options.segmentRecord) {
    uint8_t segment[2] = {static_cast<uint8_t>(options.segmentValue >> 8),
                          static_cast<uint8_t>(options.segmentValue & 0xFF)};
    // The segment value goes high byte first; 0x1000 gives :020000021000EC. The data records that
    // follow keep their addresses unchanged.
    text += formatRecord(0x02, 0, segment, 2, lineEnd);
  }
  uint32_t state = static_cast<uint32_t>(options.seed) * 2654435761u + 0x9E3779B9u;
  // Zero is a fixed point of xorshift: every later byte would be 0 too.
  if (state == 0) state = 1;
  unsigned long address = options.firstAddress;
  while (address <= options.lastAddress) {
    // The next multiple of the record size above address. With size 16 and the range 0x2005 to
    // 0x2013, the first record ends at 0x200F with 11 bytes, and the second holds the 4 bytes from
    // 0x2010.
    unsigned long boundary = (address / options.recordSize + 1) * options.recordSize;
    unsigned long end = boundary - 1 < options.lastAddress ? boundary - 1 : options.lastAddress;
    unsigned count = static_cast<unsigned>(end - address + 1);
    uint8_t data[16];
    for (unsigned i = 0; i < count; ++i)
      data[i] =
          options.pattern ? static_cast<uint8_t>((address + i) & 0xFF) : nextRandomByte(state);
    text += formatRecord(0x00, static_cast<unsigned>(address), data, count, lineEnd);
    // Addresses stop at 0xFFFF and unsigned long has at least 32 bits, so this reaches 0x10000
    // without wrapping and the loop ends.
    address = end + 1;
  }
  if (options.endRecord) text += formatRecord(0x01, 0, nullptr, 0, lineEnd);
  return text;
}

bool writeText(const std::string& text, const std::string& path) {
  if (path.empty()) return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Binary mode keeps the chosen line ends as they are; text mode on Windows would turn each LF
  // into CR LF.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "samplegen: cannot create '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which may overwrite errno and hide the reason for a failed write.
  int saved = errno;
  // Buffered data may reach the disk only on closing, so a full disk can show up here first. The
  // file is closed even when the write failed, and the first error is the one reported.
  if (std::fclose(file) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written)
    std::fprintf(stderr, "samplegen: cannot write '%s': %s\n", path.c_str(), std::strerror(saved));
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  SampleOptions options;
  bool helpRequested = false;
  if (!parseArguments(argc, argv, options, helpRequested)) {
    printUsage(stderr);
    return 2;
  }
  if (helpRequested) {
    printUsage(stdout);
    return 0;
  }
  // Exit codes: 0 for success or help, 1 when the output can't be written, 2 for unusable
  // arguments.
  return writeText(buildSample(options), options.outputPath) ? 0 : 1;
}
