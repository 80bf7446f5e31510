// The panorama's path in a sticky directory that others may write, as /tmp
// is: every driver refuses a link or a file that another user planted at
// the name, before anything is written, and writes where the rules of such
// directories allow it as anywhere else.
#include "../support/SharedDir.h"
#include "FileIOTestSupport.h"

#include <ik/Core/Exception.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

using namespace ik;
using namespace fileio_test;
using namespace testing_support;

namespace {

struct Driver {
  char const* ext;
  char const* name;
};

void PrintTo(Driver const& d, std::ostream* os) { *os << d.ext; }

class PlantedAtThePanorama : public ::testing::TestWithParam<std::tuple<Driver, SharedCase>> {};

TEST_P(PlantedAtThePanorama, IsRefusedBeforeAnythingIsWrittenOrWrittenAsAnywhere) {
  Driver const& d = std::get<0>(GetParam());
  SharedPlace place;
  std::string const cannot = place.plant(std::get<1>(GetParam()), std::string("pano.") + d.ext);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  // Several TIFF strips' worth.
  ImageView<PixelRGBA<float>> image(300, 40);
  for (int y = 0; y < image.rows(); ++y)
    for (int x = 0; x < image.cols(); ++x) image(x, y) = PixelRGBA<float>{{x / 300.0f, y / 40.0f, 0.5f, 1.0f}};

  std::string got = "written";
  try {
    write_image(place.path(), image);
  } catch (ik::Exception const& e) {
    got = std::string(e.name()) + ": " + e.what();
  }
  EXPECT_EQ(open_descriptors(place.landed()), 0);
  if (!place.refusal().empty()) {
    EXPECT_EQ(got, std::string("IOErr: ") + d.name + ": refusing to write \"" + place.path() + "\": " +
                       place.refusal() + ".");
    place.expect_untouched();
    return;
  }
  EXPECT_EQ(got, "written");
  TempDir dir;
  std::string const reference = dir.file(std::string("reference.") + d.ext);
  write_image(reference, image);
  EXPECT_EQ(read_bytes(place.landed()), read_bytes(reference));
}

INSTANTIATE_TEST_SUITE_P(
    SharedDirectory, PlantedAtThePanorama,
    ::testing::Combine(::testing::Values(Driver{"png", "DiskImageResourcePNG"}, Driver{"jpg", "DiskImageResourceJPEG"},
                                         Driver{"tif", "DiskImageResourceTIFF"}, Driver{"pgm", "DiskImageResourcePBM"},
                                         Driver{"ppm", "DiskImageResourcePBM"}),
                       ::testing::ValuesIn(shared_cases())),
    [](::testing::TestParamInfo<std::tuple<Driver, SharedCase>> const& info) {
      return std::string(std::get<0>(info.param).ext) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
