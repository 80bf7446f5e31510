// Helpers of the file layer's tests: the fixtures' master pixels, temporary
// directories, a view that counts how often it is rasterized and a progress
// callback that records what it is told.
#ifndef QUENMIX_TESTS_FILEIO_SUPPORT_H
#define QUENMIX_TESTS_FILEIO_SUPPORT_H

#include <ik/Core/ProgressCallback.h>
#include <ik/Image/ImageView.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/Files.h"
#include "../support/TempDir.h"

namespace fileio_test {

// The masters of tests/data/fileio/make-fixtures, pixel i = column i % 4,
// row i / 4 of a 4x3 image.
inline std::vector<std::vector<int>> const& m8() {
  static std::vector<std::vector<int>> const v = {
      {255, 0, 0, 255},   {0, 255, 0, 255},       {0, 0, 255, 255},  {255, 255, 255, 255},
      {10, 20, 30, 0},    {100, 150, 200, 128},   {1, 2, 3, 64},     {250, 128, 5, 255},
      {0, 0, 0, 255},     {128, 128, 128, 255},   {64, 32, 16, 200}, {17, 34, 51, 1}};
  return v;
}
inline std::vector<int> const& g8() {
  static std::vector<int> const v = {0, 85, 170, 255, 17, 34, 51, 68, 1, 2, 254, 128};
  return v;
}
inline std::vector<int> const& g16() {
  static std::vector<int> const v = {0, 4660, 32768, 65535, 1, 257, 65534, 12345, 40000, 500, 1000, 60000};
  return v;
}
inline std::vector<int> const& a16() {
  static std::vector<int> const v = {65535, 0, 32768, 65535, 1000, 65535, 2, 40000, 65535, 12345, 65535, 30000};
  return v;
}
// Bits of plain.pbm (1 is black).
inline std::vector<int> const& pbm_bits() {
  static std::vector<int> const v = {0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0};
  return v;
}
inline std::vector<float> const& pds_floats() {
  static std::vector<float> const v = {0.0f, 0.25f, 0.5f, 1.0f, -1.5f, 2.0f, 1e-3f, 0.75f, 3.0f, 0.125f, 0.5f, 1.0f};
  return v;
}
inline std::vector<int> const& pds_shorts() {
  static std::vector<int> const v = {0, 100, -100, 30000, -30000, 5, 6, 7, 8, 9, 10, 11};
  return v;
}

inline std::string fixture(std::string const& name) {
  // The build's own path serves when the test list is made before CTest
  // sets the environment.
  char const* dir = std::getenv("TEST_DATA_DIR");
#ifdef QUENMIX_TEST_DATA_DIR
  if (!dir) dir = QUENMIX_TEST_DATA_DIR;
#endif
  if (!dir) throw std::runtime_error("TEST_DATA_DIR is not set");
  return std::string(dir) + "/fileio/" + name;
}

using testing_support::read_bytes;

inline void write_bytes(std::string const& path, std::string const& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

using testing_support::TempDir;

inline bool exists(std::string const& path) { return boost::filesystem::exists(path); }

// How many of this process's file descriptors refer to path.
inline int open_descriptors(std::string const& path) {
  namespace fs = boost::filesystem;
  boost::system::error_code ec;
  fs::path const target = fs::canonical(path, ec);
  if (ec) return 0;
  int n = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    boost::system::error_code lec;
    fs::path const link = fs::read_symlink(it->path(), lec);
    if (!lec && link == target) ++n;
  }
  return n;
}

// Records every report; asks for an abort when told to.
class RecordingProgress : public ik::ProgressCallback {
public:
  explicit RecordingProgress(bool abort = false) : m_abort(abort) {}
  void report_progress(double p) const override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reports.push_back(p);
  }
  void report_finished() const override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_finished;
  }
  bool abort_requested() const override { return m_abort; }
  std::vector<double> reports() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reports;
  }
  int finished_count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_finished;
  }

private:
  bool m_abort;
  mutable std::mutex m_lock;
  mutable std::vector<double> m_reports;
  mutable int m_finished = 0;
};

// A computing view: pixel (c, r) is (c / 1000, r / 1000, 0.25, 1). Every
// prerasterize is counted and its box kept, shared by all copies, as a
// compositor's patch blending would be; what it returns reads the pixels
// without counting again.
struct RampPixels : ik::ImageViewBase<RampPixels> {
  using pixel_type = ik::PixelRGBA<float>;
  using prerasterize_type = RampPixels;
  int c = 0, r = 0;
  int cols() const { return c; }
  int rows() const { return r; }
  int planes() const { return 1; }
  pixel_type operator()(int x, int y, int = 0) const { return pixel_type{{x / 1000.0f, y / 1000.0f, 0.25f, 1.0f}}; }
  RampPixels prerasterize(ik::BBox2i const&) const { return *this; }
  template <class DestT>
  void rasterize(DestT const& dest, ik::BBox2i const& box) const {
    ik::rasterize(*this, dest, box);
  }
};

class CountingView : public ik::ImageViewBase<CountingView> {
public:
  using pixel_type = ik::PixelRGBA<float>;
  using prerasterize_type = RampPixels;

  CountingView(int cols, int rows) : m_pixels(), m_boxes(std::make_shared<std::vector<ik::BBox2i>>()) {
    m_pixels.c = cols;
    m_pixels.r = rows;
  }

  int cols() const { return m_pixels.c; }
  int rows() const { return m_pixels.r; }
  int planes() const { return 1; }
  pixel_type operator()(int c, int r, int p = 0) const { return m_pixels(c, r, p); }

  prerasterize_type prerasterize(ik::BBox2i const& box) const {
    m_boxes->push_back(box);
    return m_pixels;
  }
  template <class DestT>
  void rasterize(DestT const& dest, ik::BBox2i const& box) const {
    ik::rasterize(*this, dest, box);
  }

  std::vector<ik::BBox2i> const& boxes() const { return *m_boxes; }

private:
  RampPixels m_pixels;
  std::shared_ptr<std::vector<ik::BBox2i>> m_boxes;
};

}  // namespace fileio_test

#endif
