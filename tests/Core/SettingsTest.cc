// The settings: the cache budget from the configuration file, its effect on
// the system cache, malformed files, and budget changes that arrive while the
// cache is busy (from inside log lines and generators).
#include <ik/Core/Cache.h>
#include <ik/Core/Log.h>
#include <ik/Core/Settings.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../support/InChild.h"
#include "../support/ReloadAtLogLines.h"
#include "CacheConsistency.h"
#include "CountingGenerator.h"
#include "CoreTestSupport.h"

using core_test::expect_consistent;
using core_test::StdoutCapture;
using ik::Cache;
using ik::ik_settings;
using ik::ik_system_cache;

namespace {

unsigned long const default_budget = 805306368;

class SettingsTest : public core_test::ConfigTest {};

// Its value is `count` ints, each `seed` plus its index, so a mixed-up or
// dropped value shows.
struct SequenceGenerator {
  unsigned long count;
  int seed;
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  unsigned long size() const { return count * sizeof(int); }
  boost::shared_ptr<std::vector<int>> generate() const {
    ++*calls;
    auto value = boost::make_shared<std::vector<int>>(count);
    for (unsigned long i = 0; i < count; ++i) (*value)[i] = seed + int(i);
    return value;
  }
};
using SequenceHandle = Cache::Handle<SequenceGenerator>;

bool holds_sequence(std::vector<int> const& value, unsigned long count, int seed) {
  if (value.size() != count) return false;
  for (unsigned long i = 0; i < count; ++i)
    if (value[i] != seed + int(i)) return false;
  return true;
}

TEST_F(SettingsTest, DefaultBudgetWithoutFileOrKey) {
  struct Case {
    char const* name;
    char const* text;  // null: no file at all
  };
  Case const cases[] = {
      {"no file", nullptr},
      {"empty file", ""},
      {"comments only", "# system_cache_size = 5\n"},
      {"section without the key", "[general]\n"},
  };
  for (Case const& c : cases) {
    std::string const path = scratch(std::string("ikrc-") + c.name);
    if (c.text) core_test::write_config(path, c.text);
    setenv("IKRC", path.c_str(), 1);
    ik::Settings fresh;  // ik_settings() may have been given a budget before
    EXPECT_EQ(fresh.system_cache_size(), default_budget) << c.name;
  }
  setenv("IKRC", config_path().c_str(), 1);
  EXPECT_EQ(ik::Settings::config_file_path(), config_path());
}

// The system cache is created once per process, so its initial budget is
// checked in a fresh process each: the budget read while the cache is being
// created becomes its budget, without waiting for that very creation.
void exit_with_initial_budget_check(std::string const& text, bool write_file,
                                    unsigned long expected) {
  char path[] = "/tmp/quenmix-ikrc-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) _exit(2);
  close(fd);
  if (write_file)
    core_test::write_config(path, text);
  else
    unlink(path);
  setenv("IKRC", path, 1);
  unsigned long budget = ik_system_cache().max_size();
  unlink(path);
  _exit(budget == expected ? 0 : 1);
}

TEST(SystemCacheCreation, InitialBudgetComesFromTheConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes: a fresh process
  EXPECT_EXIT(exit_with_initial_budget_check("", false, default_budget),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_with_initial_budget_check("[general]\n", true, default_budget),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_with_initial_budget_check(core_test::budget_config(12345), true, 12345),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_with_initial_budget_check("[general]\nsystem_cache_size = 12abc\n", true,
                                             default_budget),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(SettingsTest, FileBudgetResizesTheSystemCache) {
  Cache& cache = ik_system_cache();
  SequenceHandle a = cache.insert(SequenceGenerator{10, 100});
  SequenceHandle b = cache.insert(SequenceGenerator{10, 200});
  *a;
  *b;
  ASSERT_EQ(cache.used_size(), 80u);

  configure(core_test::budget_config(50));
  EXPECT_EQ(ik_settings().system_cache_size(), 50u);
  EXPECT_EQ(cache.max_size(), 50u);
  EXPECT_FALSE(a.valid());  // the least recently used goes
  EXPECT_TRUE(b.valid());
  EXPECT_EQ(cache.used_size(), 40u);

  configure(core_test::budget_config(1000));
  EXPECT_EQ(cache.max_size(), 1000u);
  EXPECT_TRUE(b.valid());
}

TEST_F(SettingsTest, ReadsAtMostEveryFewSecondsUnlessForced) {
  configure(core_test::budget_config(1000));
  core_test::write_config(config_path(), core_test::budget_config(2000));
  // Just read: neither a setting nor a log line looks at the file again yet.
  EXPECT_EQ(ik_settings().system_cache_size(), 1000u);
  ik::ik_out(ik::DebugMessage, "test") << "a line\n";
  EXPECT_EQ(ik_system_cache().max_size(), 1000u);
  ik_settings().reload();
  EXPECT_EQ(ik_settings().system_cache_size(), 2000u);
  EXPECT_EQ(ik_system_cache().max_size(), 2000u);
}

TEST_F(SettingsTest, MalformedFilesWarnAndKeepTheBudget) {
  char const* const cases[] = {
      "[general]\nsystem_cache_size = -5\n",
      "[general]\nsystem_cache_size = 12abc\n",
      "[general]\nsystem_cache_size = 99999999999999999999999\n",
      "[general]\nsystem_cache_size = 1e6\n",
      "[general]\nsystem_cache_size =\n",
      "this is not a configuration file\n",
      "[general\nsystem_cache_size = 5\n",
      "\xff\xfe\x01[[=]]\n",
      "[general]\nno_such_setting = 5\n",
      "system_cache_size = 5\n",  // outside its section
      "[log]\nconsole = loud mosaic\n",
      "[log]\nconsole = 500 mosaic\n",
      "[log]\nconsole = -1 mosaic\n",
      "[log]\nconsole = 30\n",
      "[log]\nfile = /tmp/x.log 30\n",
      "[log]\nfile = /tmp/x.log verbose mosaic\n",
  };
  configure(core_test::budget_config(4096));
  ASSERT_EQ(ik_system_cache().max_size(), 4096u);
  for (char const* text : cases) {
    StdoutCapture out;
    EXPECT_NO_THROW(configure(text)) << text;
    EXPECT_EQ(out.text().rfind("Warning: ", 0), 0u) << text << "gave: " << out.text();
    EXPECT_EQ(ik_settings().system_cache_size(), 4096u) << text;
    EXPECT_EQ(ik_system_cache().max_size(), 4096u) << text;
  }
  // A bad line does not hide the good ones.
  StdoutCapture out;
  configure("[general]\nsystem_cache_size = 777\nno_such_setting = 1\n");
  EXPECT_EQ(out.text().rfind("Warning: ", 0), 0u) << out.text();
  EXPECT_EQ(ik_system_cache().max_size(), 777u);
}

// A configuration of exactly `bytes` bytes that sets a budget of 5.
std::string config_of_size(size_t bytes) {
  std::string const text = core_test::budget_config(5) + "#";
  return text + std::string(bytes - text.size() - 1, '-') + "\n";
}

// Only a regular file of bounded size is read: a FIFO would wait in the open
// for a writer, and /dev/zero or a huge file would be read without bound.
// Such a file is warned about once, again only when it changes, and the
// budget stays. Each case runs in a child, so a hang fails it.
TEST_F(SettingsTest, UnreadableFilesWarnOnceAndKeepTheBudget) {
  size_t const limit = ik::Settings::max_config_bytes;
  std::string const not_regular = "it is not a regular file";
  std::string const too_large = "it is larger than 1048576 bytes";
  struct Case {
    char const* name;
    std::string path;
    std::function<void(std::string const&)> make;  // null: the path exists already
    std::string reason;                             // empty: the file is read
    unsigned long budget;
  };
  auto write = [](std::string text) {
    return [text](std::string const& path) { core_test::write_config(path, text); };
  };
  Case const cases[] = {
      {"a FIFO", scratch("fifo"), [](std::string const& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       not_regular, 4096},
      {"/dev/zero", "/dev/zero", nullptr, not_regular, 4096},
      {"a directory", scratch("dir"), [](std::string const& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       not_regular, 4096},
      {"one byte over the limit", scratch("large"), write(config_of_size(limit + 1)), too_large, 4096},
      {"one line over the limit", scratch("line"), write(std::string(limit + 1, 'x')), too_large, 4096},
      {"at the limit", scratch("limit"), write(config_of_size(limit)), "", 5},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    configure(core_test::budget_config(4096));
    if (c.make) c.make(c.path);
    std::optional<std::string> const seen = testing_support::in_child([&] {
      setenv("IKRC", c.path.c_str(), 1);
      auto read = [] {
        StdoutCapture out;
        ik_settings().reload();
        return out.text();
      };
      std::string text = "first: " + read();
      text += "again: " + read();
      if (c.make) {
        timespec const times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
        utimensat(AT_FDCWD, c.path.c_str(), times, 0);
        text += "changed: " + read();
      }
      return text + "budget " + std::to_string(ik_system_cache().max_size()) + "\n";
    });
    std::string const warning =
        c.reason.empty() ? ""
                         : "Warning: Could not read configuration file " + c.path + ": " + c.reason + "\n";
    EXPECT_EQ(seen, "first: " + warning + "again: " + (c.make ? "changed: " + warning : "") +
                        "budget " + std::to_string(c.budget) + "\n");
  }
}

// A warning quotes at most a short prefix of what the file says, however
// long its line.
TEST_F(SettingsTest, WarningsQuoteAShortPrefixOfALongLine) {
  size_t const n = ik::Settings::max_quoted_bytes;
  std::string const log_path = scratch("no/" + std::string(5000, 'p') + ".log");
  std::string const utf8 = "x" + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "\xc3\xa9";  // e with an acute accent, 2 bytes
    return s;
  }();
  struct Case {
    char const* name;
    std::string text;
    std::string warning;  // after "Warning: ", with "{config}" for the file's path
  };
  Case const cases[] = {
      {"budget", "[general]\nsystem_cache_size = " + std::string(5000, '7') + "x\n",
       "In {config}: general.system_cache_size must be a byte count, not \"" + std::string(n, '7') +
           "...\""},
      {"log rule", "[log]\nconsole = loud " + std::string(5000, 'm') + "\n",
       "In {config}: log.console must be LEVEL NAMESPACE, not \"loud " + std::string(n - 5, 'm') +
           "...\""},
      {"setting's name", "[general]\n" + std::string(5000, 'k') + " = 1\n",
       "In {config}: unknown setting general." + std::string(n - 8, 'k') + "..."},
      {"line that is no setting", "[general]\n" + std::string(5000, 'z') + "\n",
       "Could not read configuration file {config}: the options configuration file contains an "
       "invalid line '" + std::string(n, 'z') + "...'"},
      {"log file's path", "[log]\nfile = " + log_path + " 10 *\n",
       "Could not open log file " + log_path.substr(0, n) + "..."},
      // Cut before a character of two bytes, not inside it.
      {"UTF-8", "[general]\nsystem_cache_size = " + utf8 + "\n",
       "In {config}: general.system_cache_size must be a byte count, not \"" + utf8.substr(0, n - 1) +
           "...\""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture out;
    configure(c.text);
    std::string warning = c.warning;
    size_t const at = warning.find("{config}");
    if (at != std::string::npos) warning.replace(at, 8, config_path());
    EXPECT_EQ(out.text(), "Warning: " + warning + "\n");
  }
}

TEST_F(SettingsTest, BudgetZeroIsAccepted) {
  Cache& cache = ik_system_cache();
  SequenceHandle line = cache.insert(SequenceGenerator{10, 0});
  *line;
  StdoutCapture out;
  configure(core_test::budget_config(0));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(cache.max_size(), 0u);
  EXPECT_FALSE(line.valid());
  EXPECT_EQ(cache.used_size(), 0u);
}

// A budget that drops below a value being generated, noticed inside that
// generation with the cache's mutex free (as a due re-read at one of the
// generator's log lines would), fails the resize, and the failure leaves
// value(); the line stays usable.
TEST_F(SettingsTest, ShrinkBelowAValueBeingGeneratedFailsOutOfValue) {
  struct ShrinkingGenerator {
    std::string config;
    std::shared_ptr<bool> shrink;
    unsigned long size() const { return 60; }
    boost::shared_ptr<int> generate() const {
      if (*shrink) {
        *shrink = false;
        core_test::write_config(config, core_test::budget_config(50));
        ik_settings().reload();
      }
      return boost::make_shared<int>(60);
    }
  };
  configure(core_test::budget_config(100));
  Cache& cache = ik_system_cache();
  SequenceHandle other = cache.insert(SequenceGenerator{5, 1});  // 20 bytes
  *other;
  auto shrink = std::make_shared<bool>(true);
  Cache::Handle<ShrinkingGenerator> line = cache.insert(ShrinkingGenerator{config_path(), shrink});

  try {
    *line;
    FAIL() << "the resize below the generating value should fail";
  } catch (ik::LogicErr const& e) {
    EXPECT_STREQ(e.what(), "Cache is empty but has nonzero size!");
  }
  EXPECT_EQ(cache.max_size(), 50u);
  EXPECT_FALSE(line.valid());
  EXPECT_FALSE(other.valid());
  expect_consistent(cache, 2);
  EXPECT_EQ(cache.used_size(), 0u);

  EXPECT_EQ(*line, 60);  // the next try generates again, over the budget
  EXPECT_EQ(line.line()->gen_count(), 2u);
  expect_consistent(cache, 2);
}

using testing_support::ReloadingBuf;

// Budget changes at the cache's own lines, which it writes with its mutex
// held: the change is deferred and nothing logs back into this sink.
struct ReloadAtCacheLines : testing_support::ReloadAtLogLines {
  ReloadAtCacheLines(std::string config, std::deque<ReloadingBuf::Step> steps, bool cycle = false)
      : ReloadAtLogLines("cache", std::move(config), std::move(steps), cycle) {}
};

// Lines written under the cache's mutex see a budget change; it must neither
// deadlock nor evict the line that is in the middle of its operation. A
// budget below the bytes of the value being generated fails that value's
// generation, as it does when the mutex is free, and gives its charge back.
TEST_F(SettingsTest, BudgetChangeAtALogLineUnderTheCacheMutex) {
  enum Action { GenerateD, DestroyA, GenerateBig };
  struct Case {
    char const* name;
    unsigned long start_budget;
    std::deque<ReloadingBuf::Step> steps;
    Action action;
    unsigned long end_budget;
    bool a_valid, b_valid, c_valid;
    bool fails = false;
  };
  // Lines a, b, c hold 40 bytes each (a least recently used); d 40, big 160.
  Case const cases[] = {
      {"at the charge", 200, {{"Cache allocated", 50}}, GenerateD, 50, false, false, false},
      {"at an eviction", 120, {{"Cache invalidating", 80}}, GenerateD, 80, false, false, true},
      {"at a release", 120, {{"Cache deallocated", 40}}, GenerateD, 40, false, false, false},
      {"at a destruction", 200, {{"Cache destroying", 40}}, DestroyA, 40, false, false, true},
      {"at the over-budget warning", 150, {{"Warning: Cached object", 1000}}, GenerateBig, 1000,
       false, false, false},
      // A second change arrives while the first one is being applied.
      {"twice in one charge, below the value", 200, {{"Cache allocated", 50}, {"Cache invalidating", 20}},
       GenerateD, 20, false, false, false, true},
      {"at the charge, below the value", 200, {{"Cache allocated", 30}}, GenerateD, 30, false, false,
       false, true},
      {"twice in one destruction", 200, {{"Cache destroying", 60}, {"Cache invalidating", 10}},
       DestroyA, 10, false, false, false},
  };
  Cache& cache = ik_system_cache();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    configure(core_test::budget_config(c.start_budget));
    auto a = std::make_unique<SequenceHandle>(cache.insert(SequenceGenerator{10, 100}));
    SequenceHandle b = cache.insert(SequenceGenerator{10, 200});
    SequenceHandle c_line = cache.insert(SequenceGenerator{10, 300});
    SequenceHandle d = cache.insert(SequenceGenerator{10, 400});
    SequenceHandle big = cache.insert(SequenceGenerator{40, 500});
    **a;
    *b;
    *c_line;
    ASSERT_EQ(cache.used_size(), 120u);
    size_t live = 5;
    {
      ReloadAtCacheLines reload(config_path(), c.steps);
      switch (c.action) {
        case GenerateD:
          if (c.fails) {
            try {
              *d;
              ADD_FAILURE() << "a budget below the generating value should fail its generation";
            } catch (ik::LogicErr const& e) {
              EXPECT_STREQ(e.what(), "Cache is empty but has nonzero size!");
            }
            EXPECT_FALSE(d.valid());
            EXPECT_EQ(cache.used_size(), 0u);  // the charge for d is given back
          } else {
            EXPECT_TRUE(holds_sequence(*d, 10, 400));
            EXPECT_TRUE(d.valid());
          }
          break;
        case DestroyA:
          a.reset();
          --live;
          break;
        case GenerateBig:
          EXPECT_TRUE(holds_sequence(*big, 40, 500));
          EXPECT_TRUE(big.valid());
          break;
      }
      EXPECT_EQ(reload.buf().pending(), 0u);
    }
    EXPECT_EQ(cache.max_size(), c.end_budget);
    if (a) {
      EXPECT_EQ(a->valid(), c.a_valid);
    }
    EXPECT_EQ(b.valid(), c.b_valid);
    EXPECT_EQ(c_line.valid(), c.c_valid);
    expect_consistent(cache, live);
    // The cache still works normally afterwards.
    EXPECT_TRUE(holds_sequence(*b, 10, 200));
    expect_consistent(cache, live);
  }
}

// A change noticed under the cache's mutex is applied as the mutex is
// released, with the outcome that the same change has when it is made at the
// moment it was noticed: it fails only when the bytes of values being
// generated at that moment exceed it. Budget 60, a valid 30-byte line and a
// 40-byte value to generate; the budget becomes 35.
TEST_F(SettingsTest, DeferredBudgetChangeIsJudgedAsOfTheLineThatNoticesIt) {
  struct Case {
    char const* name;
    char const* noticed_at;  // null: made before the access, with the mutex free
    bool fails;
    bool warned;
  };
  Case const cases[] = {
      {"made before the access", nullptr, false, true},
      {"at the victim's eviction", "Cache invalidating", false, true},
      {"at the release of the victim's bytes", "Cache deallocated", false, true},
      {"after the value's charge", "Cache allocated", true, false},
  };
  std::string const warning =
      "Warning: Warning: Cached object (40) larger than requested maximum cache size (35). Current Size = 0\n";
  Cache& cache = ik_system_cache();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    configure(core_test::budget_config(60));
    Cache::Handle<core_test::CountingGenerator> held = cache.insert(core_test::CountingGenerator{30, 1});
    Cache::Handle<core_test::CountingGenerator> made = cache.insert(core_test::CountingGenerator{40, 2});
    *held;
    std::deque<ReloadingBuf::Step> steps;
    if (c.noticed_at)
      steps.push_back({c.noticed_at, 35});
    else
      configure(core_test::budget_config(35));
    StdoutCapture out;
    bool failed = false;
    {
      ReloadAtCacheLines reload(config_path(), steps);
      try {
        *made;
      } catch (ik::LogicErr const& e) {
        failed = true;
        EXPECT_STREQ(e.what(), "Cache is empty but has nonzero size!");
      }
      EXPECT_EQ(reload.buf().pending(), 0u);
    }
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(out.text(), c.warned ? warning : "");
    EXPECT_EQ(cache.max_size(), 35u);
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(made.valid(), !c.fails);
    EXPECT_EQ(cache.used_size(), c.fails ? 0u : 40u);
    expect_consistent(cache, 2);
  }
}

// Something like a blend: sources, and alpha and pyramid lines derived from
// them, fetched patch by patch under a budget that keeps changing: rewritten
// between accesses, from inside generators, and at log lines written under
// the cache's mutex.
class BlendLike {
public:
  static constexpr unsigned long pixels = 32 * 32;
  static constexpr unsigned long channels = 4;

  struct Hooks {
    std::string config;
    std::vector<unsigned long> budgets;
    size_t next = 0;
    int generations = 0;
    // Every third generation changes the budget from inside the generator.
    void maybe_reload() {
      if (++generations % 3 != 0) return;
      core_test::write_config(config, core_test::budget_config(budgets[next++ % budgets.size()]));
      ik_settings().reload();
    }
  };

  struct SourceGenerator {
    int index;
    Hooks* hooks;
    unsigned long size() const { return pixels * channels * sizeof(float); }
    boost::shared_ptr<std::vector<float>> generate() const {
      hooks->maybe_reload();
      auto value = boost::make_shared<std::vector<float>>(pixels * channels);
      for (unsigned long i = 0; i < value->size(); ++i) (*value)[i] = source_sample(index, i);
      return value;
    }
  };

  // Reads the source from its line at once and pushes that line to the
  // eviction end, as the compositor's alpha and pyramid generators do.
  struct AlphaGenerator {
    BlendLike const* owner;
    int index;
    unsigned long size() const { return pixels * sizeof(float); }
    boost::shared_ptr<std::vector<float>> generate() const {
      std::vector<float> source = *owner->sources[index];
      owner->sources[index].deprioritize();
      owner->hooks.maybe_reload();
      auto value = boost::make_shared<std::vector<float>>(pixels);
      for (unsigned long i = 0; i < pixels; ++i) (*value)[i] = source[i * channels + 3];
      return value;
    }
  };

  struct PyramidGenerator {
    BlendLike const* owner;
    int index;
    unsigned long size() const {
      return static_cast<unsigned long>(1.66 * owner->sources[index].size());
    }
    boost::shared_ptr<std::vector<float>> generate() const {
      boost::shared_ptr<std::vector<float>> source = owner->sources[index];
      owner->sources[index].deprioritize();
      owner->hooks.maybe_reload();
      auto value = boost::make_shared<std::vector<float>>(*source);
      for (float& v : *value) v *= 2;
      return value;
    }
  };

  static float source_sample(int index, unsigned long i) { return float(index * 100000 + i); }

  BlendLike(Cache& cache, int count, Hooks budget_hooks) : hooks(std::move(budget_hooks)) {
    for (int i = 0; i < count; ++i)
      sources.push_back(cache.insert(SourceGenerator{i, &this->hooks}));
    for (int i = 0; i < count; ++i) {
      alphas.push_back(cache.insert(AlphaGenerator{this, i}));
      pyramids.push_back(cache.insert(PyramidGenerator{this, i}));
    }
  }

  bool alpha_correct(int index) const {
    std::vector<float> alpha = *alphas[index];
    for (unsigned long i = 0; i < pixels; ++i)
      if (alpha[i] != source_sample(index, i * channels + 3)) return false;
    return true;
  }
  bool pyramid_correct(int index) const {
    boost::shared_ptr<std::vector<float>> pyramid = pyramids[index];
    for (unsigned long i = 0; i < pixels * channels; ++i)
      if ((*pyramid)[i] != 2 * source_sample(index, i)) return false;
    return true;
  }

  mutable Hooks hooks;
  std::vector<Cache::Handle<SourceGenerator>> sources;
  std::vector<Cache::Handle<AlphaGenerator>> alphas;
  std::vector<Cache::Handle<PyramidGenerator>> pyramids;
};

TEST_F(SettingsTest, BlendLikeSequenceUnderChangingBudgets) {
  unsigned long const source_bytes = BlendLike::pixels * BlendLike::channels * sizeof(float);
  unsigned long const pyramid_bytes = static_cast<unsigned long>(1.66 * source_bytes);
  // A changed budget may arrive while a pyramid and its source are both
  // being generated; no budget is below that, so no resize has to fail.
  unsigned long const least = pyramid_bytes + source_bytes;
  std::vector<unsigned long> const budgets = {least, 20 * source_bytes, least + source_bytes / 2,
                                              100 * source_bytes, 3 * source_bytes};
  std::set<unsigned long> const allowed(budgets.begin(), budgets.end());
  int const count = 8;

  configure(core_test::budget_config(4 * source_bytes));
  Cache& cache = ik_system_cache();
  {
    BlendLike::Hooks hooks;
    hooks.config = config_path();
    hooks.budgets = budgets;
    BlendLike blend(cache, count, hooks);
    std::deque<ReloadingBuf::Step> at_lines;
    for (size_t i = 0; i < budgets.size(); ++i)
      at_lines.push_back(
          {i % 2 ? "Cache invalidating" : "Cache allocated", budgets[(i + 2) % budgets.size()]});
    ReloadAtCacheLines reload(config_path(), at_lines, /*cycle=*/true);

    for (int step = 0; step < 30; ++step) {
      SCOPED_TRACE(step);
      if (step % 4 == 0) configure(core_test::budget_config(budgets[step % budgets.size()]));
      // A patch reaches three neighbouring sources.
      for (int k = 0; k < 3; ++k) {
        int i = (step + k) % count;
        EXPECT_TRUE(blend.pyramid_correct(i)) << i;
        expect_consistent(cache, 3 * count);
        EXPECT_TRUE(blend.alpha_correct(i)) << i;
        expect_consistent(cache, 3 * count);
        if (step % 5 == 0) ik_settings().reload();
      }
      EXPECT_EQ(allowed.count(cache.max_size()), 1u) << cache.max_size();
    }
    EXPECT_GT(reload.buf().fired(), 0u);
    EXPECT_GT(blend.hooks.generations, 30);
  }
  // The blend's handles were the lines' only owners.
  EXPECT_EQ(cache.used_size(), 0u);
  EXPECT_EQ(cache.valid_head(), nullptr);
  EXPECT_EQ(cache.invalid_head(), nullptr);
}

}  // namespace
