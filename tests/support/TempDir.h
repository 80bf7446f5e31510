// A temporary directory for one test, and TMPDIR pointing into it.
#ifndef QUENMIX_TESTS_TEMP_DIR_H
#define QUENMIX_TESTS_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace testing_support {

class TempDir {
public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quenmix-test-XXXXXX").string();
    if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string const& path() const { return m_path; }
  std::string file(std::string const& name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

// Sets an environment variable for a scope (or unsets it), restoring it after.
class ScopedEnv {
public:
  ScopedEnv(char const* name, char const* value) : m_name(name) {
    if (char const* old = std::getenv(name)) m_old = std::string(old);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old)
      setenv(m_name.c_str(), m_old->c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }
  ScopedEnv(ScopedEnv const&) = delete;
  ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// A temporary directory that TMPDIR names, with its trailing "/".
class TempMaskDir : public TempDir {
public:
  TempMaskDir() : m_env("TMPDIR", (path() + "/").c_str()) {}
  std::string mask(unsigned index) const { return file("mask." + std::to_string(index) + ".png"); }

private:
  ScopedEnv m_env;
};

}  // namespace testing_support

#endif
