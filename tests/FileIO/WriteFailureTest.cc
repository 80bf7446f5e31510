// Writes that fail: a device that is full from the first byte, a disk that
// fills part-way through the file or at its last bytes, and a close that
// fails. Every driver says why in the system's words, and no file that
// failed is reported as written. Each case runs in a child process, which
// may mount a small disk of its own or refuse itself a close.
#include "../support/InChild.h"
#include "FileIOTestSupport.h"

#include <ik/FileIO/DiskImageResource.h>
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace ik;
using namespace fileio_test;
namespace fs = boost::filesystem;

namespace {

using RGBA = PixelRGBA<float>;

// Opaque noise, which no codec makes much smaller.
ImageView<RGBA> noise(int cols, int rows) {
  ImageView<RGBA> image(cols, rows);
  std::uint32_t h = 2463534242u;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      h ^= h << 13, h ^= h >> 17, h ^= h << 5;
      image(x, y) = RGBA{{(h & 255) / 255.0f, (h >> 8 & 255) / 255.0f, (h >> 16 & 255) / 255.0f, 1.0f}};
    }
  return image;
}

// The small disk: 16 pages, less than any of the files below.
constexpr int kDiskBytes = 64 * 1024;

// Mounts a tmpfs of kDiskBytes at dir, in a mount namespace of this
// process's own that no other process sees and that ends with it. Returns
// why it cannot, or nothing.
std::string mount_small_disk(std::string const& dir) {
  if (geteuid() != 0) return "mounting a disk needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  std::string const options = "size=" + std::to_string(kDiskBytes);
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("mounting a tmpfs: ") + std::strerror(errno);
  return std::string();
}

// Makes every later close of fd by this process fail with EIO, as a
// network file system reports a write it could not complete. Returns why
// it cannot, or nothing.
std::string fail_closes_of(int fd) {
#if defined(__x86_64__)
  unsigned const arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  unsigned const arch = AUDIT_ARCH_AARCH64;
#else
  unsigned const arch = 0;
#endif
  if (arch == 0) return "no system call filter for this architecture";
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // its low half
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return std::string("filtering system calls: ") + std::strerror(errno);
  return std::string();
}

// The descriptor of this process open on path, or -1.
int descriptor_of(std::string const& path) {
  fs::path const target = fs::canonical(path);
  for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
    boost::system::error_code ec;
    if (fs::read_symlink(it->path(), ec) == target) return std::stoi(it->path().filename().string());
  }
  return -1;
}

enum class Fault {
  DeviceFull,     // the path links to /dev/full
  FillsPartWay,   // the small disk fills with the pixels
  FillsAtTheEnd,  // the pixels fit the small disk, the rest of the file does not
  CloseFails,     // the file's last close fails
};

struct WriteFailure {
  std::string what;
  std::string ext;
  Fault fault;
  int cols, rows;
  std::string message;  // "{}" is the path; one "*" stands for any text (libtiff's own words)
};

std::ostream& operator<<(std::ostream& os, WriteFailure const& c) { return os << c.what; }

// What is left where the file was to be.
char const* const kTheDevice = "the link to the device";
char const* const kPartialFile = "a partial file, which does not read as an image";
char const* const kWholeFile = "a file that reads as an image";

char const* left_by(Fault fault) {
  switch (fault) {
    case Fault::DeviceFull: return kTheDevice;
    case Fault::FillsPartWay:
    case Fault::FillsAtTheEnd: return kPartialFile;
    case Fault::CloseFails: break;  // here all was written; a network file system may have lost some
  }
  return kWholeFile;
}

std::vector<WriteFailure> write_failures() {
  std::string const full = "No space left on device";
  std::string const io = "Input/output error";
  auto failed = [](char const* driver) { return std::string(driver) + ": failed to write \"{}\": "; };
  std::string const png = failed("DiskImageResourcePNG"), jpeg = failed("DiskImageResourceJPEG"),
                    tiff = failed("DiskImageResourceTIFF"), pnm = failed("DiskImageResourcePBM");
  std::string const jpeg_full = jpeg + "Output file write error --- out of disk space?: " + full;
  return {
      // Larger than a stdio buffer: the device refuses a write, not only the close.
      {"png_device_full", "png", Fault::DeviceFull, 300, 400, png + full},
      {"jpg_device_full", "jpg", Fault::DeviceFull, 300, 400, jpeg_full},
      // libtiff writes the header as it creates the file.
      {"tif_device_full", "tif", Fault::DeviceFull, 300, 400, "Failed to create \"{}\" using libTIFF."},
      {"pgm_device_full", "pgm", Fault::DeviceFull, 300, 400, pnm + full},
      {"ppm_device_full", "ppm", Fault::DeviceFull, 300, 400, pnm + full},

      {"png_fills_part_way", "png", Fault::FillsPartWay, 300, 400, png + full},
      {"jpg_fills_part_way", "jpg", Fault::FillsPartWay, 300, 400, jpeg_full},
      {"tif_fills_part_way", "tif", Fault::FillsPartWay, 300, 400,
       tiff + "TIFFAppendToStrip: Write error at scanline *: " + full},
      {"pgm_fills_part_way", "pgm", Fault::FillsPartWay, 300, 400, pnm + full},
      {"ppm_fills_part_way", "ppm", Fault::FillsPartWay, 300, 400, pnm + full},

      // 8 + 65504 bytes of header and strips fit; the directory does not.
      {"tif_fills_at_the_directory", "tif", Fault::FillsAtTheEnd, 2, 2047, tiff + "*: " + full},

      {"png_close_fails", "png", Fault::CloseFails, 30, 20, png + io},
      {"jpg_close_fails", "jpg", Fault::CloseFails, 30, 20, jpeg + io},
      {"tif_close_fails", "tif", Fault::CloseFails, 30, 20, tiff + io},
      {"pgm_close_fails", "pgm", Fault::CloseFails, 30, 20, pnm + io},
      {"ppm_close_fails", "ppm", Fault::CloseFails, 30, 20, pnm + io},
  };
}

// True when text is pattern, a "*" in it standing for any text.
bool matches(std::string const& pattern, std::string const& text) {
  std::size_t const star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  std::string const head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What is at path after the failure, as one of the texts above, or what
// else is there.
std::string what_is_left(std::string const& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return fs::read_symlink(path) == "/dev/full" ? kTheDevice : "another link";
  if (!S_ISREG(st.st_mode)) return "no regular file";
  if (st.st_size == 0) return "an empty file";
  try {
    ImageView<RGBA> back;
    read_image(back, path);
    return kWholeFile;
  } catch (ik::Exception const&) {
    return kPartialFile;
  }
}

class WriteFailures : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(WriteFailures, SayWhyAndReportNoSuccess) {
  WriteFailure const& k = GetParam();
  TempDir dir;
  std::string const disk = dir.file("disk");
  fs::create_directory(disk);
  std::string const path = (k.fault == Fault::CloseFails ? dir.path() : disk) + "/panorama." + k.ext;
  ImageView<RGBA> const image = noise(k.cols, k.rows);

  // The child reports its outcome in lines: the exception's class, its
  // message, what is left, and whether the writer reported its end.
  std::optional<std::string> const report = testing_support::in_child([&]() -> std::string {
    if (k.fault == Fault::DeviceFull) fs::create_symlink("/dev/full", path);
    if (k.fault == Fault::FillsPartWay || k.fault == Fault::FillsAtTheEnd) {
      std::string const why = mount_small_disk(disk);
      if (!why.empty()) return "skip\n" + why;
    }
    RecordingProgress progress;
    std::string type = "none", message;
    try {
      if (k.fault == Fault::CloseFails) {
        std::unique_ptr<DiskImageResource> const r = DiskImageResource::create(path, image.format());
        std::string const why = fail_closes_of(descriptor_of(path));
        if (!why.empty()) return "skip\n" + why;
        write_image(*r, image, progress);
      } else {
        write_image(path, image, progress);
      }
    } catch (ik::Exception const& e) {
      type = e.name();
      message = e.what();
    }
    return type + "\n" + message + "\n" + what_is_left(path) + "\n" + std::to_string(progress.finished_count());
  });
  ASSERT_TRUE(report);
  std::vector<std::string> lines;
  std::istringstream in(*report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!lines.empty() && lines[0] == "skip") GTEST_SKIP() << (lines.size() > 1 ? lines[1] : "");
  ASSERT_EQ(lines.size(), 4u) << *report;
  if (std::getenv("SHOW_ERRORS")) std::printf("%-28s %s: %s\n", k.what.c_str(), lines[0].c_str(), lines[1].c_str());
  EXPECT_EQ(lines[0], "IOErr");
  std::string const expected = boost::algorithm::replace_all_copy(k.message, "{}", path);
  EXPECT_TRUE(matches(expected, lines[1])) << lines[1] << "\n  expected: " << expected;
  EXPECT_EQ(lines[2], left_by(k.fault));
  EXPECT_EQ(lines[3], "0") << "a failed write reported its end";
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFailures, ::testing::ValuesIn(write_failures()),
                         [](::testing::TestParamInfo<WriteFailure> const& info) { return info.param.what; });

}  // namespace
