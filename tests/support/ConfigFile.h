// Configuration files for tests that change the kit's settings.
#ifndef QUENMIX_TESTS_CONFIG_FILE_H
#define QUENMIX_TESTS_CONFIG_FILE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace testing_support {

// Writes a configuration file. The settings notice a change by the file's
// modification time and size, and a rewrite within one clock tick with the
// same size would look unchanged, so every write gets a modification time of
// its own.
inline void write_config(std::string const& path, std::string const& text) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  static long stamp = 0;
  ++stamp;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 1000000000 + stamp;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "utimensat " << path;
}

inline std::string budget_config(unsigned long bytes) {
  return "[general]\nsystem_cache_size = " + std::to_string(bytes) + "\n";
}

}  // namespace testing_support

#endif
