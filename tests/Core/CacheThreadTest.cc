// One cache shared by threads: random accesses, deprioritisations, budget
// changes and short-lived lines at once must neither deadlock nor read a
// value that another thread's eviction dropped, and the bookkeeping must
// add up afterwards.
#include <ik/Core/Cache.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "CacheConsistency.h"
#include "CountingGenerator.h"

using ik::Cache;
using core_test::CountingGenerator;

namespace {

using Handle = Cache::Handle<CountingGenerator>;

bool holds(std::vector<int> const& value, int fill) {
  return value == std::vector<int>(CountingGenerator::copies, fill);
}

TEST(CacheThreads, SharedLinesUnderATightBudget) {
  constexpr int lines_count = 16, threads_count = 4, accesses = 100000;
  Cache cache(50);  // room for 5 of the 10-byte lines
  std::vector<Handle> lines;
  for (int i = 0; i < lines_count; ++i) lines.push_back(cache.insert(CountingGenerator{10, i}));

  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_count; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int n = 0; n < accesses; ++n) {
        int const i = int(random() % lines_count);
        Handle const& line = lines[i];
        switch (random() % 4) {
          case 0:
            if (!holds(*line, i)) ++wrong;
            break;
          case 1: {
            boost::shared_ptr<std::vector<int>> held = line;
            if (!holds(*held, i)) ++wrong;
            break;
          }
          case 2:
            line.deprioritize();
            break;
          default:
            if (line->size() != std::size_t(CountingGenerator::copies)) ++wrong;
        }
      }
    });
  // Meanwhile: the budget changes, and lines of their own are made, used
  // and destroyed, their destruction meeting the others' evictions.
  std::thread churn([&] {
    std::mt19937 random(99);
    while (!done.load()) {
      // Never below the bytes that five generations at once can hold.
      cache.resize(50 + random() % 60);
      Handle mine = cache.insert(CountingGenerator{10, -1});
      if (!holds(*mine, -1)) ++wrong;
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  churn.join();

  EXPECT_EQ(wrong.load(), 0);
  core_test::expect_consistent(cache, lines_count);
  cache.resize(50);
  core_test::expect_consistent(cache, lines_count);
  EXPECT_LE(cache.used_size(), 50u);
}

}  // namespace
