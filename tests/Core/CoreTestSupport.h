// Helpers for the core tests that touch the process-wide settings and log: a
// scratch directory, configuration files whose every rewrite is noticed, a
// capture of standard output and a fixture that isolates the configuration.
#ifndef QUENMIX_TESTS_CORE_TEST_SUPPORT_H
#define QUENMIX_TESTS_CORE_TEST_SUPPORT_H

#include <ik/Core/Cache.h>
#include <ik/Core/Settings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/ConfigFile.h"
#include "../support/Files.h"

namespace core_test {

class ScratchDir {
public:
  ScratchDir() {
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenmix-core-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    m_path = buf.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(ScratchDir const&) = delete;
  ScratchDir& operator=(ScratchDir const&) = delete;

  std::string path(std::string const& name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

using testing_support::budget_config;
using testing_support::write_config;

using testing_support::read_bytes;

inline std::vector<std::string> split_lines(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Captures what is written to std::cout while it lives.
class StdoutCapture {
public:
  StdoutCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(m_old); }
  StdoutCapture(StdoutCapture const&) = delete;
  StdoutCapture& operator=(StdoutCapture const&) = delete;

  std::string text() const { return m_text.str(); }
  void clear() { m_text.str(""); }

private:
  std::ostringstream m_text;
  std::streambuf* m_old;
};

// Points $IKRC at a file of the test's own and leaves the process-wide state
// as it found it: no configured log rules and the default budget, whatever
// ran before or runs after.
class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_config = m_dir.path("ikrc");
    setenv("IKRC", m_config.c_str(), 1);
    reset();
  }
  void TearDown() override { reset(); }

  // Rewrites the configuration file and makes the settings read it now.
  void configure(std::string const& text) {
    write_config(m_config, text);
    ik::ik_settings().reload();
  }

  std::string const& config_path() const { return m_config; }
  std::string scratch(std::string const& name) const { return m_dir.path(name); }

private:
  void reset() {
    configure("");
    ik::ik_settings().set_system_cache_size(ik::Settings::default_system_cache_size);
  }

  ScratchDir m_dir;
  std::string m_config;
};

}  // namespace core_test

#endif
