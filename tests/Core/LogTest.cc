// The leveled log: the default console rule, the console's warning prefix,
// rules from the configuration file, program sinks and wildcard patterns.
#include <ik/Core/Cache.h>
#include <ik/Core/Log.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/InChild.h"
#include "../support/LogCapture.h"
#include "../support/SharedDir.h"
#include "CoreTestSupport.h"
#include "FailingAllocations.h"

using core_test::StdoutCapture;
using ik::ik_out;
using testing_support::LogCapture;

namespace {

class LogTest : public core_test::ConfigTest {};

bool ends_with(std::string const& s, std::string const& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(LogTest, DefaultConsoleRule) {
  struct Case {
    int level;
    char const* ns;
    char const* shown;  // what standard output gets for "message\n"
  };
  Case const cases[] = {
      {ik::ErrorMessage, "console", "message\n"},
      {ik::WarningMessage, "console", "Warning: message\n"},
      {ik::InfoMessage, "console", "message\n"},
      {ik::DebugMessage, "console", ""},
      {ik::InfoMessage, "mosaic.progress", "message\n"},
      {ik::InfoMessage, "Mosaic.PROGRESS", "message\n"},
      {ik::WarningMessage, "fileio.progress", "Warning: message\n"},
      {ik::DebugMessage, "mosaic.progress", ""},
      {ik::InfoMessage, "progress", ""},
      {ik::InfoMessage, "mosaic.progression", ""},
      {ik::InfoMessage, "console.x", ""},
      {ik::InfoMessage, "my.console", ""},
      {ik::InfoMessage, "Console", ""},  // exactly "console"
      {ik::InfoMessage, "", ""},
      {ik::ErrorMessage, "mosaic", ""},
      {ik::WarningMessage, "fileio", ""},
      {ik::InfoMessage, "cache", ""},
      {ik::WarningMessage, "cache", ""},
  };
  for (Case const& c : cases) {
    StdoutCapture out;
    ik_out(c.level, c.ns) << "message\n";
    EXPECT_EQ(out.text(), c.shown) << "level " << c.level << " namespace \"" << c.ns << "\"";
  }
  StdoutCapture out;
  ik_out() << "info on the console\n";  // the defaults: level 20, "console"
  EXPECT_EQ(out.text(), "info on the console\n");
}

TEST_F(LogTest, ConsoleWarningsArePrefixedPerMessage) {
  StdoutCapture out;
  ik_out(ik::WarningMessage, "console") << "disk " << 3 << " is full\n";
  ik_out(ik::InfoMessage, "console") << "done\n";
  EXPECT_EQ(out.text(), "Warning: disk 3 is full\ndone\n");
}

// Of the cache's two copies of the over-budget warning only the console's
// reaches standard output by default, prefixed like any level-10 line.
TEST_F(LogTest, OverBudgetWarningReachesStandardOutputOnce) {
  struct Big {
    unsigned long size() const { return 20; }
    boost::shared_ptr<int> generate() const { return boost::make_shared<int>(1); }
  };
  ik::Cache cache(10);
  ik::Cache::Handle<Big> handle = cache.insert(Big());
  StdoutCapture out;
  *handle;
  EXPECT_EQ(out.text(),
            "Warning: Warning: Cached object (20) larger than requested maximum cache size (10). "
            "Current Size = 0\n");
}

TEST_F(LogTest, ConfiguredRules) {
  std::string const log_file = scratch("quenmix.log");
  configure("[log]\nconsole = 30 mosaic\nfile = " + log_file + " 40 fileio*\n");
  {
    StdoutCapture out;
    ik_out(ik::DebugMessage, "mosaic") << "mosaic 30\n";
    ik_out(ik::VerboseDebugMessage, "mosaic") << "mosaic 40\n";
    ik_out(ik::WarningMessage, "MOSAIC") << "mosaic 10\n";
    ik_out(ik::InfoMessage, "mosaic.blend") << "not this one\n";
    ik_out(ik::InfoMessage, "console") << "console 20\n";  // no configured rule: the default
    ik_out(ik::VerboseDebugMessage, "fileio.png") << "png 40\n";
    ik_out(ik::EveryMessage, "fileio.png") << "png 100\n";
    ik_out(ik::InfoMessage, "fileio") << "fileio 20\n";
    EXPECT_EQ(out.text(), "mosaic 30\nWarning: mosaic 10\nconsole 20\n");
  }
  std::vector<std::string> lines = core_test::split_lines(core_test::read_bytes(log_file));
  ASSERT_EQ(lines.size(), 2u) << core_test::read_bytes(log_file);
  EXPECT_TRUE(ends_with(lines[0], "png 40")) << lines[0];
  EXPECT_TRUE(ends_with(lines[1], "fileio 20")) << lines[1];

  // Reading the file again replaces the configured rules.
  configure("");
  StdoutCapture out;
  ik_out(ik::DebugMessage, "mosaic") << "mosaic 30\n";
  ik_out(ik::VerboseDebugMessage, "fileio.png") << "png 40\n";
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(core_test::split_lines(core_test::read_bytes(log_file)).size(), 2u);
}

TEST_F(LogTest, MessageSplitOverTwoCallsStaysOneLineInAFile) {
  std::string const log_file = scratch("split.log");
  configure("[log]\nfile = " + log_file + " 30 mosaic\n");
  ik_out(ik::InfoMessage, "mosaic") << "first half, ";
  ik_out(ik::InfoMessage, "mosaic") << "second half\n";
  ik_out(ik::InfoMessage, "mosaic") << "next line\n";
  std::vector<std::string> lines = core_test::split_lines(core_test::read_bytes(log_file));
  ASSERT_EQ(lines.size(), 2u) << core_test::read_bytes(log_file);
  EXPECT_TRUE(ends_with(lines[0], "first half, second half")) << lines[0];
  EXPECT_EQ(lines[0].find("first half"), lines[0].rfind("first half"));
  EXPECT_TRUE(ends_with(lines[1], "next line")) << lines[1];
}

// A line that a log file's sink cannot build (memory has run out) raises
// like any other allocation and leaves no part of it in the file, which
// takes the next line as usual.
TEST_F(LogTest, ALogFileLineThatCannotBeBuiltRaisesAndTheFileGoesOn) {
  // A program sink, which comes before the configured ones, exhausts memory
  // as the line reaches it: the file's sink is the next to take it.
  struct Exhausting : std::streambuf {
    std::streamsize xsputn(char const*, std::streamsize n) override {
      core_test::fail_allocations(true);
      return n;
    }
  };
  struct ExhaustingStream : std::ostream {
    ExhaustingStream() : std::ostream(nullptr) { rdbuf(&buf); }
    Exhausting buf;
  };
  std::string const log_file = scratch("exhausted.log");
  configure("[log]\nfile = " + log_file + " 20 probe\n");
  auto const exhausting = boost::make_shared<ik::LogSink>(boost::make_shared<ExhaustingStream>(),
                                                          std::vector<ik::LogRule>{{ik::InfoMessage, "probe"}},
                                                          ik::LogSink::Plain);
  ik::ik_log().add_sink(exhausting);
  {
    core_test::AllocationsDisarmed disarm;
    EXPECT_THROW(ik_out(ik::InfoMessage, "probe") << "the first line\n", std::bad_alloc);
  }
  ik::ik_log().remove_sink(exhausting);
  ik_out(ik::InfoMessage, "probe") << "the second line\n";
  std::vector<std::string> lines = core_test::split_lines(core_test::read_bytes(log_file));
  ASSERT_EQ(lines.size(), 1u) << core_test::read_bytes(log_file);
  EXPECT_TRUE(ends_with(lines[0], "{probe} the second line")) << lines[0];
}

// The log lives until the process ends and is never flushed at exit, so
// each line must be in its file as soon as it is logged.
TEST_F(LogTest, EveryLineOfAProgramThatEndsIsInTheFile) {
  std::string const log_file = scratch("ended.log");
  std::optional<std::string> const done = testing_support::in_child([&] {
    configure("[log]\nfile = " + log_file + " 20 *\n");
    for (int i = 0; i < 10; ++i) ik_out(ik::InfoMessage, "mosaic") << "message " << i << "\n";
    return std::string("ended");
  });
  EXPECT_EQ(done, "ended");
  std::vector<std::string> lines = core_test::split_lines(core_test::read_bytes(log_file));
  ASSERT_EQ(lines.size(), 10u) << core_test::read_bytes(log_file);
  EXPECT_TRUE(ends_with(lines[9], "{mosaic} message 9")) << lines[9];
}

// A log file that is a FIFO is never waited for: without a reader the rule
// is ignored with a warning; with a reader that stops reading, what does
// not fit in the pipe is dropped. The other rules work all the same. Each
// case runs in a child, so a hang fails it.
TEST_F(LogTest, FifoLogFilesAreNeverWaitedFor) {
  struct Case {
    char const* name;
    bool reader;
    std::string warning;  // with "{fifo}" for the FIFO's path
  };
  Case const cases[] = {
      {"without a reader", false, "Warning: Could not open log file {fifo}\n"},
      {"whose reader stalls", true, ""},
  };
  std::string const line(100, '-');
  int const count = 2000;  // far more than a pipe holds
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const fifo = scratch(std::string("fifo-") + (c.reader ? "read" : "unread"));
    std::string const log_file = fifo + ".log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int const reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    std::optional<std::string> const said = testing_support::in_child([&] {
      StdoutCapture out;
      configure("[log]\nfile = " + fifo + " 20 mosaic\nfile = " + log_file + " 20 mosaic\n");
      for (int i = 0; i < count; ++i) ik_out(ik::InfoMessage, "mosaic") << line << "\n";
      return out.text();
    });
    std::string warning = c.warning;
    if (!warning.empty()) warning.replace(warning.find("{fifo}"), 6, fifo);
    EXPECT_EQ(said, warning);
    EXPECT_EQ(core_test::split_lines(core_test::read_bytes(log_file)).size(), size_t(count));
    if (reader >= 0) {
      char first[256] = {};
      ASSERT_GT(read(reader, first, sizeof first - 1), 0);
      std::vector<std::string> lines = core_test::split_lines(first);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(ends_with(lines[0], "{mosaic} " + line)) << lines[0];
      close(reader);
    }
  }
}

// A log file's path in a sticky directory that others may write: a link
// or a file that another user planted there is warned about, with what it
// is, and its rule ignored; nothing is written through it. Where the rules
// of such directories allow the open, the lines are appended as anywhere.
class PlantedLogFile : public LogTest, public ::testing::WithParamInterface<testing_support::SharedCase> {};

TEST_P(PlantedLogFile, IsRefusedWithTheReasonOrAppendedTo) {
  testing_support::SharedPlace place;
  std::string const cannot = place.plant(GetParam(), "quenmix.log");
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  std::string said;
  {
    StdoutCapture out;
    configure("[log]\nfile = " + place.path() + " 20 mosaic\n");
    ik_out(ik::InfoMessage, "mosaic") << "a line of the blend\n";
    said = out.text();
  }
  configure("");  // closes the file
  if (!place.refusal().empty()) {
    EXPECT_EQ(said, "Warning: Could not open log file " + place.path() + ": " + place.refusal() + "\n");
    place.expect_untouched();
    return;
  }
  EXPECT_EQ(said, "");
  std::string const logged = core_test::read_bytes(place.landed());
  EXPECT_EQ(logged.substr(0, place.before().size()), place.before());
  EXPECT_TRUE(ends_with(logged, "{mosaic} a line of the blend\n")) << logged;
}

INSTANTIATE_TEST_SUITE_P(SharedDirectory, PlantedLogFile, ::testing::ValuesIn(testing_support::shared_cases()),
                         testing_support::shared_case_name);

TEST_F(LogTest, ProgramSinksTakeWhatTheirRuleMatches) {
  LogCapture cache_info("cache", ik::InfoMessage);
  LogCapture mosaic_all("mosaic*");
  ik_out(ik::InfoMessage, "cache") << "c20\n";
  ik_out(ik::DebugMessage, "cache") << "c30\n";
  ik_out(ik::EveryMessage, "Mosaic.Blend") << "m100\n";
  ik_out(ik::InfoMessage, "fileio") << "f20\n";
  EXPECT_EQ(cache_info.text(), "c20\n");
  EXPECT_EQ(mosaic_all.text(), "m100\n");
}

TEST(LogRule, WildcardPatterns) {
  struct Case {
    char const* pattern;
    char const* lower_namespace;
    bool matches;
  };
  Case const cases[] = {
      {"*", "anything.at.all", true},
      {"*", "", true},
      {"mosaic", "mosaic", true},
      {"MoSaIc", "mosaic", true},
      {"mosaic", "mosaic.blend", false},
      {"mosaic*", "mosaic.blend", true},
      {"mosaic*", "mosaic", true},
      {"*progress", "fileio.progress", true},
      {"*.progress", "progress", false},
      {"m*c", "mosaic", true},
      {"m*c", "mosaics", false},
      {"*.*", "a.b", true},
      {"*.*", "ab", false},
      {"a**b", "ab", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"", "", true},
      {"", "x", false},
      {"**********", "", true},
      {"****x", "cache", false},
      {"*c*a*c*h*e*", "cache", true},
      {"*a*a*a*b", "aaaaaaaaaa", false},
      {"*aab", "aaaaaab", true},
      {"*ab*ab", "abxabab", true},
      {"*ab*ab", "ababxa", false},
      {"CACHE*", "cache.lines", true},
      {"?", "a", false},  // only '*' is a wildcard
      {"a*", "b", false},
  };
  for (Case const& c : cases) {
    ik::LogRule rule{ik::InfoMessage, c.pattern};
    EXPECT_EQ(rule.matches(ik::InfoMessage, c.lower_namespace), c.matches)
        << "\"" << c.pattern << "\" vs \"" << c.lower_namespace << "\"";
  }
  ik::LogRule rule{ik::DebugMessage, "*"};
  EXPECT_TRUE(rule.matches(ik::DebugMessage, "x"));
  EXPECT_FALSE(rule.matches(ik::DebugMessage + 1, "x"));
}

// The match runs for every message, so it must not backtrack from star to
// star: a rule with a long run of stars once made a two-image blend take
// minutes. These patterns would take longer than the age of the universe by
// trying every way to split the name among the stars; the deadline only
// catches such a hang.
TEST(LogRule, RunsOfStarsDoNotBacktrack) {
  std::string const name(60, 'a');
  std::string const stars(200, '*');
  std::string const alternating = [] {
    std::string p;
    for (int i = 0; i < 30; ++i) p += "*a";
    return p + "*b";
  }();
  auto const outcome = testing_support::in_child(
      [&] {
        std::string seen;
        for (std::string const& pattern : {stars + "x", stars + "a" + stars + "x", alternating})
          seen += ik::LogRule{ik::InfoMessage, pattern}.matches(ik::InfoMessage, name) ? "1" : "0";
        seen += ik::LogRule{ik::InfoMessage, stars + "a" + stars}.matches(ik::InfoMessage, name) ? "1" : "0";
        return seen;
      },
      30);
  EXPECT_EQ(outcome, std::optional<std::string>("0001"));
}

}  // namespace
