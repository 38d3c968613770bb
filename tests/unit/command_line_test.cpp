/*
 * Exercises the parsing of command line switches into a RunOptions, the choice of program variant
 * from the program's file name, and the printed banner. Each parse goes through parse(), which
 * starts from a fresh Parsed, so no result carries over from an earlier call; tables of cases then
 * compare the fields. Some functions under test read the globals runOptions and programVariant
 * instead of taking arguments, so the tests that set them also assign a default again before they
 * end.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace {

struct Parsed {
  RunOptions options;
  bool help;
};

// The list holds switches only, without a program name in front, so parsing starts at index 0.
// portPathAccepted is a parameter so that both platform behaviours can be tested in one build.
Parsed parse(std::vector<const char*> args, bool portPathAccepted = true) {
  Parsed parsed{};
  parsed.help = parseCommandLine(static_cast<int>(args.size()), args.data(), parsed.options,
                                 portPathAccepted);
  return parsed;
}

TEST(CommandLine, DefaultsWithoutArguments) {
  Parsed p = parse({});
  EXPECT_FALSE(p.help);
  EXPECT_EQ(p.options.comPort, 1);
  EXPECT_EQ(p.options.currentAddress, 0);
  EXPECT_TRUE(p.options.restartAtEnd);
  EXPECT_FALSE(p.options.actionRequested);
}

// Rows are filled by position, so the field order here must match the column headings of the table
// below.
struct NumberCase {
  std::vector<const char*> args;
  int32_t comPort, currentAddress, serialToWrite, addressToWrite;
  bool action, write, verify;
};

TEST(CommandLine, NumbersAndFlags) {
  // Port and serial are decimal, the address is hexadecimal with or without 0x. Digits are read up
  // to the first other character: "/p:3x" gives 3. Without digits the port stays 1 while address
  // and serial become 0. "/s:" alone asks for nothing, but "/s:x" still requests a write with
  // serial 0. "/r" sets both write and verify.
  const NumberCase cases[] = {
      // clang-format off
      // args                    port  address  serial  new addr  action  write  verify
      {{"/p:3x"},                3,    0,       0,      0,        false,  false, false},
      {{"/P:3"},                 3,    0,       0,      0,        false,  false, false},
      {{"/p:COM3"},              1,    0,       0,      0,        false,  false, false},
      {{"/p:"},                  1,    0,       0,      0,        false,  false, false},
      {{"/p:-4"},                -4,   0,       0,      0,        false,  false, false},
      {{"/p: 12"},               12,   0,       0,      0,        false,  false, false},
      {{"/a:131"},               1,    0x131,   0,      0,        false,  false, false},
      {{"/a:0x31"},              1,    0x31,    0,      0,        false,  false, false},
      {{"/A:ff"},                1,    0xFF,    0,      0,        false,  false, false},
      {{"/a:zz"},                1,    0,       0,      0,        false,  false, false},
      {{"/s:500"},               1,    0,       500,    0,        true,   true,  false},
      {{"/s:500:49"},            1,    0,       500,    49,       true,   true,  false},
      {{"/s:-1:300"},            1,    0,       -1,     300,      true,   true,  false},
      {{"/s:x"},                 1,    0,       0,      0,        true,   true,  false},
      {{"/s:7:x"},               1,    0,       7,      0,        true,   true,  false},
      {{"/s:"},                  1,    0,       0,      0,        false,  false, false},
      {{"/v"},                   1,    0,       0,      0,        true,   false, true},
      {{"/V"},                   1,    0,       0,      0,        true,   false, true},
      {{"/r"},                   1,    0,       0,      0,        true,   true,  true},
      {{"-v", "v", "/x", "/vv"}, 1,    0,       0,      0,        false,  false, false},
      {{"/p:2", "/a:31", "/b"},  2,    0x31,    0,      0,        false,  false, false},
      {{"/p:2", "/p:5"},         5,    0,       0,      0,        false,  false, false},
      // clang-format on
  };
  for (const NumberCase& c : cases) {
    Parsed p = parse(c.args);
    // Only the first argument labels a failure, so the two rows starting with "/p:2" report the
    // same label.
    std::string label = c.args.empty() ? "" : c.args[0];
    EXPECT_FALSE(p.help) << label;
    EXPECT_EQ(p.options.comPort, c.comPort) << label;
    EXPECT_EQ(p.options.currentAddress, c.currentAddress) << label;
    EXPECT_EQ(p.options.serialToWrite, c.serialToWrite) << label;
    EXPECT_EQ(p.options.addressToWrite, c.addressToWrite) << label;
    EXPECT_EQ(p.options.actionRequested, c.action) << label;
    EXPECT_EQ(p.options.writeRequested, c.write) << label;
    EXPECT_EQ(p.options.verifyRequested, c.verify) << label;
  }
}

TEST(CommandLine, LowByteOfAddressIsTheReaderAddress) {
  // readerAddress() takes no argument and works from the global runOptions, so the parsed options
  // are stored there first. "/a:131" is 0x131, and its low byte is 0x31.
  runOptions = parse({"/a:131"}).options;
  EXPECT_EQ(readerAddress(), 0x31);
  // The global outlives this test, so the address must not leak into tests that run later in the
  // same process.
  runOptions = RunOptions{};
}

struct PathCase {
  const char* arg;
  std::string os, application, full;
  bool action;
};

TEST(CommandLine, PathSwitches) {
  // A path switch needs its colon: "/kob" and "/kobfile" request nothing, whereas "/os:" requests
  // work even with an empty path. The switch name ignores case but the path keeps its own. Quotes
  // around the path are dropped, also when just one is present. /kob and /zel fill the same field.
  const PathCase cases[] = {
      {"/os:a.hex", "a.hex", "", "", true},
      {"/OS:A.HEX", "A.HEX", "", "", true},
      {"/os:", "", "", "", true},
      {"/os:\"C:\\My Files\\os v1.hex\"", "C:\\My Files\\os v1.hex", "", "", true},
      {"/os:\"", "", "", "", true},
      {"/os:\"\"", "", "", "", true},
      {"/os:x\"", "x", "", "", true},
      {"/kob:k.hex", "", "k.hex", "", true},
      {"/zel:z.hex", "", "z.hex", "", true},
      {"/ZEL:z.hex", "", "z.hex", "", true},
      {"/frm:f.hex", "", "", "f.hex", true},
      {"/kob", "", "", "", false},
      {"/kobfile", "", "", "", false},
      {"/frmx.hex", "", "", "", false},
      {"/os", "", "", "", false},
  };
  for (const PathCase& c : cases) {
    Parsed p = parse({c.arg});
    EXPECT_EQ(p.options.osFilePath, c.os) << c.arg;
    EXPECT_EQ(p.options.applicationFilePath, c.application) << c.arg;
    EXPECT_EQ(p.options.fullImagePath, c.full) << c.arg;
    EXPECT_EQ(p.options.actionRequested, c.action) << c.arg;
  }
}

TEST(CommandLine, LaterValuesWinButFlagsStay) {
  // /zel and /kob share applicationFilePath, so the later "k" replaces "z". The path switches
  // after /b do not turn the restart back on.
  Parsed p = parse({"/b", "/os:first.hex", "/os:second.hex", "/zel:z", "/kob:k"});
  EXPECT_EQ(p.options.osFilePath, "second.hex");
  EXPECT_EQ(p.options.applicationFilePath, "k");
  EXPECT_FALSE(p.options.restartAtEnd);
  // An empty path later empties the field but still asks for work.
  p = parse({"/os:a.hex", "/os:"});
  EXPECT_EQ(p.options.osFilePath, "");
  EXPECT_TRUE(p.options.actionRequested);
}

TEST(CommandLine, LongPathsAreKeptWhole) {
  std::string arg = "/os:" + std::string(10000, 'p');
  // The parser gets a bare pointer into arg, so the string has to be a named variable that lives
  // through the call.
  Parsed p = parse({arg.c_str()});
  EXPECT_EQ(p.options.osFilePath.size(), 10000u);
}

TEST(CommandLine, HelpStopsParsing) {
  // "/os:x.hex" comes after "/?" and must leave no trace in the options. The help switch has to
  // match as a whole, which is why "/?x" and "?" do not count.
  Parsed p = parse({"/v", "/?", "/os:x.hex"});
  EXPECT_TRUE(p.help);
  EXPECT_TRUE(p.options.osFilePath.empty());
  EXPECT_FALSE(parse({"/?x"}).help);
  EXPECT_FALSE(parse({"?"}).help);
}

TEST(CommandLine, PortPathOnlyWhereThePlatformAcceptsIt) {
  Parsed p = parse({"/p:/dev/ttyUSB0"}, true);
  EXPECT_EQ(p.options.portPath, "/dev/ttyUSB0");
  EXPECT_EQ(p.options.comPort, 1);
  // A later port number clears the path, so path and number are not both in force.
  p = parse({"/p:/dev/ttyUSB0", "/p:4"}, true);
  EXPECT_EQ(p.options.portPath, "");
  EXPECT_EQ(p.options.comPort, 4);
  // With paths refused, the text is treated like a number without digits, and the port stays 1.
  p = parse({"/p:/dev/ttyUSB0"}, false);
  EXPECT_EQ(p.options.portPath, "");
  EXPECT_EQ(p.options.comPort, 1);
}

TEST(ProgramVariantSelection, FromTheFileName) {
  struct Case {
    const char* path;
    char separator;
    // Compared by address: the result has to point at one of the two global variants, not at an
    // equal copy.
    const ProgramVariant* expected;
  };
  // Only the part after the last separator counts, and it selects TARNWICK_VARIANT when it begins
  // with "tarnwick" in either case; other names give DOSTREL_VARIANT. With '\\' as separator,
  // "C:/Tools/tarnwick.exe" has nothing to split, so the name begins with "C:" and does not match.
  // A directory called tarnwick does not count either.
  const Case cases[] = {
      {"tarnwick", '/', &TARNWICK_VARIANT},
      {"/usr/bin/tarnwick", '/', &TARNWICK_VARIANT},
      {"C:\\Tools\\TARNWICK.EXE", '\\', &TARNWICK_VARIANT},
      {"C:\\Tools\\TarnWick2-beta.exe", '\\', &TARNWICK_VARIANT},
      {"C:\\Tools\\tarnwic.exe", '\\', &DOSTREL_VARIANT},
      {"tarnwic", '/', &DOSTREL_VARIANT},
      {"C:/Tools/tarnwick.exe", '\\', &DOSTREL_VARIANT},
      {"C:\\tarnwick\\dostrel.exe", '\\', &DOSTREL_VARIANT},
      {"dostrel", '/', &DOSTREL_VARIANT},
      {"", '/', &DOSTREL_VARIANT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(variantForProgramPath(c.path, c.separator), c.expected) << c.path;
}

TEST(Banner, UnderlineMatchesTheProgramName) {
  for (const ProgramVariant* variant : {&TARNWICK_VARIANT, &DOSTREL_VARIANT}) {
    // The comparison at position 0 below needs an empty console on each pass.
    fake::reset();
    programVariant = variant;
    printBanner();
    std::string first = "\n" + std::string(variant->programName) + " 1.3, ";
    ASSERT_EQ(fake::console.compare(0, first.size(), first), 0) << fake::console;
    size_t underline = fake::console.find('=');
    // Length of the run of '=' signs: the position of the first other character minus the start of
    // the run.
    size_t equals = fake::console.find_first_not_of('=', underline) - underline;
    EXPECT_EQ(equals, variant == &TARNWICK_VARIANT ? 45u : 44u);
    // substr runs to the end of the console, so this also proves that nothing follows the blank
    // line.
    EXPECT_EQ(fake::console.substr(underline + equals), "\n\n");
  }
  programVariant = &DOSTREL_VARIANT;
}

}  // namespace
