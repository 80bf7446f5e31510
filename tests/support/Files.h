// The bytes of a file, for comparing outputs; empty when it can't be read.
#ifndef QUENMIX_TESTS_FILES_H
#define QUENMIX_TESTS_FILES_H

#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

inline std::string read_bytes(std::string const& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testing_support

#endif
