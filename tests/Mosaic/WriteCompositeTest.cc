// Writing the composite: one patch per block of the file, the messages and
// progress of the walk, aborts, and results that do not depend on the block
// size or the cache budget.
#include <ik/Core/Settings.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <cmath>
#include <fstream>

#include "../support/BudgetGuard.h"
#include "../support/Images.h"
#include "../support/LogCapture.h"
#include "../support/RecordingProgress.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
using Composite = mosaic::ImageComposite<PixelRGBA<float>>;

namespace {

int open_file_count() {
  int n = 0;
  for (auto it = boost::filesystem::directory_iterator("/proc/self/fd"); it != boost::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

struct WriteComposite : ::testing::Test {
  TempMaskDir tmp;
  Composite composite;
  // Two overlapping sources making a composite of cols x rows.
  void make(int cols, int rows) {
    int const w = cols * 3 / 5;
    composite.insert(noise(w, rows, 1), 0, 0);
    composite.insert(noise(w, rows, 2), cols - w, 0);
    composite.prepare();
  }
};

TEST_F(WriteComposite, PngIsOneBlockWithItsMessagesAndProgress) {
  make(1000, 700);
  std::string const name = tmp.file("pano.png");
  LogCapture log("fileio");
  RecordingProgress progress;
  write_image(name, composite, progress);
  // The mask files read back while the block is blended log their own lines.
  EXPECT_EQ(log.text().substr(0, log.text().find("\tLoading image: ")),
            "\tSaving image: " + name + "\t1000x700x1  4 channel(s)\n"
            "ImageIO writing block at [0 0]/[700 1000]    size = 1000 x 700\n");
  EXPECT_EQ(progress.reports, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(progress.finished_count, 1);
  // Each pyramid was generated once, for the one patch.
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(composite.pyramid_line(k).line()->gen_count(), 1u);
  // PNG holds straight alpha: an opaque composite reads back as itself, to 8 bits.
  ImageView<Rgba> back;
  read_image(back, name);
  ImageView<Rgba> expect = composite.blend_patch(BBox2i(0, 0, 1000, 700));
  for (int r = 0; r < 700; r += 37)
    for (int c = 0; c < 1000; c += 41)
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(back(c, r).ch[k], expect(c, r).ch[k], 1.0 / 255 + 1e-6);
}

TEST_F(WriteComposite, UpperCaseJpgIsJpegWithThreeChannels) {
  make(1000, 700);
  std::string const name = tmp.file("pano.JPG");
  LogCapture log("fileio");
  write_image(name, composite);
  EXPECT_EQ(log.lines().front(), "\tSaving image: " + name +
                                     "\tDiskImageResourceJPEG: Warning. alpha channel removed.  1000x700x1  3 channel(s)");
}

TEST_F(WriteComposite, TiffIsWrittenInStripsOnePatchEach) {
  make(100, 12);  // 1600 bytes a row: libtiff proposes strips of 5 rows
  std::string const name = tmp.file("pano.tif");
  LogCapture log("fileio");
  RecordingProgress progress;
  write_image(name, composite, progress);
  std::vector<std::string> blocks;
  for (auto const& line : log.lines())
    if (line.rfind("ImageIO", 0) == 0) blocks.push_back(line);
  EXPECT_EQ(blocks, (std::vector<std::string>{"ImageIO writing block at [0 0]/[12 100]    size = 100 x 5",
                                              "ImageIO writing block at [0 5]/[12 100]    size = 100 x 5",
                                              "ImageIO writing block at [0 10]/[12 100]    size = 100 x 5"}));
  EXPECT_EQ(progress.reports, (std::vector<double>{0.0, 0.0, 0.3333333432674408, 0.6666666865348816}));
  EXPECT_EQ(progress.finished_count, 1);
  // The float samples are the composite's, unchanged, whatever the strips.
  ImageView<Rgba> back;
  read_image(back, name);
  ImageView<Rgba> whole = composite.blend_patch(BBox2i(0, 0, 100, 12));
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 100; ++c)
      for (int k = 0; k < 4; ++k) ASSERT_NEAR(back(c, r).ch[k], whole(c, r).ch[k], 1e-6f);
}

TEST_F(WriteComposite, StarInAPngPathNamesOneFile) {
  make(40, 30);
  std::string const name = tmp.file("pano*.png");
  write_image(name, composite);
  EXPECT_TRUE(boost::filesystem::exists(name));
}

TEST_F(WriteComposite, OtherFormatsAndRefusals) {
  make(40, 30);
  for (char const* ext : {".pgm", ".ppm", ".jpeg", ".TIFF"}) {
    write_image(tmp.file(std::string("pano") + ext), composite);
    EXPECT_TRUE(boost::filesystem::exists(tmp.file(std::string("pano") + ext))) << ext;
  }
  struct Case {
    char const* name;
    std::string message;
  };
  for (Case c : {Case{"pano.pbm", "P4 (PBM Binary) is not currently implemented"},
                 Case{"pano.pds", "The PDS driver does not yet support creation of PDS files."},
                 Case{"pano", "Unsupported file format: " + tmp.file("pano")},
                 Case{"pano.gif", "Unsupported file format: " + tmp.file("pano.gif")}}) {
    try {
      write_image(tmp.file(c.name), composite);
      ADD_FAILURE() << c.name;
    } catch (NoImplErr const& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(boost::filesystem::exists(tmp.file(c.name))) << c.name;
  }
}

TEST_F(WriteComposite, AbortFromTheStartBlendsNothingAndClosesTheFile) {
  make(100, 12);
  int const files_before = open_file_count();
  LogCapture log("fileio", DebugMessage);
  RecordingProgress abort(true);
  try {
    write_image(tmp.file("pano.tif"), composite, abort);
    FAIL();
  } catch (Aborted const& e) {
    EXPECT_STREQ(e.what(), "Aborted by ProgressCallback");
  }
  EXPECT_EQ(abort.reports, (std::vector<double>{0.0}));
  EXPECT_EQ(abort.finished_count, 0);
  EXPECT_NE(log.text().find("ImageIO writing block at [0 0]/[12 100]"), std::string::npos);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(composite.pyramid_line(k).line()->gen_count(), 0u);
  EXPECT_EQ(open_file_count(), files_before);
}

// Two overlapping pieces of a real photograph, the second darkened by a
// tenth. Against the photograph itself, a hard cut leaves its error as a step
// between two neighbouring pixels; blended, the error spreads over the
// overlap.
TEST(Seams, BlendingRemovesTheStepOfAHardCut) {
  TempMaskDir tmp;
  ImageView<Rgba> photo;
  read_image(photo, QUENMIX_TEST_DATA_DIR "/photo/water.jpg");
  int const w = 420, overlap = 120, rows = photo.rows();
  ASSERT_GE(photo.cols(), 2 * w - overlap);
  ImageView<Rgba> left = copy(crop(photo, 0, 0, w, rows));
  ImageView<Rgba> right = copy(crop(photo, w - overlap, 0, w, rows));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < w; ++c)
      for (int k = 0; k < 3; ++k) right(c, r).ch[k] *= 0.9f;
  Composite composite;
  composite.insert(left, 0, 0);
  composite.insert(right, w - overlap, 0);
  composite.prepare();
  ImageView<Rgba> blended = composite.blend_patch(BBox2i(0, 0, composite.cols(), rows));
  // The error against the photograph, per column of the overlap (the mean
  // over rows and colours), and its largest step between neighbouring columns.
  auto largest_step = [&](auto const& value) {
    double worst = 0, prev = 0;
    for (int c = w - overlap; c < w; ++c) {
      double e = 0;
      for (int r = 0; r < rows; ++r)
        for (int k = 0; k < 3; ++k) e += value(c, r, k) - photo(c, r).ch[k];
      e /= 3.0 * rows;
      if (c > w - overlap) worst = std::max(worst, std::fabs(e - prev));
      prev = e;
    }
    return worst;
  };
  int const cut = w - overlap / 2;
  double const hard = largest_step([&](int c, int r, int k) {
    return c < cut ? left(c, r).ch[k] : right(c - (w - overlap), r).ch[k];
  });
  double const soft = largest_step([&](int c, int r, int k) { return blended(c, r).ch[k]; });
  EXPECT_GT(hard, 0.03);
  EXPECT_LT(soft, hard / 20) << "blended " << soft << ", hard cut " << hard;
}

TEST(CacheBudget, ConfiguredSmallBudgetWritesTheSameTiff) {
  TempMaskDir tmp;
  BudgetGuard guard;
  auto blend_to = [&](std::string const& name, std::vector<unsigned long>* gen_counts) {
    Composite composite;
    composite.insert(noise(300, 200, 5), 0, 0);
    composite.insert(noise(300, 200, 6), 220, 40);
    composite.prepare();
    write_image(name, composite);
    if (gen_counts)
      for (std::size_t k = 0; k < 2; ++k) gen_counts->push_back(composite.pyramid_line(k).line()->gen_count());
  };
  blend_to(tmp.file("default.tif"), nullptr);
  std::string const config = tmp.file("ikrc");
  std::ofstream(config) << "[general]\nsystem_cache_size = 1000000\n";  // far below two pyramids
  {
    ScopedEnv env("IKRC", config.c_str());
    ik_settings().reload();
    ASSERT_EQ(ik_system_cache().max_size(), 1000000u);
    std::vector<unsigned long> gen_counts;
    blend_to(tmp.file("small.tif"), &gen_counts);
    EXPECT_GT(gen_counts[0] + gen_counts[1], 2u);  // pyramids were evicted and regenerated
  }
  ik_settings().reload();
  ImageView<Rgba> a, b;
  read_image(a, tmp.file("default.tif"));
  read_image(b, tmp.file("small.tif"));
  ASSERT_EQ(a.cols(), b.cols());
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) ASSERT_EQ(a(c, r), b(c, r)) << c << "," << r;  // two sources: bit for bit
}

}  // namespace
