// Blend with unusual lists of sources: what the caller sees, what is left on
// disk, and that the next call in the same process still succeeds.
#include "Quenmix.h"

#include <ik/Core/Cache.h>
#include <ik/Core/Memory.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>
#include <ik/Mosaic/ImageComposite.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <regex>

#include "../support/BlendRun.h"
#include "../support/HostRun.h"
#include "../support/Images.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
namespace fs = boost::filesystem;

namespace {

// Sources of every shape the cases need, written once per test.
struct Sources {
  TempMaskDir tmp;
  std::string a = tmp.file("a.png"), b = tmp.file("b.png"), dot = tmp.file("dot.png"),
              row = tmp.file("row.png"), column = tmp.file("column.png"), clear = tmp.file("clear.png"),
              square = tmp.file("square.png");
  Sources() {
    write_image(a, noise(64, 48, 1));
    write_image(b, noise(64, 48, 2));
    write_image(dot, noise(1, 1, 3));
    write_image(row, noise(7, 1, 4));
    write_image(column, noise(1, 7, 5));
    write_image(square, noise(2, 2, 6));
    write_image(clear, solid(40, 30, Rgba{{0, 0, 0, 0}}));
  }
  static ImageView<Rgba> load(std::string const& name) {
    ImageView<Rgba> image;
    read_image(image, name);
    return image;
  }
  int mask_files() const {
    int n = 0;
    for (fs::directory_iterator it(tmp.path()), end; it != end; ++it)
      if (it->path().filename().string().rfind("mask.", 0) == 0) ++n;
    return n;
  }
};

// The cache holds nothing between calls, and another blend succeeds.
void expect_cache_empty_and_next_blend_works(Sources& s) {
  EXPECT_EQ(ik_system_cache().used_size(), 0u);
  EXPECT_EQ(ik_system_cache().valid_head(), nullptr);
  EXPECT_EQ(ik_system_cache().invalid_head(), nullptr);
  std::string const next = s.tmp.file("next.tif");
  EXPECT_EQ(blend(next, {{s.a, 0, 0}, {s.b, 40, 10}}).result, 0);
  ImageView<Rgba> pano;
  read_image(pano, next);
  EXPECT_EQ(pano.cols(), 104);
  EXPECT_EQ(pano.rows(), 58);
}

struct ListCase {
  char const* name;
  std::function<std::vector<ImageDetails>(Sources const&)> records;
  std::string kind;  // "success" or the exception's class
  std::string message;
  int masks;  // mask files left behind
  // On success: checks the panorama (read back from the TIFF).
  std::function<void(Sources&, ImageView<Rgba> const&)> check;
};

// Where one source alone covers a pixel the panorama reproduces it; a
// little more than 8-bit rounding allows for the pyramid's float sums.
double const reproduced = 2e-6;

void expect_alone_where_placed(Sources&, ImageView<Rgba> const& pano, std::string const& file, int x, int y) {
  EXPECT_LE(max_difference(pano, Sources::load(file), x, y), reproduced) << file << " at " << x << "," << y;
}

void expect_transparent(ImageView<Rgba> const& pano, BBox2i const& box) {
  for (int r = box.min().y(); r < box.max().y(); ++r)
    for (int c = box.min().x(); c < box.max().x(); ++c)
      for (int k = 0; k < 4; ++k) ASSERT_EQ(pano(c, r).ch[k], 0.0f) << c << "," << r;
}

// The same records moved so that the union starts at (0, 0) blend alike.
void expect_like(Sources& s, ImageView<Rgba> const& pano, std::vector<ImageDetails> const& moved) {
  std::string const ref = s.tmp.file("reference.tif");
  ASSERT_EQ(blend(ref, moved).result, 0);
  ImageView<Rgba> expected = Sources::load(ref);
  ASSERT_EQ(pano.cols(), expected.cols());
  ASSERT_EQ(pano.rows(), expected.rows());
  EXPECT_EQ(max_difference(pano, expected), 0.0);
}

std::string const too_small = " pixels; every source needs at least 2 columns and 2 rows";
std::string const off_grid = " does not fit a composite of 32-bit coordinates";
std::string const too_wide_for_levels =
    " pixels; a composite's pyramid levels hold at most 2147483644 columns and rows";

std::vector<ListCase> const list_cases = {
    {"Empty", [](Sources const&) { return std::vector<ImageDetails>{}; }, "ArgumentErr",
     "Blend: the list of images is empty", 0, nullptr},
    {"OnePixel", [](Sources const& s) { return std::vector<ImageDetails>{{s.dot, 0, 0}}; }, "ArgumentErr",
     "ImageComposite: source 0 is 1x1" + too_small, 0, nullptr},
    {"OneRowAfterAGoodSource",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, 0}, {s.row, 5, 5}}; }, "ArgumentErr",
     "ImageComposite: source 1 is 7x1" + too_small, 0, nullptr},
    {"OneColumn", [](Sources const& s) { return std::vector<ImageDetails>{{s.column, 0, 0}}; }, "ArgumentErr",
     "ImageComposite: source 0 is 1x7" + too_small, 0, nullptr},
    // The smallest source allowed: one level, so each pixel comes from the
    // one source that owns it (the later one where depths tie).
    {"TwoByTwoBesideALargerSource",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.square, 0, 0}, {s.a, 1, 1}}; }, "success", "", 2,
     [](Sources& s, ImageView<Rgba> const& pano) {
       ASSERT_EQ(pano.cols(), 65);
       ASSERT_EQ(pano.rows(), 49);
       EXPECT_EQ(max_difference(pano, Sources::load(s.a), 1, 1), 0.0);
       ImageView<Rgba> const square = Sources::load(s.square);
       EXPECT_EQ(pano(0, 0), square(0, 0));
       EXPECT_EQ(pano(1, 0), square(1, 0));
       EXPECT_EQ(pano(0, 1), square(0, 1));
       expect_transparent(pano, BBox2i(0, 2, 1, 47));  // below the square, left of the larger one
     }},
    {"NoOverlap", [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, 0}, {s.b, 200, 100}}; },
     "success", "", 2,
     [](Sources& s, ImageView<Rgba> const& pano) {
       ASSERT_EQ(pano.cols(), 264);
       ASSERT_EQ(pano.rows(), 148);
       expect_alone_where_placed(s, pano, s.a, 0, 0);
       expect_alone_where_placed(s, pano, s.b, 200, 100);
       expect_transparent(pano, BBox2i(64, 0, 136, 148));  // between them (x, y, width, height)
       expect_transparent(pano, BBox2i(0, 48, 64, 100));   // below a
       expect_transparent(pano, BBox2i(200, 0, 64, 100));  // above b
     }},
    {"OnlyATransparentSource", [](Sources const& s) { return std::vector<ImageDetails>{{s.clear, 3, 4}}; },
     "success", "", 1,
     [](Sources&, ImageView<Rgba> const& pano) {
       ASSERT_EQ(pano.cols(), 40);
       expect_transparent(pano, BBox2i(0, 0, 40, 30));
     }},
    {"ATransparentSourceOverAnOpaqueOne",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, 0}, {s.clear, 40, 30}}; }, "success", "", 2,
     [](Sources& s, ImageView<Rgba> const& pano) {
       ASSERT_EQ(pano.cols(), 80);
       ASSERT_EQ(pano.rows(), 60);
       expect_alone_where_placed(s, pano, s.a, 0, 0);
       expect_transparent(pano, BBox2i(64, 0, 16, 60));  // right of the opaque source
       expect_transparent(pano, BBox2i(0, 48, 64, 12));  // below it
       ImageView<float> mask;
       read_image(mask, s.tmp.mask(1));
       for (int r = 0; r < mask.rows(); ++r)
         for (int c = 0; c < mask.cols(); ++c) ASSERT_EQ(mask(c, r), 0.0f);
     }},
    {"TheSameFileTwiceInOnePlace",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 9, 9}, {s.a, 9, 9}}; }, "success", "", 2,
     [](Sources& s, ImageView<Rgba> const& pano) {
       ASSERT_EQ(pano.cols(), 64);
       expect_alone_where_placed(s, pano, s.a, 0, 0);
     }},
    {"NearTheSmallestOffsets",
     [](Sources const& s) {
       return std::vector<ImageDetails>{{s.a, INT32_MIN, INT32_MIN + 20}, {s.b, INT32_MIN + 30, INT32_MIN}};
     },
     "success", "", 2,
     [](Sources& s, ImageView<Rgba> const& pano) { expect_like(s, pano, {{s.a, 0, 20}, {s.b, 30, 0}}); }},
    {"EndingAtTheLargestCoordinate",
     [](Sources const& s) {
       return std::vector<ImageDetails>{{s.a, INT32_MAX - 94, INT32_MAX - 48}, {s.b, INT32_MAX - 64, INT32_MAX - 68}};
     },
     "success", "", 2,
     [](Sources& s, ImageView<Rgba> const& pano) { expect_like(s, pano, {{s.a, 0, 20}, {s.b, 30, 0}}); }},
    {"EndingPastTheLargestColumn",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, 0}, {s.b, INT32_MAX - 63, 0}}; },
     "ArgumentErr", "ImageComposite: source 1 of 64x48 pixels at (2147483584, 0)" + off_grid, 0, nullptr},
    {"EndingPastTheLargestRow", [](Sources const& s) { return std::vector<ImageDetails>{{s.a, -5, INT32_MAX}}; },
     "ArgumentErr", "ImageComposite: source 0 of 64x48 pixels at (-5, 2147483647)" + off_grid, 0, nullptr},
    {"AUnionWiderThan32Bits",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, INT32_MIN, 0}, {s.b, INT32_MAX - 64, 0}}; },
     "ArgumentErr", "ImageComposite: source 1 of 64x48 pixels at (2147483583, 0)" + off_grid, 0, nullptr},
    // Wide enough for 32 bits, not for the level geometry, which reaches a
    // few pixels past the composite's edge.
    {"AUnionTooWideForItsLevels",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, 0}, {s.b, INT32_MAX - 64, 0}}; },
     "ArgumentErr", "ImageComposite: source 1 of 64x48 pixels at (2147483583, 0) makes a composite of 2147483647x48" + too_wide_for_levels, 0, nullptr},
    {"AUnionTooTallForItsLevels",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, -3}, {s.b, 10, INT32_MAX - 53}}; },
     "ArgumentErr", "ImageComposite: source 1 of 64x48 pixels at (10, 2147483594) makes a composite of 74x2147483645" + too_wide_for_levels, 0, nullptr},
    {"AUnionTallerThan32Bits",
     [](Sources const& s) { return std::vector<ImageDetails>{{s.a, 0, 1000}, {s.b, 0, INT32_MIN}, {s.a, 0, 0}}; },
     "ArgumentErr", "ImageComposite: source 1 of 64x48 pixels at (0, -2147483648)" + off_grid, 0, nullptr},
};

void PrintTo(ListCase const& c, std::ostream* os) { *os << c.name; }

class Lists : public ::testing::TestWithParam<ListCase> {};

TEST_P(Lists, CallerSeesTheOutcomeAndTheNextBlendWorks) {
  ListCase const& c = GetParam();
  Sources s;
  std::vector<ImageDetails> const records = c.records(s);
  std::string const out = s.tmp.file("pano.tif");
  Thrown const t = blend_outcome(out, records);
  EXPECT_EQ(t.kind, c.kind);
  EXPECT_EQ(t.message, c.message);
  EXPECT_EQ(s.mask_files(), c.masks);
  // The standard output names every record read, in order, and ends with
  // the closing line only after a success.
  std::string lines = "\nPanorama path " + out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    lines += "\nImage creation = " + records[i].path;
    if (c.message.find("source " + std::to_string(i) + " ") != std::string::npos) break;  // refused here
  }
  if (c.kind == "success") lines += "\nPanorrama has benn created!\n";
  EXPECT_EQ(t.out, lines);
  if (c.kind == "success") {
    c.check(s, Sources::load(out));
  } else {
    EXPECT_FALSE(fs::exists(out));
  }
  expect_cache_empty_and_next_blend_works(s);
}

INSTANTIATE_TEST_SUITE_P(Blend, Lists, ::testing::ValuesIn(list_cases),
                         [](::testing::TestParamInfo<ListCase> const& info) { return info.param.name; });

// A union that fits 32-bit coordinates but not memory: the widest composite
// there is, 64 x 48 sources at its two ends (96 KB of float pixels). A PNG
// file's one block, counted with the sources, is refused before it is
// allocated. A TIFF file of it would be far beyond classic TIFF's 4 GiB,
// and is refused before it is made. Either way before any pixel is blended.
TEST(BlendHugeUnion, ABlockOrPatchBeyondMemoryIsRefusedAndTheNextBlendWorks) {
  std::string const limit = std::to_string(memory_limit());
  std::string const beyond = " bytes, more than the " + limit + " bytes of memory this process can have.";
  struct Case {
    char const* file;
    std::string message;  // "{}" is the output path
    bool file_made;
  };
  for (Case const& c : {
           Case{"pano.png", "write_image: a block of 2147483644x48 pixels needs 1649267536896" + beyond, true},
           Case{"pano.tif",
                "DiskImageResourceTIFF: cannot create \"{}\": a 2147483644x48 image of 16-byte pixels needs a TIFF "
                "file of 1649267439190 bytes; classic TIFF holds at most 4294967295.",
                false},
       }) {
    Sources s;
    std::string const out = s.tmp.file(c.file);
    Thrown const t = blend_outcome(out, {{s.a, 0, 0}, {s.b, mosaic::ImageComposite<Rgba>::max_side - 64, 0}});
    EXPECT_EQ(t.kind, "ArgumentErr") << c.file;
    EXPECT_EQ(t.message, boost::algorithm::replace_all_copy(c.message, "{}", out));
    EXPECT_EQ(t.out.find("created"), std::string::npos);
    EXPECT_EQ(s.mask_files(), 2);
    if (c.file_made) {
      ASSERT_TRUE(fs::exists(out));  // the driver made it; no pixel reached it
      EXPECT_LT(fs::file_size(out), 1024u);
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    expect_cache_empty_and_next_blend_works(s);
  }
}

// Under a limit of address space (ulimit -v 1000000) the buffers that a
// blend holds at once are counted together: buffers that fit one by one
// but not together are refused, with their total, before they are
// allocated, where they would otherwise end in a bare std::bad_alloc. The
// host runs each case in a process of its own, which finds the memory it
// can have under that limit: what the limit leaves beside the address
// space the process has already mapped. The sanitizers reserve far more
// address space than any such limit, and skip this.
TEST(BlendUnderAnAddressSpaceLimit, BuffersThatFitAloneButNotTogetherAreRefusedBeforeTheyAreAllocated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a limit of address space, which AddressSanitizer reserves beyond";
#else
  std::int64_t const as_limit = 1024000000;
  TempDir dir;
  write_image(dir.file("a.png"), noise(64, 64, 1));
  write_image(dir.file("b.png"), noise(64, 64, 2));
  write_image(dir.file("c.png"), noise(64, 16, 4));  // a TIFF of 16 rows stays within classic TIFF's 4 GiB
  write_image(dir.file("d.png"), noise(64, 16, 5));
  write_image(dir.file("s.png"), noise(512, 512, 3));
  {
    std::ofstream list(dir.file("list.txt"));
    for (int i = 0; i < 300; ++i) list << "s.png " << 100 * i << " 0\n";
  }
  std::int64_t const source_512 = 512 * 512 * 16;
  struct Case {
    char const* name;
    std::vector<std::string> args;
    std::string needs;  // what the message says before " N bytes"; empty: the blend succeeds
    std::int64_t bytes;  // N, or 0 for the 300 sources (one more than fit)
    bool masks;          // mask files written
  };
  std::vector<Case> const cases = {
      // A 400 MB block, and level buffers of 1.2 GB beside it.
      {"two sources far apart to PNG", {"p.png", "a.png", "0", "0", "b.png", "4936", "4936"},
       "ImageComposite: blending a patch of 5000x5000 pixels needs", 1595893896, true},
      // The block alone is as large as the limit.
      {"a block of the limit to PNG", {"p.png", "a.png", "0", "0", "b.png", "7936", "7936"},
       "write_image: a block of 8000x8000 pixels needs", 1024131072, true},
      // A strip of 192 MB, its level buffers of 864 MB.
      {"a strip of 12000000 x 1 to TIFF", {"p.tif", "c.png", "0", "0", "d.png", "11999936", "0"},
       "ImageComposite: blending a patch of 12000000x1 pixels needs", 1056032840, true},
      // 4 MB of float pixels each, which stay loaded: refused before the
      // one that would not fit is read.
      {"300 sources of 512 x 512", {"p.tif", "--list", "list.txt"},
       "ImageComposite: source I of 512x512 pixels, with the sources before it, needs", 0, false},
      {"a blend that fits", {"p.png", "a.png", "0", "0", "b.png", "1000", "1000"}, "", 0, true},
  };
  std::regex const refusal("(.*) ([0-9]+) bytes, more than the ([0-9]+) bytes of memory this process can have\\.\n");
  std::regex const source_index("ImageComposite: source ([0-9]+) (.*)");
  for (Case const& c : cases) {
    for (char const* name : {"p.png", "p.tif", "mask.0.png", "mask.1.png"}) fs::remove(dir.file(name));
    HostRun const run = run_host(dir.path(), c.args, (dir.path() + "/").c_str(),
                                 {"prlimit", "--as=" + std::to_string(as_limit), "--"});
    std::string const out = dir.file(c.args[0]);
    EXPECT_EQ(fs::exists(dir.file("mask.0.png")), c.masks) << c.name;
    if (c.needs.empty()) {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      ImageView<Rgba> pano;
      read_image(pano, out);
      EXPECT_EQ(pano.cols(), 1064) << c.name;
      continue;
    }
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out.find("created"), std::string::npos) << c.name;
    if (c.masks) EXPECT_LT(fs::file_size(out), 1024u) << c.name;  // the driver made it; no pixel reached it
    std::smatch m;
    if (!std::regex_match(run.err, m, refusal)) {
      ADD_FAILURE() << c.name << ": " << run.err;
      continue;
    }
    std::int64_t const bytes = std::stoll(m[2]), limit = std::stoll(m[3]);
    EXPECT_LE(limit, as_limit) << c.name;
    EXPECT_GT(limit, as_limit - (std::int64_t(64) << 20)) << c.name;  // less what the process has mapped
    EXPECT_GE(bytes, limit) << c.name;
    std::string needs = m[1];
    if (c.bytes == 0) {
      // The first source that does not fit beside those before it.
      std::smatch i;
      ASSERT_TRUE(std::regex_match(needs, i, source_index)) << needs;
      std::int64_t const index = std::stoll(i[1]);
      EXPECT_EQ(bytes, (index + 1) * source_512) << c.name;
      EXPECT_LT(bytes - source_512, limit) << c.name;
      needs = "ImageComposite: source I " + i[2].str();
      EXPECT_FALSE(fs::exists(out)) << c.name;
    } else {
      EXPECT_EQ(bytes, c.bytes) << c.name;
    }
    EXPECT_EQ(needs, c.needs) << c.name;
  }
#endif
}

}  // namespace
