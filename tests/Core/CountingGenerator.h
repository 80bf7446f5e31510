// A small cache generator for the core tests: it counts its generations, and
// its value is `copies` copies of `fill`.
#ifndef QUENMIX_TESTS_CORE_COUNTING_GENERATOR_H
#define QUENMIX_TESTS_CORE_COUNTING_GENERATOR_H

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

namespace core_test {

struct CountingGenerator {
  static constexpr int copies = 4;
  unsigned long bytes;
  int fill;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  unsigned long size() const { return bytes; }
  boost::shared_ptr<std::vector<int>> generate() const {
    ++*calls;
    return boost::make_shared<std::vector<int>>(copies, fill);
  }
};

}  // namespace core_test

#endif
