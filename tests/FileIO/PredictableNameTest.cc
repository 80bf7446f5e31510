// Files under predictable names (scratch files in a shared TMPDIR): a link
// at the name is not followed, a named pipe does not stall the open, and
// only a regular file of this user with no other name is read or written;
// writing creates one when the name is free. Ordinary names keep following
// links, as the caller means them.
#include "../support/Planted.h"
#include "FileIOTestSupport.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ik;
using namespace fileio_test;
using namespace testing_support;
namespace fs = boost::filesystem;

namespace {

// A mask as the compositor writes it, 255 at its pixel (1, 0).
ImageView<float> small_mask() {
  ImageView<float> mask(3, 2);
  mask(1, 0) = 1.0f;
  return mask;
}

void write_carefully(std::string const& name, ImageView<float> const& image) {
  std::unique_ptr<DiskImageResource> const file =
      DiskImageResource::create(name, image.format(), FileAccess::predictable_name);
  write_image(*file, image, ProgressCallback::dummy_instance());
}

// The class and message of what f threw, or "none".
template <class F>
std::string thrown_by(F&& f) {
  try {
    f();
  } catch (ik::Exception const& e) {
    return std::string(e.name()) + ": " + e.what();
  }
  return "none";
}

struct Direction {
  bool writing;
  char const* name;
};

class PlantedName : public ::testing::TestWithParam<std::tuple<PlantCase, Direction>> {};

TEST_P(PlantedName, IsRefusedWithWhatItHoldsAndWhatItLeadsToIsUntouched) {
  PlantCase const& c = std::get<0>(GetParam());
  bool const writing = std::get<1>(GetParam()).writing;
  TempDir dir;
  std::string const name = dir.file("mask.0.png");
  // A valid image, so that reading through a link or a second name would work.
  write_image(dir.file("valid.png"), small_mask());
  Victim const victim(dir.path(), read_bytes(dir.file("valid.png")));
  std::string const cannot = victim.plant(c.kind, name);
  if (!cannot.empty()) GTEST_SKIP() << cannot;

  ImageView<float> image;
  std::string got;
  auto const open = [&] {
    got = thrown_by([&] {
      if (writing)
        write_carefully(name, ImageView<float>(3, 2));
      else
        read_image(image, name, FileAccess::predictable_name);
    });
  };
  EXPECT_TRUE(returns_in_time(open, name)) << "the open hung";
  EXPECT_EQ(got, std::string("IOErr: DiskImageResourcePNG: refusing to ") + (writing ? "write" : "read") + " \"" +
                     name + "\": " + c.reason + ".");
  EXPECT_FALSE(image.is_valid_image());
  victim.expect_untouched(c.kind, name);
  EXPECT_EQ(open_descriptors(dir.file("victim/precious.png")), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedName,
                         ::testing::Combine(::testing::ValuesIn(plant_cases()),
                                            ::testing::Values(Direction{false, "Read"}, Direction{true, "Written"})),
                         [](::testing::TestParamInfo<std::tuple<PlantCase, Direction>> const& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// Restores the process's umask at the end of a scope.
class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }

private:
  mode_t m_old;
};

TEST(PredictableName, AFreeNameIsCreatedAsFopenWouldAndReadBack) {
  TempDir dir;
  std::string const name = dir.file("mask.0.png");
  {
    ScopedUmask umask(027);
    write_carefully(name, small_mask());
  }
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, geteuid());
  ImageView<float> back;
  read_image(back, name, FileAccess::predictable_name);
  ASSERT_EQ(back.cols(), 3);
  EXPECT_EQ(back(1, 0), 255.0f);
  EXPECT_EQ(back(0, 0), 0.0f);
}

// The file of an earlier, larger blend is emptied before the new mask goes in.
TEST(PredictableName, AnOwnLongerFileIsReplacedWhole) {
  TempDir dir;
  std::string const name = dir.file("mask.0.png");
  write_image(name, ImageView<float>(300, 200));
  write_image(dir.file("fresh.png"), small_mask());
  write_carefully(name, small_mask());
  EXPECT_EQ(read_bytes(name), read_bytes(dir.file("fresh.png")));
}

// A name that cannot be opened at all fails as with any PNG file.
TEST(PredictableName, AMissingDirectoryOrFileKeepsTheDriversMessage) {
  TempDir dir;
  std::string const in_missing = dir.file("missing/mask.0.png"), missing = dir.file("mask.0.png");
  ImageView<float> image;
  EXPECT_EQ(thrown_by([&] { write_carefully(in_missing, small_mask()); }),
            "ArgumentErr: DiskImageResourcePNG: Unable to open file " + in_missing + ".");
  EXPECT_EQ(thrown_by([&] { read_image(image, missing, FileAccess::predictable_name); }),
            "ArgumentErr: DiskImageResourcePNG: Unable to open file " + missing + ".");
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// The panorama and the sources are the caller's paths: their links are the
// caller's choice and are followed.
TEST(PredictableName, OrdinaryNamesFollowLinks) {
  TempDir dir;
  Victim const victim(dir.path(), "before\n");
  std::string const link = dir.file("link.png");
  ASSERT_EQ(victim.plant(Planted::link_to_file, link), "");
  write_image(link, small_mask());
  EXPECT_EQ(read_bytes(dir.file("victim/precious.png")), read_bytes(link));
  ImageView<float> back;
  read_image(back, link);
  EXPECT_EQ(back(1, 0), 255.0f);
}

TEST(PredictableName, IsOnlyForPngFiles) {
  TempDir dir;
  ImageView<float> image;
  std::string const tif = dir.file("mask.0.tif"), none = dir.file("mask.0");
  EXPECT_EQ(thrown_by([&] { write_carefully(tif, small_mask()); }),
            "NoImplErr: Predictable names are opened with care only as PNG files, not as " + tif);
  EXPECT_EQ(thrown_by([&] { read_image(image, tif, FileAccess::predictable_name); }),
            "NoImplErr: Predictable names are opened with care only as PNG files, not as " + tif);
  EXPECT_EQ(thrown_by([&] { write_carefully(none, small_mask()); }), "NoImplErr: Unsupported file format: " + none);
  EXPECT_EQ(thrown_by([&] { write_carefully("", small_mask()); }), "NoImplErr: Unsupported file format: ");
  EXPECT_FALSE(fs::exists(tif));
}

}  // namespace
