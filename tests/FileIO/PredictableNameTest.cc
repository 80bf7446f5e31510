// Files under predictable names (scratch files in a shared TMPDIR): a link
// at the name is not followed, a named pipe does not stall the open, and
// only a regular file of this user with no other name is read or written;
// writing creates one when the name is free. Ordinary names keep following
// links, as the caller means them.
#include "../support/InChild.h"
#include "../support/Planted.h"
#include "../support/SharedDir.h"
#include "FileIOTestSupport.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
  PngOutcome const expected = careful_png_outcome(c, writing, name);
  EXPECT_EQ(got, expected.kind + ": " + expected.message);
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

// Another user's file that this user may not open at all: a plain open
// fails safely there, and the careful one says it in the same words. Root
// opens every file, so the case runs as the other user, on a file of root's.
TEST(PredictableName, AFileThisUserMayNotOpenFailsAsAPlainOpenWould) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the other user a file it may not open";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string const name = dir.file("mask.0.png");
  write_image(name, small_mask());
  ASSERT_EQ(::chmod(name.c_str(), 0600), 0);
  std::string const before = read_bytes(name);
  std::optional<std::string> const said = in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0)
      return std::string("cannot become user ") + std::to_string(other_uid);
    if (::access(dir.path().c_str(), W_OK | X_OK) != 0) return std::string("skip");
    ImageView<float> image;
    return thrown_by([&] { write_carefully(name, small_mask()); }) + "\n" +
           thrown_by([&] { read_image(image, name, FileAccess::predictable_name); }) + "\n";
  });
  if (said == "skip") GTEST_SKIP() << dir.path() << " is out of user " << other_uid << "'s reach";
  std::string const cannot_open = "ArgumentErr: DiskImageResourcePNG: Unable to open file " + name + ".\n";
  EXPECT_EQ(said, cannot_open + cannot_open);
  EXPECT_EQ(read_bytes(name), before);
}

// In a sticky directory that others may write, as a shared TMPDIR is, a
// link of any user's at the name is refused as a link, whatever error the
// kernel gives the open that does not follow it.
class LinkInASharedDirectory : public ::testing::TestWithParam<SharedCase> {};

TEST_P(LinkInASharedDirectory, IsRefusedAsALink) {
  SharedPlace place;
  std::string const cannot = place.plant(GetParam(), "mask.0.png");
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  std::string const name = place.path();
  ImageView<float> image;
  EXPECT_EQ(thrown_by([&] { write_carefully(name, small_mask()); }),
            "IOErr: DiskImageResourcePNG: refusing to write \"" + name + "\": it is a symbolic link.");
  EXPECT_EQ(thrown_by([&] { read_image(image, name, FileAccess::predictable_name); }),
            "IOErr: DiskImageResourcePNG: refusing to read \"" + name + "\": it is a symbolic link.");
  place.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(SharedDirectory, LinkInASharedDirectory, ::testing::ValuesIn([] {
                           std::vector<SharedCase> links;
                           for (SharedCase const& c : shared_cases())
                             if (c.at_name == AtName::link || c.at_name == AtName::dangling_link) links.push_back(c);
                           return links;
                         }()),
                         shared_case_name);

// The descriptor is not inherited by a program this process starts, and a
// terminal at the name never becomes this process's controlling terminal
// (which opening one would make it, in a session leader without one).
TEST(PredictableName, OpensCloseOnExecAndTakeNoControllingTerminal) {
  TempDir dir;
  std::string const name = dir.file("mask.0.png");
  for (bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "writing" : "reading");
    OwnFile const own = writing ? open_own_file_for_writing(name) : open_own_file_for_reading(name);
    ASSERT_TRUE(own.file) << own.refusal;
    EXPECT_NE(::fcntl(fileno(own.file.get()), F_GETFD) & FD_CLOEXEC, 0);

    std::optional<std::string> const terminal = in_child([&] {
      int const master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (::setsid() < 0 || master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return std::string("skip");
      std::string const tty = ::ptsname(master);
      OwnFile const opened = writing ? open_own_file_for_writing(tty) : open_own_file_for_reading(tty);
      int const controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY);
      return opened.refusal + (controlling >= 0 ? ", and it became the controlling terminal" : "");
    });
    if (terminal == "skip") GTEST_SKIP() << "no pseudo-terminal to open";
    EXPECT_EQ(terminal, "it is a device");
  }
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
