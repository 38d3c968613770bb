// The process runner the process-level tests rely on.
#include "support/process.h"

#include <gtest/gtest.h>

namespace {

TEST(RunProcess, FeedsInputAndSeparatesOutputStreams) {
  ProcessOptions options;
  options.stdinData = "line one\nline two";
  options.env = {"FLASHTOOL_PROCESS_TEST=seen"};
  ProcessResult r = runProcess(
      {"sh", "-c", "cat; echo \" $FLASHTOOL_PROCESS_TEST\"; echo oops >&2; exit 3"}, options);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "line one\nline two seen\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, EmptyInputIsEndOfInput) {
  ProcessResult r = runProcess({"sh", "-c", "if read x; then echo got; else echo eof; fi"});
  EXPECT_EQ(r.out, "eof\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  ProcessOptions options;
  options.timeoutMs = 300;
  // The background sleep holds the output pipe open; it must die with the group.
  ProcessResult r = runProcess({"sh", "-c", "sleep 5 & echo started; sleep 5"}, options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(r.seconds, 2.0);
  EXPECT_NE(r.exitCode, 0);
}

TEST(RunProcess, MissingProgramGives127) {
  ProcessResult r = runProcess({"/nonexistent/program"});
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
