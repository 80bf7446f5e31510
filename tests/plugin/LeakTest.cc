// quenmix-host under valgrind: an end-to-end blend, and one that fails after
// its masks are written, leave no leaked memory and no memory error. Built
// only without the sanitizers, which valgrind cannot run beside.
#include <ik/FileIO/WriteImage.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/HostRun.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;

namespace {

bool have_valgrind() { return std::system("valgrind --version > /dev/null 2>&1") == 0; }

// Exit status 99 for any memory error or a definite or indirect leak.
std::vector<std::string> const valgrind = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                                           "--show-leak-kinds=definite,indirect",
                                           "--errors-for-leak-kinds=definite,indirect"};

TEST(Valgrind, HostBlendsWithoutLeaksOrMemoryErrors) {
  if (!have_valgrind()) GTEST_SKIP() << "valgrind is not installed (scripts/setup installs it)";
  TempDir dir;
  write_image(dir.file("a.png"), noise(96, 64, 1));
  write_image(dir.file("b.png"), noise(96, 64, 2));
  std::string const masks = dir.path() + "/";
  struct Case {
    char const* name;
    std::vector<std::string> args;
    int status;
  };
  for (Case const& c : {Case{"success", {"pano.tif", "a.png", "0", "0", "b.png", "60", "20"}, 0},
                        Case{"failure after the masks", {"pano.xyz", "a.png", "0", "0", "b.png", "60", "20"}, 1}}) {
    HostRun const run = run_host(dir.path(), c.args, masks.c_str(), valgrind);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err.find("=="), std::string::npos) << c.name << "\n" << run.err;  // valgrind's report lines
  }
  EXPECT_TRUE(boost::filesystem::exists(dir.file("pano.tif")));
}

}  // namespace
