// Calls Blend in-process with standard output captured, and checks what a
// failing call throws.
#ifndef QUENMIX_TESTS_BLEND_RUN_H
#define QUENMIX_TESTS_BLEND_RUN_H

#include "Quenmix.h"

#include <ik/Core/Exception.h>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "Files.h"

namespace testing_support {

struct BlendRun {
  std::string out;
  int result = -1;
};

inline int call_blend(std::string const& output, std::vector<ImageDetails> const& images) {
  std::vector<char> path(output.begin(), output.end());
  path.push_back('\0');
  char* p = path.data();
  return Blend(&p, images);
}

// Runs Blend; an exception passes through after the capture has ended.
inline BlendRun blend(std::string const& output, std::vector<ImageDetails> const& images) {
  BlendRun run;
  ::testing::internal::CaptureStdout();
  try {
    run.result = call_blend(output, images);
  } catch (...) {
    run.out = ::testing::internal::GetCapturedStdout();
    throw;
  }
  run.out = ::testing::internal::GetCapturedStdout();
  return run;
}

// What a call threw: the kit's class name and the message, or "success".
struct Thrown {
  std::string kind;
  std::string message;
  std::string out;  // standard output, failed or not
};

inline Thrown blend_outcome(std::string const& output, std::vector<ImageDetails> const& images) {
  Thrown t;
  ::testing::internal::CaptureStdout();
  try {
    int const result = call_blend(output, images);
    t.kind = result == 0 ? "success" : "result " + std::to_string(result);
  } catch (ik::Exception const& e) {
    t.kind = e.name();
    t.message = e.what();
  } catch (std::exception const& e) {
    t.kind = "std::exception";
    t.message = e.what();
  }
  t.out = ::testing::internal::GetCapturedStdout();
  return t;
}

}  // namespace testing_support

#endif
