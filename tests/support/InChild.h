// Runs a case in a child process under a deadline: a case that would wait
// for ever (a FIFO opened for reading, or written without a reader that
// reads) then fails instead of stalling the suite.
#ifndef QUENMIX_TESTS_IN_CHILD_H
#define QUENMIX_TESTS_IN_CHILD_H

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// Runs `body` in a forked child that an alarm ends after `seconds`, and
// returns the text that it returned. A child that did not return (it hung
// until the alarm, threw or crashed) is a test failure and gives nothing.
// The body reports through its text, since assertions in the child would
// not reach this process.
inline std::optional<std::string> in_child(std::function<std::string()> const& body,
                                           unsigned seconds = 30) {
  std::cout.flush();
  std::fflush(nullptr);  // or the child would write this process's buffers again
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  pid_t const pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    alarm(seconds);
    std::string text;
    int code = 0;
    try {
      text = body();
    } catch (std::exception const& e) {
      text = std::string("threw: ") + e.what();
      code = 1;
    }
    for (size_t done = 0; done < text.size();) {
      ssize_t const n = write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(code);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t const n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    ADD_FAILURE() << "the case was still waiting after " << seconds << " seconds";
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the case ended with status " << status << ": " << text;
    return std::nullopt;
  }
  return text;
}

}  // namespace testing_support

#endif
