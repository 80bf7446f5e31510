// Blend under unusual environments and configurations: TMPDIR, which names
// the mask files, and the configuration file, whose cache budget may be
// anything and may change while a blend runs.
#include "Quenmix.h"

#include <ik/Core/Cache.h>
#include <ik/Core/Settings.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/BlendRun.h"
#include "../support/ConfigFile.h"
#include "../support/Images.h"
#include "../support/InChild.h"
#include "../support/LogCapture.h"
#include "../support/Planted.h"
#include "../support/ReloadAtLogLines.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
namespace fs = boost::filesystem;

namespace {

// Three overlapping sources in a directory of their own.
struct Sources {
  TempDir dir;
  std::string src = dir.path() + "/src";
  std::vector<ImageDetails> records;
  Sources() {
    fs::create_directory(src);
    records = {{src + "/a.png", 0, 0}, {src + "/b.png", 60, 20}, {src + "/c.png", 140, 0}};
    for (unsigned i = 0; i < records.size(); ++i) write_image(records[i].path, noise(96, 64, 10 + i));
  }
  // Every mask file below the directory.
  std::set<std::string> mask_files() const {
    std::set<std::string> found;
    for (fs::recursive_directory_iterator it(dir.path()), end; it != end; ++it)
      if (it->path().filename().string().find("mask.") != std::string::npos) found.insert(it->path().string());
    return found;
  }
  std::string lines(std::string const& out, bool success) const {
    std::string text = "\nPanorama path " + out;
    for (ImageDetails const& r : records) text += "\nImage creation = " + r.path;
    return success ? text + "\nPanorrama has benn created!\n" : text;
  }
};

// The cache holds nothing between calls, and another blend works.
void expect_cache_empty_and_next_blend_works(Sources const& s) {
  EXPECT_EQ(ik_system_cache().used_size(), 0u);
  EXPECT_EQ(ik_system_cache().valid_head(), nullptr);
  EXPECT_EQ(ik_system_cache().invalid_head(), nullptr);
  TempMaskDir masks;
  EXPECT_EQ(blend(masks.file("next.tif"), s.records).result, 0);
  EXPECT_TRUE(fs::exists(masks.mask(2)));
}

// Changes the working directory for a scope.
class ScopedCwd {
public:
  explicit ScopedCwd(std::string const& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(m_old); }

private:
  fs::path m_old;
};

// ---- TMPDIR ----

struct TmpdirCase {
  char const* name;
  std::optional<std::string> value;  // "{dir}" stands for the test's directory; none: unset
  std::string kind;                  // "success" or the exception's class
  std::string message;
  std::vector<std::string> masks;  // the mask files left, and no others
};

void PrintTo(TmpdirCase const& c, std::ostream* os) { *os << c.name; }

std::string const cannot_open = "DiskImageResourcePNG: Unable to open file ";

std::vector<TmpdirCase> const tmpdir_cases = {
    {"Unset", std::nullopt, "NoImplErr", "Unsupported file format: ", {}},
    // Empty: the names have no directory, so they land in the working directory.
    {"Empty", "", "success", "", {"{dir}/cwd/mask.0.png", "{dir}/cwd/mask.1.png", "{dir}/cwd/mask.2.png"}},
    // Used as it is, so without a separator it is a prefix of the names.
    {"WithoutTrailingSlash", "{dir}/tmp", "success", "",
     {"{dir}/tmpmask.0.png", "{dir}/tmpmask.1.png", "{dir}/tmpmask.2.png"}},
    {"MissingDirectory", "{dir}/missing/", "ArgumentErr", cannot_open + "{dir}/missing/mask.0.png.", {}},
    {"PrefixInAMissingDirectory", "{dir}/missing/tmp", "ArgumentErr", cannot_open + "{dir}/missing/tmpmask.0.png.",
     {}},
    {"AFileNotADirectory", "{dir}/src/a.png/", "ArgumentErr", cannot_open + "{dir}/src/a.png/mask.0.png.", {}},
    {"ReadOnlyDirectory", "{dir}/ro/", "ArgumentErr", cannot_open + "{dir}/ro/mask.0.png.", {}},
};

class Tmpdir : public ::testing::TestWithParam<TmpdirCase> {};

TEST_P(Tmpdir, CallerSeesTheOutcomeAndTheNextBlendWorks) {
  TmpdirCase const& c = GetParam();
  Sources s;
  auto expand = [&](std::string text) { return boost::algorithm::replace_all_copy(text, "{dir}", s.dir.path()); };
  fs::create_directory(s.dir.file("cwd"));
  std::string const ro = s.dir.file("ro");
  fs::create_directory(ro);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  struct Writable {
    std::string dir;
    ~Writable() { chmod(dir.c_str(), 0755); }  // so that the directory can be removed
  } writable{ro};
  if (std::string(c.name) == "ReadOnlyDirectory" && access(ro.c_str(), W_OK) == 0)
    GTEST_SKIP() << "this user may write into a read-only directory (root)";

  std::string const out = s.dir.file("pano.tif");
  Thrown t;
  {
    std::optional<std::string> const value = c.value ? std::optional<std::string>(expand(*c.value)) : std::nullopt;
    ScopedEnv env("TMPDIR", value ? value->c_str() : nullptr);
    ScopedCwd cwd(s.dir.file("cwd"));
    t = blend_outcome(out, s.records);
  }
  EXPECT_EQ(t.kind, c.kind);
  EXPECT_EQ(t.message, expand(c.message));
  EXPECT_EQ(t.out, s.lines(out, c.kind == "success"));
  std::set<std::string> expected;
  for (std::string const& m : c.masks) expected.insert(expand(m));
  EXPECT_EQ(s.mask_files(), expected);
  EXPECT_EQ(fs::exists(out), c.kind == "success");
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Blend, Tmpdir, ::testing::ValuesIn(tmpdir_cases),
                         [](::testing::TestParamInfo<TmpdirCase> const& info) { return info.param.name; });

// In a shared TMPDIR another user may leave anything at a mask file's name
// before the blend: the blend refuses it, before any pixel of the panorama,
// and leaves alone whatever it leads to.
class PlantedMask : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedMask, IsRefusedBeforeThePanoramaAndWhatItLeadsToIsUntouched) {
  PlantCase const& c = GetParam();
  Sources s;
  std::string const tmp = s.dir.file("tmp");
  fs::create_directory(tmp);
  std::string const planted = tmp + "/mask.1.png";
  Victim const victim(s.dir.path(), "a file of the blending user\n");
  std::string const cannot = victim.plant(c.kind, planted);
  if (!cannot.empty()) GTEST_SKIP() << cannot;

  std::string const out = s.dir.file("pano.tif");
  Thrown t;
  {
    ScopedEnv env("TMPDIR", (tmp + "/").c_str());
    EXPECT_TRUE(returns_in_time([&] { t = blend_outcome(out, s.records); }, planted)) << "the blend hung";
  }
  PngOutcome const expected = careful_png_outcome(c, true, planted);
  EXPECT_EQ(t.kind, expected.kind);
  EXPECT_EQ(t.message, expected.message);
  EXPECT_EQ(t.out, s.lines(out, false));
  // Source 0's mask was written before source 1's name was refused.
  EXPECT_TRUE(fs::is_regular_file(tmp + "/mask.0.png"));
  EXPECT_FALSE(fs::exists(tmp + "/mask.2.png"));
  EXPECT_FALSE(fs::exists(out));
  victim.expect_untouched(c.kind, planted);
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Blend, PlantedMask, ::testing::ValuesIn(plant_cases()), plant_case_name);

// A mask file's name that is a source or the panorama: refused before any
// mask is written, naming both, where the mask would write over the source
// (so far with success reported) or the panorama over the mask it reads
// back (so far failing late). Nothing is written or changed.
struct MaskNameCase {
  char const* name;
  // Places the sources and the panorama ({tmp} is TMPDIR, {dir} the test's
  // directory), from the three sources at {src}/a.png, b.png, c.png.
  std::function<void(Sources const&, std::string const& tmp, std::vector<ImageDetails>&, std::string& out)> arrange;
  std::string message;  // empty: the blend succeeds
};

void PrintTo(MaskNameCase const& c, std::ostream* os) { *os << c.name; }

std::string const overwritten = "\", which preparing the blend would write over.";
std::string const read_back = "\", which the blend reads back while it writes the panorama.";

std::vector<MaskNameCase> const mask_name_cases = {
    {"ASourceStoredAtAMaskName",
     [](Sources const& s, std::string const& tmp, std::vector<ImageDetails>& records, std::string&) {
       fs::copy_file(s.records[0].path, tmp + "/mask.2.png");
       records[0].path = tmp + "/mask.2.png";
     },
     "Blend: the source \"{tmp}/mask.2.png\" is the same file as the mask file \"{tmp}/mask.2.png" + overwritten},
    {"ASourceWithASecondNameThatIsAMaskName",
     [](Sources const& s, std::string const& tmp, std::vector<ImageDetails>&, std::string&) {
       fs::create_hard_link(s.records[1].path, tmp + "/mask.1.png");
     },
     "Blend: the source \"{src}/b.png\" is the same file as the mask file \"{tmp}/mask.1.png" + overwritten},
    {"ASourceThroughALinkToAMaskName",
     [](Sources const& s, std::string const& tmp, std::vector<ImageDetails>& records, std::string&) {
       fs::copy_file(s.records[1].path, tmp + "/mask.0.png");
       fs::create_symlink(tmp + "/mask.0.png", s.src + "/link.png");
       records[1].path = s.src + "/link.png";
     },
     "Blend: the source \"{src}/link.png\" is the same file as the mask file \"{tmp}/mask.0.png" + overwritten},
    {"APanoramaAtAMaskNameLeftByAnEarlierBlend",
     [](Sources const&, std::string const& tmp, std::vector<ImageDetails>&, std::string& out) {
       std::ofstream(tmp + "/mask.0.png") << "an earlier blend's mask";
       out = tmp + "/mask.0.png";
     },
     "Blend: the panorama \"{tmp}/mask.0.png\" is the same file as the mask file \"{tmp}/mask.0.png" + read_back},
    {"APanoramaAtAMaskNameNotMadeYet",
     [](Sources const&, std::string const& tmp, std::vector<ImageDetails>&, std::string& out) {
       out = tmp + "/mask.1.png";
     },
     "Blend: the panorama \"{tmp}/mask.1.png\" is the same file as the mask file \"{tmp}/mask.1.png" + read_back},
    {"APanoramaAtAMaskNameNotMadeYetThroughALinkedDirectory",
     [](Sources const& s, std::string const& tmp, std::vector<ImageDetails>&, std::string& out) {
       fs::create_directory_symlink(tmp, s.dir.file("linked"));
       out = s.dir.file("linked/./mask.2.png");
     },
     "Blend: the panorama \"{dir}/linked/./mask.2.png\" is the same file as the mask file \"{tmp}/mask.2.png" +
         read_back},
    // Names like the masks' that no mask of this blend has.
    {"NamesThatOnlyLookLikeMaskNames",
     [](Sources const& s, std::string const& tmp, std::vector<ImageDetails>& records, std::string& out) {
       fs::copy_file(s.records[0].path, tmp + "/mask.3.png");  // there are three sources
       fs::copy_file(s.records[1].path, s.src + "/mask.1.png");  // another directory
       fs::copy_file(s.records[2].path, tmp + "/mask.01.png");
       records = {{tmp + "/mask.3.png", 0, 0}, {s.src + "/mask.1.png", 60, 20}, {tmp + "/mask.01.png", 140, 0}};
       out = tmp + "/mask.2.tif";
     },
     ""},
};

// Every regular file below dir, links not followed, with its bytes.
std::map<std::string, std::string> files_below(std::string const& dir) {
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    if (fs::is_regular_file(it->symlink_status())) files[it->path().string()] = read_bytes(it->path().string());
  return files;
}

// The files of `before` that `after` lacks or holds changed, and those it adds.
std::vector<std::string> changed(std::map<std::string, std::string> const& before,
                                 std::map<std::string, std::string> const& after) {
  std::vector<std::string> paths;
  for (auto const& [path, bytes] : before)
    if (!after.count(path) || after.at(path) != bytes) paths.push_back(path + " changed");
  for (auto const& entry : after)
    if (!before.count(entry.first)) paths.push_back(entry.first + " written");
  return paths;
}

class MaskName : public ::testing::TestWithParam<MaskNameCase> {};

TEST_P(MaskName, ThatIsASourceOrThePanoramaIsRefusedBeforeAnythingIsWritten) {
  MaskNameCase const& c = GetParam();
  Sources s;
  std::string const tmp = s.dir.file("tmp");
  fs::create_directory(tmp);
  std::vector<ImageDetails> records = s.records;
  std::string out = s.dir.file("pano.png");
  c.arrange(s, tmp, records, out);
  std::map<std::string, std::string> const before = files_below(s.dir.path());

  Thrown t;
  {
    ScopedEnv env("TMPDIR", (tmp + "/").c_str());
    t = blend_outcome(out, records);
  }
  std::map<std::string, std::string> const after = files_below(s.dir.path());
  if (c.message.empty()) {
    EXPECT_EQ(t.kind, "success") << t.message;
    std::vector<std::string> written;
    for (unsigned i = 0; i < 3; ++i) written.push_back(tmp + "/mask." + std::to_string(i) + ".png written");
    written.push_back(out + " written");
    std::sort(written.begin(), written.end());
    std::vector<std::string> seen = changed(before, after);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, written) << "only the masks and the panorama are written";
  } else {
    auto expand = [&](std::string text) {
      boost::algorithm::replace_all(text, "{tmp}", tmp);
      boost::algorithm::replace_all(text, "{src}", s.src);
      boost::algorithm::replace_all(text, "{dir}", s.dir.path());
      return text;
    };
    EXPECT_EQ(t.kind, "ArgumentErr");
    EXPECT_EQ(t.message, expand(c.message));
    EXPECT_EQ(t.out.find("created"), std::string::npos);
    EXPECT_EQ(changed(before, after), std::vector<std::string>());
  }
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Blend, MaskName, ::testing::ValuesIn(mask_name_cases),
                         [](::testing::TestParamInfo<MaskNameCase> const& info) { return info.param.name; });

// ---- The configuration file ----

// Points IKRC at a file of the test's own, starting empty, and leaves the
// default budget behind.
class ConfigFixture : public ::testing::Test {
protected:
  void SetUp() override {
    configure("");
    ik_settings().set_system_cache_size(Settings::default_system_cache_size);
    ASSERT_EQ(blend(masks.file("default.tif"), s.records).result, 0);
    read_image(reference, masks.file("default.tif"));
  }
  void TearDown() override {
    configure("");
    ik_settings().set_system_cache_size(Settings::default_system_cache_size);
  }
  // Rewrites the file and makes the settings read it now; returns what the
  // reading wrote to standard output.
  std::string configure(std::string const& text) {
    write_config(config, text);
    return configure_without_writing();
  }
  // Makes the settings read the file that IKRC names now.
  std::string configure_without_writing() {
    ::testing::internal::CaptureStdout();
    ik_settings().reload();
    return ::testing::internal::GetCapturedStdout();
  }
  // Blends the sources and compares the panorama with the default budget's.
  BlendRun blend_and_compare(std::string const& name) {
    std::string const out = masks.file(name);
    BlendRun run = blend(out, s.records);
    EXPECT_EQ(run.result, 0);
    ImageView<Rgba> pano;
    read_image(pano, out);
    EXPECT_EQ(pano.cols(), reference.cols());
    EXPECT_EQ(pano.rows(), reference.rows());
    EXPECT_LE(max_difference(pano, reference), 1e-6);
    return run;
  }

  Sources s;
  TempMaskDir masks;
  std::string config = s.dir.file("ikrc");
  ScopedEnv env{"IKRC", config.c_str()};
  ImageView<Rgba> reference;
};

// Drops the over-budget warnings from a blend's standard output.
std::string without_budget_warnings(std::string const& out, int* count) {
  // The log's console adds its own "Warning: " to the cache's text.
  std::string const warning = "Warning: Warning: Cached object (";
  std::string kept;
  *count = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t const w = out.find(warning, pos);
    if (w == std::string::npos) {
      kept += out.substr(pos);
      break;
    }
    kept += out.substr(pos, w - pos);
    std::size_t const end = out.find('\n', w);
    EXPECT_NE(end, std::string::npos);
    pos = end == std::string::npos ? out.size() : end + 1;
    ++*count;
  }
  return kept;
}

struct ConfigCase {
  char const* name;
  std::string text;
  unsigned long budget;      // what the system cache's budget becomes
  std::string warning;       // what reading the file writes ("{config}" stands for its path)
  bool over_budget_warnings;  // whether the blend warns of values larger than the budget
  std::string log_file = "";  // a log file the configuration names, and a line it must hold
  std::string logged = "";
};

void PrintTo(ConfigCase const& c, std::ostream* os) { *os << c.name; }

unsigned long const default_budget = Settings::default_system_cache_size;

std::vector<ConfigCase> const config_cases = {
    {"UnclosedSection", "[general\nsystem_cache_size = 1000\n", default_budget,
     "Warning: Could not read configuration file {config}: ", false},
    {"NotASetting", "[general]\nthis line says nothing\n", default_budget,
     "Warning: Could not read configuration file {config}: ", false},
    {"NotANumber", "[general]\nsystem_cache_size = lots\n", default_budget,
     "Warning: In {config}: general.system_cache_size must be a byte count, not \"lots\"\n", false},
    {"Negative", "[general]\nsystem_cache_size = -1\n", default_budget,
     "Warning: In {config}: general.system_cache_size must be a byte count, not \"-1\"\n", false},
    {"BeyondTheLargestCount", "[general]\nsystem_cache_size = 18446744073709551616\n", default_budget,
     "Warning: In {config}: general.system_cache_size must be a byte count, not \"18446744073709551616\"\n",
     false},
    {"Zero", budget_config(0), 0, "", true},
    {"OneByte", budget_config(1), 1, "", true},
    {"BelowOnePyramid", budget_config(100000), 100000, "", true},
    {"TheLargestCount", budget_config(ULONG_MAX), ULONG_MAX, "", false},
    // Every line of every namespace, the cache's too, into a file as the blend runs.
    {"EveryLineToALogFile", "[log]\nfile = {config}.log 100 *\n", default_budget, "", false, "{config}.log",
     "{cache} Cache allocated "},
    {"ALogFileThatCannotBeOpened", "[log]\nfile = {config}/no/such.log 100 *\n", default_budget,
     "Warning: Could not open log file {config}/no/such.log\n", false},
};

class Config : public ConfigFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Config, BlendGivesTheDefaultBudgetsPanorama) {
  ConfigCase const& c = GetParam();
  auto expand = [&](std::string const& text) { return boost::algorithm::replace_all_copy(text, "{config}", config); };
  std::string const said = configure(expand(c.text));
  std::string const warning = expand(c.warning);
  if (warning.empty()) {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_EQ(said.substr(0, warning.size()), warning);
  }
  EXPECT_EQ(ik_system_cache().max_size(), c.budget);
  BlendRun const run = blend_and_compare("configured.tif");
  int warnings = 0;
  EXPECT_EQ(without_budget_warnings(run.out, &warnings), s.lines(masks.file("configured.tif"), true));
  EXPECT_EQ(warnings > 0, c.over_budget_warnings) << run.out;
  if (!c.log_file.empty()) {
    EXPECT_NE(read_bytes(expand(c.log_file)).find(c.logged), std::string::npos) << c.logged;
  }
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Blend, Config, ::testing::ValuesIn(config_cases),
                         [](::testing::TestParamInfo<ConfigCase> const& info) { return info.param.name; });

// Every line that a log file's rule takes is in the file when the blend
// returns, the last ones, about writing the panorama, too.
TEST_F(ConfigFixture, LogFileHoldsEveryLineOfTheBlend) {
  std::string const log_file = config + ".log";
  ASSERT_EQ(configure("[log]\nfile = " + log_file + " 40 *\n"), "");
  LogCapture shown("*", VerboseDebugMessage);
  blend_and_compare("logged.tif");
  std::vector<std::string> logged;
  std::istringstream in(read_bytes(log_file));
  for (std::string line; std::getline(in, line);) {
    std::size_t const text = line.find("} ");  // after the time and the namespace
    logged.push_back(text == std::string::npos ? line : line.substr(text + 2));
  }
  std::vector<std::string> const lines = shown.lines();
  EXPECT_GT(lines.size(), 40u);
  ASSERT_EQ(logged.size(), lines.size()) << "the last line shown: " << lines.back();
  EXPECT_EQ(logged, lines);
}

// A configuration file that is no regular file of bounded size, or a log
// file that would block, is warned about once and ignored; the blend runs
// with the budget as it was. Each case runs in a child, so a hang fails it.
struct UnreadableCase {
  char const* name;
  std::string ikrc;     // the file IKRC names; "{dir}" for the test's directory
  std::string text;     // if not empty, written to that file
  std::string warning;  // after "Warning: "
};

void PrintTo(UnreadableCase const& c, std::ostream* os) { *os << c.name; }

std::vector<UnreadableCase> const unreadable_cases = {
    {"AFifo", "{dir}/fifo", "", "Could not read configuration file {dir}/fifo: it is not a regular file"},
    {"DevZero", "/dev/zero", "", "Could not read configuration file /dev/zero: it is not a regular file"},
    {"OverTheSizeLimit", "{dir}/large", std::string(Settings::max_config_bytes + 1, '#'),
     "Could not read configuration file {dir}/large: it is larger than 1048576 bytes"},
    {"ALogFileThatIsAFifo", "{dir}/ikrc", "[log]\nfile = {dir}/fifo 40 *\n",
     "Could not open log file {dir}/fifo"},
};

class UnreadableConfig : public ConfigFixture, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableConfig, IsWarnedAboutOnceAndTheBlendWorks) {
  UnreadableCase const& c = GetParam();
  auto expand = [&](std::string const& text) {
    return boost::algorithm::replace_all_copy(text, "{dir}", s.dir.path());
  };
  ASSERT_EQ(mkfifo(s.dir.file("fifo").c_str(), 0600), 0);
  std::string const ikrc = expand(c.ikrc);
  if (!c.text.empty()) write_config(ikrc, expand(c.text));
  std::string const out = masks.file("configured.tif");
  std::optional<std::string> const seen = in_child([&] {
    ScopedEnv env("IKRC", ikrc.c_str());
    std::string const said = configure_without_writing();
    BlendRun const run = blend(out, s.records);
    return said + "again: " + configure_without_writing() + "result " + std::to_string(run.result) +
           "\nbudget " + std::to_string(ik_system_cache().max_size()) + "\n" + run.out;
  });
  EXPECT_EQ(seen, "Warning: " + expand(c.warning) + "\nagain: result 0\nbudget " +
                      std::to_string(default_budget) + "\n" + s.lines(out, true));
  ImageView<Rgba> pano;
  read_image(pano, out);
  EXPECT_LE(max_difference(pano, reference), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Blend, UnreadableConfig, ::testing::ValuesIn(unreadable_cases),
                         [](::testing::TestParamInfo<UnreadableCase> const& info) { return info.param.name; });

// A budget change while the blend runs, on its own thread as the periodic
// re-read of the file would bring it: at chosen log lines the file is
// rewritten and read at once.
struct ChangeCase {
  char const* name;
  std::string log_namespace;
  std::deque<ReloadingBuf::Step> steps;  // taken in turn, round and round
};

void PrintTo(ChangeCase const& c, std::ostream* os) { *os << c.name; }

std::vector<ChangeCase> const change_cases = {
    // Before every block of the panorama and of the mask files: nothing is
    // being generated, and the change evicts at once.
    {"BetweenBlocks", "fileio",
     {{"ImageIO writing block", 0},
      {"ImageIO writing block", 30000},
      {"ImageIO writing block", ULONG_MAX},
      {"ImageIO writing block", 1}}},
    // Inside the cache's own operations, with its mutex held: the change is
    // applied when the mutex is released. Never below the 261488 bytes that
    // may be generating at once (a pyramid and its source), except as the
    // lines are destroyed (see DeferredBelowWhatIsBeingGeneratedFailsTheBlend).
    {"InsideTheCache", "cache",
     {{"Cache allocated", 261488},
      {"Cache invalidating", 400000},
      {"Cache deallocated", ULONG_MAX},
      {"Cache destroying", 1},
      {"Cache allocated", 300000}}},
    // While a pyramid is generated and its bytes (163184) are charged: the
    // change evicts every other value at once. (A budget below those bytes
    // fails; see BudgetChangeInsideAGeneration.)
    {"WhileAPyramidIsGenerated", "mosaic",
     {{"ImageComposite generating pyramid", 163184},
      {"ImageComposite generating pyramid", 400000},
      {"ImageComposite generating pyramid", ULONG_MAX},
      {"ImageComposite generating pyramid", 170000}}},
};

class BudgetChange : public ConfigFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(BudgetChange, BlendGivesTheDefaultBudgetsPanorama) {
  ChangeCase const& c = GetParam();
  BlendRun run;
  std::size_t fired = 0;
  {
    ReloadAtLogLines reload(c.log_namespace, config, c.steps, /*cycle=*/true);
    run = blend_and_compare("changing.tif");
    fired = reload.buf().fired();
    EXPECT_EQ(reload.buf().failures(), std::vector<std::string>{});
  }
  EXPECT_GT(fired, c.steps.size());  // every step came, some more than once
  int warnings = 0;
  EXPECT_EQ(without_budget_warnings(run.out, &warnings), s.lines(masks.file("changing.tif"), true));
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Blend, BudgetChange, ::testing::ValuesIn(change_cases),
                         [](::testing::TestParamInfo<ChangeCase> const& info) { return info.param.name; });

// A view of an image that applies the next of a list of budgets through the
// configuration file every time its pixels are copied out. The change then
// arrives in the middle of a cache value's generation (a distance image, a
// source alone, or a source inside its pyramid), where the periodic re-read
// of the file may bring it, and a failure leaves through the generation.
struct ReloadingSource : ImageViewBase<ReloadingSource> {
  using pixel_type = Rgba;
  using prerasterize_type = ImageView<Rgba>;
  ImageView<Rgba> image;
  std::function<void()> before_copy;
  int cols() const { return image.cols(); }
  int rows() const { return image.rows(); }
  int planes() const { return 1; }
  Rgba operator()(int c, int r, int p = 0) const { return image(c, r, p); }
  ImageView<Rgba> prerasterize(BBox2i const&) const { return image; }
  template <class DestT>
  void rasterize(DestT const& dest, BBox2i const& box) const {
    before_copy();
    image.rasterize(dest, box);
  }
};

struct GenerationCase {
  char const* name;
  std::vector<unsigned long> budgets;  // one per copy of a source; the last repeats
  std::string fails_in;                // "", "prepare" or "write"
};

void PrintTo(GenerationCase const& c, std::ostream* os) { *os << c.name; }

// A source is 98304 bytes, its distance image 24576, its pyramid 163184: at
// most a pyramid and its source, 261488 bytes, are being generated at once.
std::vector<GenerationCase> const generation_cases = {
    {"NeverBelowWhatIsBeingGenerated", {261488, 400000, ULONG_MAX, 300000, 261488}, ""},
    // The first copy is for source 0's distance image.
    {"BelowADistanceImageWhileMasksAreMade", {0}, "prepare"},
    // Three copies make the distance images; the fourth makes source 0
    // for its pyramid, 261488 bytes charged.
    {"BelowAPyramidWhileThePanoramaIsWritten", {ULONG_MAX, ULONG_MAX, ULONG_MAX, 100000}, "write"},
};

class BudgetChangeInsideAGeneration : public ConfigFixture, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(BudgetChangeInsideAGeneration, FailsOnlyBelowTheBytesBeingGenerated) {
  GenerationCase const& c = GetParam();
  std::size_t copies = 0;
  auto apply_next_budget = [&] {
    write_config(config, budget_config(c.budgets[std::min(copies++, c.budgets.size() - 1)]));
    ik_settings().reload();
  };
  std::string const out = masks.file("changing.tif");
  std::string failed_in, message;
  {
    mosaic::ImageComposite<Rgba> composite;
    for (ImageDetails const& r : s.records) {
      ReloadingSource source;
      read_image(source.image, r.path);
      source.before_copy = apply_next_budget;
      composite.insert(ImageViewRef<Rgba>(source), r.x, r.y);
    }
    try {
      failed_in = "prepare";
      composite.prepare();
      failed_in = "write";
      write_image(out, composite);
      failed_in = "";
    } catch (LogicErr const& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(failed_in, c.fails_in);
  if (c.fails_in.empty()) {
    EXPECT_GT(copies, c.budgets.size());
    ImageView<Rgba> pano;
    read_image(pano, out);
    EXPECT_LE(max_difference(pano, reference), 1e-6);
  } else {
    EXPECT_EQ(message, "Cache is empty but has nonzero size!");
    EXPECT_EQ(ik_system_cache().max_size(), c.budgets.back());  // the new budget stays
  }
  expect_cache_empty_and_next_blend_works(s);
}

// The same change noticed at the cache's own line about the charge, written
// under its mutex: it is applied when the mutex is released, and the blend
// fails as it does when the change arrives inside the generation.
TEST_F(ConfigFixture, DeferredBelowWhatIsBeingGeneratedFailsTheBlend) {
  Thrown thrown;
  {
    ReloadAtLogLines reload("cache", config, {{"Cache allocated", 0}});
    thrown = blend_outcome(masks.file("deferred.tif"), s.records);
    EXPECT_EQ(reload.buf().fired(), 1u);
  }
  EXPECT_EQ(thrown.kind, "LogicErr");
  EXPECT_EQ(thrown.message, "Cache is empty but has nonzero size!");
  EXPECT_EQ(ik_system_cache().max_size(), 0u);  // the new budget stays
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Compositor, BudgetChangeInsideAGeneration, ::testing::ValuesIn(generation_cases),
                         [](::testing::TestParamInfo<GenerationCase> const& info) { return info.param.name; });

}  // namespace
