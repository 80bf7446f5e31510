// A check of the cache's bookkeeping for the core tests.
#ifndef QUENMIX_TESTS_CORE_CACHE_CONSISTENCY_H
#define QUENMIX_TESTS_CORE_CACHE_CONSISTENCY_H

#include <ik/Core/Cache.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace core_test {

// The charged bytes are the bytes of the valid lines when nothing is being
// generated, and the lists hold exactly the live lines.
inline void expect_consistent(ik::Cache const& cache, std::size_t live_lines) {
  unsigned long valid_bytes = 0;
  std::size_t listed = 0;
  ik::Cache::CacheLineBase const* prev = nullptr;
  for (auto* line = cache.valid_head(); line; line = line->next()) {
    EXPECT_EQ(line->prev(), prev);
    valid_bytes += line->size();
    ++listed;
    prev = line;
  }
  EXPECT_EQ(cache.valid_tail(), prev);
  for (auto* line = cache.invalid_head(); line; line = line->next()) ++listed;
  EXPECT_EQ(cache.used_size(), valid_bytes);
  EXPECT_EQ(listed, live_lines);
}

}  // namespace core_test

#endif
