// Blend, called in-process: what it writes to standard output, what it
// leaves behind, and repeated calls.
#include "Quenmix.h"

#include <ik/Core/Cache.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/BlendRun.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;

namespace {

// Both sources exist on disk before a test body runs, so a test passes only their paths and
// offsets to blend. They have the same size but are made with different last arguments to noise, 1
// and 2.
struct BlendTest : ::testing::Test {
  // Must stay declared ahead of a and b: members are initialised in declaration order, and both
  // initialisers call tmp.file.
  TempMaskDir tmp;
  std::string a = tmp.file("a.png"), b = tmp.file("b.png");
  void SetUp() override {
    write_image(a, noise(400, 200, 1));
    write_image(b, noise(400, 200, 2));
  }
};

TEST_F(BlendTest, TwoRecordsPrintTheirLinesAndReturnZero) {
  std::string const out = tmp.file("pano.tif");
  // The second image starts at column 300 and is 400 wide, so the panorama ends at column 700,
  // with columns 300 to 399 covered by both.
  BlendRun run = blend(out, {{a, 0, 0}, {b, 300, 0}});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.out, "\nPanorama path " + out + "\nImage creation = " + a + "\nImage creation = " + b +
                         "\nPanorrama has benn created!\n");
  ImageView<Rgba> pano;
  read_image(pano, out);
  EXPECT_EQ(pano.cols(), 700);
  EXPECT_EQ(pano.rows(), 200);
  EXPECT_TRUE(boost::filesystem::exists(tmp.mask(0)));
  EXPECT_TRUE(boost::filesystem::exists(tmp.mask(1)));
  EXPECT_EQ(ik_system_cache().used_size(), 0u);  // every line died with the compositor
}

TEST_F(BlendTest, PercentInAPathIsWrittenAsItIs) {
  // The name holds two printf conversions. If the path were ever used as a format string, they
  // would be consumed instead of appearing unchanged in the output.
  std::string const out = tmp.file("pano%s%d.tif");
  BlendRun run = blend(out, {{a, 0, 0}});
  EXPECT_EQ(run.out, "\nPanorama path " + out + "\nImage creation = " + a + "\nPanorrama has benn created!\n");
}

TEST_F(BlendTest, NegativeOffsetsBlendLikeTheShiftedRecords) {
  // In both calls the second image lies 250 columns right of and 40 rows below the first: 1250 -
  // 1000 and 1040 - 1000 here, 0 + 250 and 0 + 40 below. Only that difference may matter, so the
  // pixels must match exactly.
  blend(tmp.file("shifted.tif"), {{a, 1000, 1000}, {b, 1250, 1040}});
  blend(tmp.file("negative.tif"), {{a, -250, -40}, {b, 0, 0}});
  ImageView<Rgba> x, y;
  read_image(x, tmp.file("shifted.tif"));
  read_image(y, tmp.file("negative.tif"));
  ASSERT_EQ(x.cols(), y.cols());
  ASSERT_EQ(x.rows(), y.rows());
  for (int r = 0; r < x.rows(); ++r)
    for (int c = 0; c < x.cols(); ++c) ASSERT_EQ(x(c, r), y(c, r));
}

TEST_F(BlendTest, TheSameFileTwiceIsTwoSourcesTheLaterWinningTies) {
  BlendRun run = blend(tmp.file("pano.png"), {{a, 0, 0}, {a, 0, 0}});
  EXPECT_EQ(run.result, 0);
  ImageView<float> m0, m1;
  read_image(m0, tmp.mask(0));
  read_image(m1, tmp.mask(1));
  // Samples 16 rows by 24 columns. With both sources at the same place, every pixel is a tie, so a
  // sparse grid is enough.
  for (int r = 0; r < 200; r += 13)
    for (int c = 0; c < 400; c += 17) {
      EXPECT_EQ(m0(c, r), 0.0f);
      EXPECT_EQ(m1(c, r), 255.0f);
    }
}

TEST_F(BlendTest, ASecondCallStartsFromAnEmptyCacheAndOverwritesTheMasks) {
  // Reads the file again at each call, so the result is the mask as the latest blend left it.
  auto mask0 = [&] {
    ImageView<float> m;
    read_image(m, tmp.mask(0));
    return std::vector<float>(m.data(), m.data() + m.cols() * m.rows());
  };
  std::vector<ImageDetails> const second = {{b, 0, 0}, {a, 10, 0}};
  blend(tmp.file("alone.tif"), second);
  std::vector<float> const alone = mask0();

  // Three records, one more than in the other calls, so this call also writes a mask numbered 2
  // that the next one has no reason to touch.
  blend(tmp.file("first.tif"), {{a, 0, 0}, {b, 100, 50}, {a, 200, 0}});
  unsigned long const budget = ik_system_cache().max_size();
  EXPECT_EQ(ik_system_cache().used_size(), 0u);
  EXPECT_EQ(ik_system_cache().valid_head(), nullptr);
  EXPECT_EQ(ik_system_cache().invalid_head(), nullptr);
  // Without this difference the later comparison with alone would prove nothing, since a stale
  // mask would pass it too.
  ASSERT_NE(mask0(), alone);

  EXPECT_EQ(blend(tmp.file("second.tif"), second).result, 0);
  EXPECT_EQ(ik_system_cache().max_size(), budget);
  EXPECT_EQ(mask0(), alone);  // overwritten, and nothing of the first call leaks in
  EXPECT_TRUE(boost::filesystem::exists(tmp.mask(2)));  // the first call's third mask stays
  EXPECT_EQ(read_bytes(tmp.file("second.tif")), read_bytes(tmp.file("alone.tif")));
}

TEST_F(BlendTest, FailuresAndWhatTheyLeave) {
  struct Case {
    std::string name;
    std::vector<ImageDetails> images;
    std::string output;
    std::string message;
    // Tells how far the blend got: a bad source stops it before any mask, a bad output name only
    // after the masks are made.
    bool masks_written;
  };
  // Neither file is created. The name without an extension is refused for its format, while
  // missing.png has a known one and fails only on opening.
  std::string const missing = tmp.file("missing.png"), noext = tmp.file("noext");
  std::vector<Case> cases = {
      {"unknown source extension", {{a, 0, 0}, {tmp.file("a.gif"), 5, 5}}, tmp.file("p.tif"),
       "Unsupported file format: " + tmp.file("a.gif"), false},
      {"source without extension", {{noext, 0, 0}}, tmp.file("p.tif"), "Unsupported file format: " + noext, false},
      {"unreadable source", {{a, 0, 0}, {missing, 5, 5}}, tmp.file("p.tif"),
       "DiskImageResourcePNG: Unable to open file " + missing + ".", false},
      {"unknown output extension", {{a, 0, 0}, {b, 50, 0}}, tmp.file("p.xyz"),
       "Unsupported file format: " + tmp.file("p.xyz"), true},
      {"empty list", {}, tmp.file("p.tif"), "Blend: the list of images is empty", false},
  };
  for (Case const& c : cases) {
    // The case with the unknown output extension leaves this mask behind, and the empty list after
    // it expects none.
    boost::filesystem::remove(tmp.mask(0));
    try {
      blend(c.output, c.images);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (std::exception const& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    EXPECT_FALSE(boost::filesystem::exists(c.output)) << c.name;
    EXPECT_EQ(boost::filesystem::exists(tmp.mask(0)), c.masks_written) << c.name;
    EXPECT_EQ(ik_system_cache().used_size(), 0u) << c.name;
  }
  // The process survives every failure, and the next call succeeds.
  EXPECT_EQ(blend(tmp.file("ok.tif"), {{a, 0, 0}}).result, 0);
}

TEST_F(BlendTest, UnsetTmpdirFailsBeforeAnyMaskFile) {
  ScopedEnv env("TMPDIR", nullptr);
  try {
    blend(tmp.file("p.tif"), {{a, 0, 0}, {b, 50, 0}});
    FAIL();
  } catch (NoImplErr const& e) {
    // The text stops where other failures give a path: the mask's name itself was empty.
    EXPECT_STREQ(e.what(), "Unsupported file format: ");
  }
  EXPECT_FALSE(boost::filesystem::exists(tmp.file("p.tif")));
}

}  // namespace
