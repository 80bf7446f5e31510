// Runs quenmix-host (QUENMIX_HOST, a compile definition) in a directory of
// the test's own, by fork and exec, optionally under a launcher such as
// valgrind, and collects its exit status and output.
#ifndef QUENMIX_TESTS_HOST_RUN_H
#define QUENMIX_TESTS_HOST_RUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Files.h"

namespace testing_support {

struct HostRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Runs the host in `dir` with the given arguments; `tmpdir` null unsets
// TMPDIR. A non-empty `launcher` is run instead, with the host's path and
// the arguments after its own.
inline HostRun run_host(std::string const& dir, std::vector<std::string> const& args, char const* tmpdir,
                        std::vector<std::string> const& launcher = {}) {
  std::string const out = dir + "/.stdout", err = dir + "/.stderr";
  std::vector<std::string> command = launcher;
  command.push_back(QUENMIX_HOST);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t const pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (tmpdir)
      setenv("TMPDIR", tmpdir, 1);
    else
      unsetenv("TMPDIR");
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  HostRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_bytes(out);
  run.err = read_bytes(err);
  return run;
}

}  // namespace testing_support

#endif
