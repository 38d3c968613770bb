// The COM numbers the Windows tests link their readers to: a number still held by
// a running test is never given to another, and a test that ends, even killed,
// gives its numbers back. No Wine needed: the numbers are files and locks.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/process.h"
#include "support/wine.h"

namespace {

// Makes the next allocation try number n first (the tests of this program run
// one at a time, so no other test moves the counter meanwhile).
void nextTried(int n) {
  FILE* out = std::fopen((testWorkDir() + "/com-numbers.next").c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fprintf(out, "%d\n", n - 100);
  std::fclose(out);
}

TEST(ComNumbers, AHeldNumberIsPassedOverUntilItsHolderEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(fds[0]);
    int n = wine::allocateComNumber();
    ssize_t written = write(fds[1], &n, sizeof n);
    (void)written;
    pause();  // holds the number until killed
    _exit(0);
  }
  close(fds[1]);
  int held = -1;
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the other process gave no number";
  ASSERT_EQ(read(fds[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
  close(fds[0]);
  ASSERT_GE(held, 100);

  // Held by the other process, then by this one.
  nextTried(held);
  int mine = wine::allocateComNumber();
  EXPECT_NE(mine, held);
  EXPECT_GE(mine, 100);
  nextTried(mine);
  int again = wine::allocateComNumber();
  EXPECT_NE(again, mine);
  EXPECT_NE(again, held);

  // Given back: by unlinkComPort, and by the end of the process that held it.
  wine::unlinkComPort(mine);
  nextTried(mine);
  EXPECT_EQ(wine::allocateComNumber(), mine);
  kill(holder, SIGKILL);
  ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
  nextTried(held);
  EXPECT_EQ(wine::allocateComNumber(), held);
}

}  // namespace
