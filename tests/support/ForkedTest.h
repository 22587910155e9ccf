#pragma once
// Runs a test body in a forked child, for code with process-wide state that a
// test must see fresh (the log writer, for one). The child's gtest failures
// are printed there and turn into one failure here.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace ZolmarenScreen::Testing {

inline void RunInChild(const std::function<void()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (see above)";
}

}  // namespace ZolmarenScreen::Testing
