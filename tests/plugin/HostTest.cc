// quenmix-host end to end: the program loads the plug-in, blends real files
// and reports failures on standard error with its exit status.
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "../support/HostRun.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
namespace fs = boost::filesystem;

namespace {

struct HostTest : ::testing::Test {
  TempDir dir;
  std::string masks = dir.path() + "/";
  void SetUp() override {
    write_image(dir.file("a.png"), noise(400, 200, 1));
    write_image(dir.file("b.png"), noise(400, 200, 2));
  }
  bool exists(std::string const& name) const { return fs::exists(dir.file(name)); }
};

TEST_F(HostTest, TwoRecordsWriteTheirLinesAndThePanorama) {
  HostRun run = run_host(dir.path(), {"pano.tif", "a.png", "0", "0", "b.png", "300", "0"}, masks.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\nPanorama path pano.tif\nImage creation = a.png\nImage creation = b.png\nPanorrama has benn created!\n");
  EXPECT_EQ(run.err, "");
  ImageView<Rgba> pano;
  read_image(pano, dir.file("pano.tif"));
  EXPECT_EQ(pano.cols(), 700);
  EXPECT_EQ(pano.rows(), 200);
  EXPECT_TRUE(exists("mask.0.png"));
  EXPECT_TRUE(exists("mask.1.png"));
}

TEST_F(HostTest, AListFileGivesTheSamePanoramaAndAllowsBlanksInPaths) {
  fs::copy_file(dir.file("b.png"), dir.file("piece b.png"));
  std::ofstream(dir.file("list.txt")) << "a.png 0 0\n\n  piece b.png\t300   0  \n";
  HostRun listed = run_host(dir.path(), {"listed.tif", "--list", "list.txt"}, masks.c_str());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "\nPanorama path listed.tif\nImage creation = a.png\nImage creation = piece b.png"
                        "\nPanorrama has benn created!\n");
  run_host(dir.path(), {"direct.tif", "a.png", "0", "0", "b.png", "300", "0"}, masks.c_str());
  EXPECT_EQ(read_bytes(dir.file("listed.tif")), read_bytes(dir.file("direct.tif")));
}

TEST_F(HostTest, FailuresReachStandardErrorWithStatusOne) {
  struct Case {
    char const* name;
    std::vector<std::string> args;
    bool tmpdir_set;
    std::string message;
    bool masks_written;
  };
  std::vector<Case> const cases = {
      {"unknown source extension", {"p.tif", "a.png", "0", "0", "a.gif", "5", "5"}, true,
       "Unsupported file format: a.gif", false},
      {"unreadable source", {"p.tif", "a.png", "0", "0", "gone.png", "5", "5"}, true,
       "DiskImageResourcePNG: Unable to open file gone.png.", false},
      {"TMPDIR unset", {"p.tif", "a.png", "0", "0", "b.png", "50", "0"}, false, "Unsupported file format: ", false},
      {"unknown output extension", {"p.xyz", "a.png", "0", "0", "b.png", "50", "0"}, true,
       "Unsupported file format: p.xyz", true},
  };
  for (Case const& c : cases) {
    fs::remove(dir.file("mask.0.png"));
    fs::remove(dir.file("mask.1.png"));
    HostRun run = run_host(dir.path(), c.args, c.tmpdir_set ? masks.c_str() : nullptr);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.message + "\n") << c.name;
    EXPECT_EQ(run.out.find("created"), std::string::npos) << c.name;
    EXPECT_FALSE(exists(c.args[0])) << c.name;
    EXPECT_EQ(exists("mask.0.png"), c.masks_written) << c.name;
    EXPECT_EQ(exists("mask.1.png"), c.masks_written) << c.name;
  }
}

TEST_F(HostTest, UsageErrorsExitTwoAndHelpExitsZero) {
  std::vector<std::vector<std::string>> const bad = {
      {},
      {"p.tif"},
      {"p.tif", "a.png", "0"},
      {"p.tif", "a.png", "zero", "0"},
      {"p.tif", "a.png", "0", "4294967296"},
      {"p.tif", "--list"},
      {"p.tif", "--list", "no-such-list.txt"},
      {"--plugin"},
  };
  for (auto const& args : bad) {
    HostRun run = run_host(dir.path(), args, masks.c_str());
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("Usage: quenmix-host"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
  std::ofstream(dir.file("short.txt")) << "a.png 0\n";
  EXPECT_EQ(run_host(dir.path(), {"p.tif", "--list", "short.txt"}, masks.c_str()).status, 2);

  HostRun help = run_host(dir.path(), {"--help"}, masks.c_str());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--list FILE"), std::string::npos);
}

TEST_F(HostTest, AMissingPluginIsReported) {
  HostRun run = run_host(dir.path(), {"--plugin", "nowhere.so", "p.tif", "a.png", "0", "0"}, masks.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot load the plug-in"), std::string::npos);
  EXPECT_FALSE(exists("p.tif"));
}

}  // namespace
