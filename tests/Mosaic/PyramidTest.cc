// The source, alpha and pyramid generators.
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/BudgetGuard.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
using Composite = mosaic::ImageComposite<PixelRGBA<float>>;
using mosaic::PositionedImage;

namespace {

// Checks what a composite's cached source, alpha and pyramid lines produce when they are fetched.
// The tests insert images, call prepare(), which leaves one mask file per source in the temporary
// directory, and then dereference or convert a line handle to make it generate. Pyramids are
// compared with the source times its mask, or with a reference built level by level from the same
// mask file. Later tests empty the shared system cache or damage a mask file, then look at
// validity, generation counts and bytes in use. The expect_same helpers demand exact float
// equality, without a tolerance, and stop at the first difference.
void expect_same(ImageView<Rgba> const& a, ImageView<Rgba> const& b) {
  ASSERT_EQ(a.cols(), b.cols());
  ASSERT_EQ(a.rows(), b.rows());
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c)
      for (int k = 0; k < 4; ++k) ASSERT_EQ(a(c, r).ch[k], b(c, r).ch[k]) << c << "," << r << " ch " << k;
}

void expect_same(ImageView<float> const& a, ImageView<float> const& b) {
  ASSERT_EQ(a.cols(), b.cols());
  ASSERT_EQ(a.rows(), b.rows());
  for (int r = 0; r < a.rows(); ++r)
    for (int c = 0; c < a.cols(); ++c) ASSERT_EQ(a(c, r), b(c, r)) << c << "," << r;
}

TEST(Generators, SourceAndAlphaValues) {
  TempMaskDir tmp;
  ImageView<Rgba> im = noise(5, 4, 3);
  // One pixel gets its own alpha, so the alpha line must follow the image's fourth channel and
  // can't pass by being uniformly 1.
  im(2, 2).a() = 0.25f;
  Composite composite;
  composite.insert(im, 0, 0);
  composite.prepare();
  ImageView<Rgba> source = *composite.source_line(0);
  EXPECT_NE(source.data(), im.data());  // a buffer of its own
  expect_same(source, im);
  ImageView<float> alpha = *composite.alpha_line(0);
  ASSERT_EQ(alpha.cols(), 5);
  EXPECT_EQ(alpha(2, 2), 0.25f);
  EXPECT_EQ(alpha(0, 0), 1.0f);
}

TEST(Generators, OneLevelPyramidIsTheSourceTimesTheMaskAsRead) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(noise(6, 5, 1), 0, 0);
  composite.insert(noise(6, 5, 2), 3, 0);  // takes the right half of the overlap
  composite.prepare();
  ASSERT_EQ(composite.get_level_count(), 1);
  boost::shared_ptr<Composite::Pyramid> p = composite.pyramid_line(0);
  ASSERT_EQ(p->bands.size(), 1u);
  ASSERT_EQ(p->mask_levels.size(), 1u);
  ImageView<Rgba> source = *composite.source_line(0);
  ImageView<float> const& mask = p->mask_levels[0].pixels;
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 6; ++c) {
      // Mask samples keep their 0 to 255 scale and are not normalised, so a channel of 0.5 under a
      // mask of 255 becomes 127.5 in the band.
      ASSERT_TRUE(mask(c, r) == 0.0f || mask(c, r) == 255.0f);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(p->bands[0].pixels(c, r).ch[k], source(c, r).ch[k] * mask(c, r));
    }
  EXPECT_EQ(p->bands[0].box, BBox2i(0, 0, 6, 5));
  // The frame is the whole composite, not the source: the second image starts at column 3 and is 6
  // wide, giving 9 columns.
  EXPECT_EQ(p->bands[0].frame_cols, 9);
  EXPECT_EQ(p->bands[0].frame_rows, 5);
}

// Builds the pyramid of an L-level source directly from the positioned-image
// operations, as a reference.
Composite::Pyramid reference_pyramid(ImageView<Rgba> const& source, ImageView<float> const& mask, int fc, int fr,
                                     BBox2i const& box, int levels) {
  std::vector<PositionedImage<Rgba>> g{PositionedImage<Rgba>(fc, fr, copy(source), box)};
  std::vector<PositionedImage<float>> m{PositionedImage<float>(fc, fr, copy(mask), box)};
  // Colour and mask are reduced in step, each level from the one before, so both have the same
  // number of levels.
  for (int j = 1; j < levels; ++j) {
    g.push_back(g[j - 1].reduce());
    m.push_back(m[j - 1].reduce());
  }
  std::vector<PositionedImage<Rgba>> u = g;
  // Runs only after all of g is reduced, so the reduction sees premultiplied colour. Level 0 is
  // skipped and keeps the source's values.
  for (int j = 1; j < levels; ++j) {
    u[j] = PositionedImage<Rgba>(g[j].frame_cols, g[j].frame_rows, copy(g[j].pixels), g[j].box);
    u[j].unpremultiply();
  }
  Composite::Pyramid p;
  for (int j = 0; j < levels; ++j) {
    PositionedImage<Rgba> band(u[j].frame_cols, u[j].frame_rows, copy(u[j].pixels), u[j].box);
    // The coarsest level has no coarser one to subtract and is kept whole. With 3 levels the bands
    // are u0 - expand(u1), u1 - expand(u2) and u2.
    if (j + 1 < levels) band.subtract_expanded(u[j + 1]);
    // The mask is applied after the subtraction. Since band is a copy, u stays unmasked for the
    // other levels.
    band *= m[j];
    p.bands.push_back(band);
    p.mask_levels.push_back(m[j]);
  }
  return p;
}

TEST(Generators, PyramidMatchesTheLevelByLevelDefinition) {
  TempMaskDir tmp;
  ImageView<Rgba> a = noise(40, 34, 5), b = noise(36, 40, 6);
  for (int r = 10; r < 20; ++r)  // a transparent hole, so coarse alphas reach 0 and in between
    for (int c = 5; c < 15; ++c) a(c, r) = {{0, 0, 0, 0}};
  Composite composite;
  composite.insert(a, 3, 0);
  composite.insert(b, 20, 5);
  composite.prepare();
  ASSERT_EQ(composite.get_level_count(), 3);
  for (std::size_t k = 0; k < 2; ++k) {
    boost::shared_ptr<Composite::Pyramid> p = composite.pyramid_line(k);
    ImageView<float> mask;
    // The reference starts from the mask file that prepare() left, so this test covers the pyramid
    // arithmetic, not how the mask was chosen.
    read_image(mask, tmp.mask(unsigned(k)));
    Composite::Pyramid ref = reference_pyramid(k ? b : a, mask, composite.cols(), composite.rows(),
                                               composite.get_source_boxes()[k], 3);
    ASSERT_EQ(p->bands.size(), 3u);
    ASSERT_EQ(p->mask_levels.size(), 3u);
    std::vector<BBox2i> boxes = composite.band_boxes(k);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(p->bands[j].box, ref.bands[j].box);
      EXPECT_EQ(p->bands[j].box, boxes[j]);
      EXPECT_EQ(p->mask_levels[j].box, p->bands[j].box);
      EXPECT_EQ(p->mask_levels[j].frame_cols, p->bands[j].frame_cols);
      EXPECT_EQ(p->mask_levels[j].frame_rows, p->bands[j].frame_rows);
      // Equality is exact, so a change in the order of float operations in the generator can fail
      // here even if the result is mathematically the same.
      expect_same(p->bands[j].pixels, ref.bands[j].pixels);
      expect_same(p->mask_levels[j].pixels, ref.mask_levels[j].pixels);
    }
  }
  // The cached source is never changed by building pyramids.
  expect_same(*composite.source_line(0), a);
}

TEST(Generators, EvictionRegeneratesTheSameValuesAndDeprioritizesTheSource) {
  TempMaskDir tmp;
  BudgetGuard guard;
  Composite composite;
  composite.insert(noise(40, 40, 7), 0, 0);
  composite.insert(noise(40, 40, 8), 20, 20);
  composite.prepare();
  // Holding this pointer keeps the first pyramid alive through the eviction below, so its values
  // can still be compared.
  boost::shared_ptr<Composite::Pyramid> first = composite.pyramid_line(1);
  // The source line was pushed to the eviction end as soon as it was copied.
  EXPECT_EQ(ik_system_cache().valid_tail(), composite.source_line(1).line());
  // A budget of zero pushes out both lines. The valid() calls that follow only inspect the handles
  // and generate nothing.
  ik_system_cache().resize(0);
  EXPECT_FALSE(composite.pyramid_line(1).valid());
  EXPECT_FALSE(composite.source_line(1).valid());
  // The budget has to be back before the next fetch, so that the regenerated lines can stay cached
  // for the checks on them.
  ik_system_cache().resize(guard.saved);
  boost::shared_ptr<Composite::Pyramid> second = composite.pyramid_line(1);
  // One generation before the eviction and one after. The source counts 2 as well, because
  // rebuilding the pyramid needed it again.
  EXPECT_EQ(composite.pyramid_line(1).line()->gen_count(), 2u);
  EXPECT_EQ(composite.source_line(1).line()->gen_count(), 2u);
  EXPECT_EQ(ik_system_cache().valid_tail(), composite.source_line(1).line());
  for (std::size_t j = 0; j < first->bands.size(); ++j) {
    expect_same(first->bands[j].pixels, second->bands[j].pixels);
    expect_same(first->mask_levels[j].pixels, second->mask_levels[j].pixels);
  }
}

TEST(Generators, MissingOrMisshapenMaskFileFailsTheGeneration) {
  TempMaskDir tmp;
  Composite composite;
  composite.insert(noise(8, 6, 1), 0, 0);
  composite.prepare();
  // Removed only after prepare(), so the loss is first noticed when the pyramid is generated.
  boost::filesystem::remove(tmp.mask(0));
  try {
    // Converting the handle to a shared_ptr is what starts the generation, so the exception leaves
    // from this line.
    boost::shared_ptr<Composite::Pyramid> p = composite.pyramid_line(0);
    FAIL();
  } catch (ArgumentErr const& e) {
    EXPECT_EQ(std::string(e.what()), "DiskImageResourcePNG: Unable to open file " + tmp.mask(0) + ".");
  }
  EXPECT_FALSE(composite.pyramid_line(0).valid());
  // A failed attempt still counts as a generation, although the line stays invalid.
  EXPECT_EQ(composite.pyramid_line(0).line()->gen_count(), 1u);
  // A readable file, but 7 columns wide for a source of 8, so the failure comes from its shape and
  // not from opening it.
  ImageView<float> wrong(7, 6);
  write_image(tmp.mask(0), wrong);
  EXPECT_THROW(boost::shared_ptr<Composite::Pyramid>(composite.pyramid_line(0)), ArgumentErr);
  // Neither failure left bytes charged for the pyramid.
  composite.pyramid_line(0).deprioritize();
  // The source line was generated before the failures and remains cached, so its size is all that
  // may still be charged.
  EXPECT_EQ(ik_system_cache().used_size(), composite.source_line(0).size());
}

}  // namespace
