// libFuzzer target: read_image on arbitrary bytes. The first byte picks the
// driver (the file's extension), the rest is the file. Refusals are the
// kit's exceptions or exhausted memory; anything else is a finding.
#include <ik/Core/Exception.h>
#include <ik/FileIO/ReadImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {

std::string const& scratch_dir() {
  static std::string const dir = [] {
    char const* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/read_image_fuzzer-XXXXXX";
    if (!mkdtemp(&templ[0])) std::abort();
    return templ;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  static char const* const extensions[] = {".png", ".jpg", ".tif", ".pgm", ".ppm", ".pbm", ".pds"};
  std::string const path = scratch_dir() + "/input" + extensions[data[0] % 7];
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
  std::fclose(f);
  try {
    ik::ImageView<ik::PixelRGBA<float>> image;
    ik::read_image(image, path);
  } catch (ik::Exception const&) {
  } catch (std::bad_alloc const&) {
  }
  unlink(path.c_str());
  return 0;
}
