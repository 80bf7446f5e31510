// Mask generation: ownership of overlapping pixels, the mask files and the
// progress reported while they are made.
#include <ik/FileIO/ReadImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/Images.h"
#include "../support/Planted.h"
#include "../support/RecordingProgress.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
using Composite = mosaic::ImageComposite<PixelRGBA<float>>;

namespace {

// A mask file as rows of 0 and 1.
std::vector<std::string> read_mask(std::string const& name) {
  ImageView<float> m;
  read_image(m, name);
  std::vector<std::string> rows;
  for (int r = 0; r < m.rows(); ++r) {
    std::string row;
    for (int c = 0; c < m.cols(); ++c) {
      // Mask files hold just 0 and 255. Any other value would become a '0' in the row below, so it
      // is reported here first.
      EXPECT_TRUE(m(c, r) == 0.0f || m(c, r) == 255.0f) << m(c, r);
      row += m(c, r) == 255.0f ? '1' : '0';
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<double> fractions(std::initializer_list<int> numerators, int total) {
  std::vector<double> out;
  // The tests compare these doubles exactly, so both operands are converted before dividing, and
  // the reported progress has to round to the same values.
  for (int n : numerators) out.push_back(double(n) / double(total));
  return out;
}

TEST(Masks, OneSourceOwnsWhereverItsAlphaIsNotZero) {
  TempMaskDir tmp;
  ImageView<PixelRGBA<float>> im = solid(3, 2);
  im(1, 0) = {{0, 0, 0, 0}};
  // Negative zero compares equal to 0, so this pixel is left unowned just like the one with plain
  // zero alpha.
  im(2, 1) = {{0, 0, 0, -0.0f}};
  Composite composite;
  composite.insert(im, 0, 0);
  RecordingProgress progress;
  composite.prepare(progress);
  EXPECT_EQ(read_mask(tmp.mask(0)), (std::vector<std::string>{"101", "110"}));
  // The expected reports in these tests fit one pattern for n sources: (i * (n + 1) + j + 1) / (n
  // * (n + 1)) after comparing source i with source j, and ((i + 1) * (n + 1)) / (n * (n + 1))
  // once mask i is done. One source has no pairs, leaving only 2/2.
  EXPECT_EQ(progress.reports, fractions({2}, 2));
  EXPECT_EQ(progress.finished_count, 1);
}

TEST(Masks, TwoOverlappingSourcesSplitByDepthTiesToTheLater) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(4, 3), 0, 0);
  composite.insert(solid(4, 3), 2, 0);
  RecordingProgress progress;
  composite.prepare(progress);
  // The sources share columns 2 and 3. In the middle row source 0 has depths 2 and 1 there and
  // source 1 has 1 and 2, so each keeps one pixel. In the outer rows both depths are 1, and the
  // tie goes to the later source.
  EXPECT_EQ(read_mask(tmp.mask(0)), (std::vector<std::string>{"1100", "1110", "1100"}));
  EXPECT_EQ(read_mask(tmp.mask(1)), (std::vector<std::string>{"1111", "0111", "1111"}));
  EXPECT_EQ(progress.reports, fractions({2, 3, 4, 6}, 6));
}

TEST(Masks, ThreeIdenticalSourcesGoToTheLast) {
  TempMaskDir tmp;
  Composite composite;
  for (int i = 0; i < 3; ++i) composite.insert(solid(3, 3), 5, 5);
  RecordingProgress progress;
  composite.prepare(progress);
  std::vector<std::string> const none(3, "000"), all(3, "111");
  EXPECT_EQ(read_mask(tmp.mask(0)), none);
  EXPECT_EQ(read_mask(tmp.mask(1)), none);
  EXPECT_EQ(read_mask(tmp.mask(2)), all);
  // The gaps at 1, 6 and 11 are the steps where a source would be compared with itself.
  EXPECT_EQ(progress.reports, fractions({2, 3, 4, 5, 7, 8, 9, 10, 12}, 12));
}

TEST(Masks, TouchingBoxesAreNotCompared) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(3, 2), 0, 0);
  composite.insert(solid(3, 2), 3, 0);  // ox == Wi
  composite.insert(solid(3, 2), 0, 2);  // oy == Hi
  RecordingProgress progress;
  composite.prepare(progress);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(read_mask(tmp.mask(i)), (std::vector<std::string>{"111", "111"}));
  // The boxes share no pixel, yet the reports equal those of three overlapping sources, so a
  // skipped pair still advances the progress.
  EXPECT_EQ(progress.reports, fractions({2, 3, 4, 5, 7, 8, 9, 10, 12}, 12));
}

TEST(Masks, TransparentSourceNeverTakesAPixel) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(4, 4), 0, 0);
  // Inserted second on purpose: the later source wins ties, but a depth of 0 loses to the depth of
  // at least 1 that every opaque pixel has.
  composite.insert(solid(4, 4, {{0, 0, 0, 0}}), 0, 0);
  composite.prepare();
  EXPECT_EQ(read_mask(tmp.mask(0)), std::vector<std::string>(4, "1111"));
  EXPECT_EQ(read_mask(tmp.mask(1)), std::vector<std::string>(4, "0000"));
}

TEST(Masks, InnerSourceKeepsOnlyWhereItIsDeeper) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(7, 7), 0, 0);
  composite.insert(solid(3, 3), 2, 2);  // depths 1 1 1 / 1 2 1 / 1 1 1 against 3 3 3 / 3 4 3 / 3 3 3
  composite.prepare();
  EXPECT_EQ(read_mask(tmp.mask(1)), std::vector<std::string>(3, "000"));
}

TEST(Masks, TmpdirWithoutTrailingSlashIsAPlainPrefix) {
  TempDir dir;
  boost::filesystem::create_directory(dir.file("sub"));
  ScopedEnv env("TMPDIR", dir.file("sub").c_str());
  Composite composite;
  composite.insert(solid(2, 2), 0, 0);
  composite.prepare();
  // The variable's value and the file name are joined without a separator, so "sub" and
  // "mask.0.png" become a file beside the directory, which itself stays empty.
  EXPECT_TRUE(boost::filesystem::exists(dir.file("submask.0.png")));
  EXPECT_TRUE(boost::filesystem::is_empty(dir.file("sub")));
  EXPECT_EQ(mosaic::mask_file_name(10), dir.file("sub") + "mask.10.png");
}

TEST(Masks, TmpdirUnsetFailsAtSourceZeroWithNoFile) {
  TempDir dir;
  ScopedEnv env("TMPDIR", nullptr);
  EXPECT_EQ(mosaic::mask_file_name(0), "");
  Composite composite;
  composite.insert(solid(4, 3), 0, 0);
  composite.insert(solid(4, 3), 2, 0);
  RecordingProgress progress;
  try {
    composite.prepare(progress);
    FAIL() << "prepare succeeded without TMPDIR";
  } catch (NoImplErr const& e) {
    EXPECT_STREQ(e.what(), "Unsupported file format: ");
  }
  // Source 0's comparisons were reported, then its write failed.
  EXPECT_EQ(progress.reports, fractions({2}, 6));
  EXPECT_EQ(progress.finished_count, 0);
  EXPECT_EQ(ik_system_cache().used_size(), 0u);  // the transient lines are gone
}

TEST(Masks, UnwritableTmpdirFailsWithThePngError) {
  TempDir dir;
  // The directory is never created, and prepare is expected to fail rather than make it.
  std::string const missing = dir.file("missing/");
  ScopedEnv env("TMPDIR", missing.c_str());
  Composite composite;
  composite.insert(solid(2, 2), 0, 0);
  try {
    composite.prepare();
    FAIL();
  } catch (ArgumentErr const& e) {
    EXPECT_EQ(std::string(e.what()), "DiskImageResourcePNG: Unable to open file " + missing + "mask.0.png.");
  }
}

// A thing planted at a mask file's name after preparation is refused when
// the pyramid reads the mask back, however readable the file it leads to.
class PlantedAfterPreparation : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedAfterPreparation, IsRefusedWhenThePyramidReadsTheMaskBack) {
  PlantCase const& c = GetParam();
  TempMaskDir tmp;
  Composite composite;
  composite.insert(solid(4, 3), 0, 0);
  composite.insert(solid(4, 3), 2, 0);
  composite.prepare();
  // What a link or a second name leads to is the true mask.
  Victim const victim(tmp.path(), read_bytes(tmp.mask(0)));
  // The name has to be free before something else can be planted there. The victim above has
  // already taken a copy of the mask's bytes, so the order matters.
  boost::filesystem::remove(tmp.mask(0));
  std::string const cannot = victim.plant(c.kind, tmp.mask(0));
  if (!cannot.empty()) GTEST_SKIP() << cannot;

  // Stays empty when the pyramid is built without an exception, so a planted file that was
  // accepted shows up as a mismatch with the expected error.
  std::string message;
  auto const generate = [&] {
    try {
      *composite.pyramid_line(0);
    } catch (ik::Exception const& e) {
      message = std::string(e.name()) + ": " + e.what();
    }
  };
  // Guards against a read that never returns, which would otherwise stall the whole test run.
  EXPECT_TRUE(returns_in_time(generate, tmp.mask(0))) << "the read hung";
  PngOutcome const expected = careful_png_outcome(c, false, tmp.mask(0));
  EXPECT_EQ(message, expected.kind + ": " + expected.message);
  // A failed generation must leave the line invalid, so that no partly built pyramid is handed out
  // later.
  EXPECT_FALSE(composite.pyramid_line(0).valid());
  victim.expect_untouched(c.kind, tmp.mask(0));
}

INSTANTIATE_TEST_SUITE_P(Masks, PlantedAfterPreparation, ::testing::ValuesIn(plant_cases()), plant_case_name);

}  // namespace
