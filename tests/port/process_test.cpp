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
  EXPECT_EQ(r.sampledPeakKiB, 0);  // not asked for
}

TEST(RunProcess, ReportsCpuTimeAndPeakMemory) {
  ProcessOptions options;
  options.memorySampleMs = 5;
  // The shell builds a 32 MiB string (CPU in tr, memory in the shell) and holds it
  // while it sleeps, so that a sample sees it.
  ProcessResult r = runProcess(
      {"sh", "-c", "x=$(head -c 33554432 /dev/zero | tr '\\0' a); sleep 0.2; echo ${#x}"},
      options);
  EXPECT_EQ(r.out, "33554432\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GT(r.userSeconds + r.systemSeconds, 0.0);
  EXPECT_GE(r.maxRssKiB, 32 * 1024);
  EXPECT_GE(r.sampledPeakKiB, 32 * 1024);
  EXPECT_GE(r.seconds, 0.2);
  EXPECT_LT(r.seconds, 10.0);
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
