// Fuzz target: read_image on arbitrary bytes. The first byte picks the
// driver (the file's extension), the rest is the file. Refusals are the
// kit's exceptions or exhausted memory; anything else is a finding.
//
// Built two ways: as a libFuzzer target (clang, -fsanitize=fuzzer), and,
// with QUENMIX_FUZZ_REPLAY, as a plain program for any compiler that feeds
// files, and then mutations of them for a bounded time, to the same entry
// (see main() below).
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
  // The input stays on disk until it has been read, so a crash leaves it
  // behind in the scratch directory.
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

#ifdef QUENMIX_FUZZ_REPLAY

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <boost/filesystem.hpp>

namespace {

// Inputs are kept as short as the libFuzzer runs keep theirs.
constexpr std::size_t kMaxLen = 4096;
// An input still being read after this long is taken for a hang.
constexpr unsigned kHangSeconds = 60;

void on_hang(int) {
  static char const text[] = "read_image_replay: an input took too long (a hang?); it is in the scratch directory\n";
  ssize_t const ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  std::abort();
}

void run(std::vector<std::uint8_t> const& input) {
  alarm(kHangSeconds);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  alarm(0);
}

// One random change of the kinds that break readers: bits, boundary
// values in 8, 16 and 32 bits of either byte order, cuts, lost, repeated
// and inserted runs, and now and then another driver for the bytes.
void mutate(std::vector<std::uint8_t>& d, std::mt19937_64& rng) {
  auto below = [&](std::size_t n) { return n ? std::size_t(rng() % n) : 0; };
  static std::uint32_t const boundary[] = {0, 1, 0x7f, 0x80, 0xff, 0x100, 0x7fff, 0x8000, 0xffff, 0x10000,
                                           0x7fffffff, 0x80000000u, 0xffffffffu};
  if (d.size() < 2) {
    d.push_back(std::uint8_t(rng()));
    return;
  }
  std::size_t const at = 1 + below(d.size() - 1);  // byte 0 is the driver
  switch (below(9)) {
    case 0: d[at] ^= std::uint8_t(1u << below(8)); break;
    case 1: d[at] = std::uint8_t(boundary[below(5)]); break;
    case 2:
    case 3: {
      std::uint32_t const v = boundary[below(sizeof boundary / sizeof *boundary)];
      std::size_t const width = below(2) ? 4 : 2;
      bool const big_endian = below(2);
      for (std::size_t i = 0; i < width && at + i < d.size(); ++i) {
        std::size_t const shift = 8 * (big_endian ? width - 1 - i : i);
        d[at + i] = std::uint8_t(v >> shift);
      }
      break;
    }
    case 4: d.resize(at); break;
    case 5: d.erase(d.begin() + at, d.begin() + std::min(d.size(), at + 1 + below(64))); break;
    case 6: {
      std::size_t const from = 1 + below(d.size() - 1);
      std::size_t const n = std::min(d.size() - from, 1 + below(64));
      std::vector<std::uint8_t> const run(d.begin() + from, d.begin() + from + n);
      d.insert(d.begin() + at, run.begin(), run.end());
      break;
    }
    case 7: {
      std::size_t const n = 1 + below(16);
      for (std::size_t i = 0; i < n; ++i) d.insert(d.begin() + at, std::uint8_t(rng()));
      break;
    }
    default: d[0] = std::uint8_t(rng()); break;
  }
  if (d.size() > kMaxLen) d.resize(kMaxLen);
}

std::vector<std::uint8_t> read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// read_image_replay [--seconds N] [--seed N] DIR_OR_FILE...
// Feeds every file given, and every file of every directory given, to the
// entry once; then, for N seconds (0 by default), inputs made from them by
// 1 to 4 random changes, from a sequence fixed by the seed. A crash or a
// hang leaves its input in the scratch directory printed first.
int main(int argc, char** argv) {
  namespace fs = boost::filesystem;
  double seconds = 0;
  unsigned long long seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (fs::is_directory(arg)) {
      std::vector<std::string> in_dir;
      for (fs::directory_iterator it(arg), end; it != end; ++it)
        if (fs::is_regular_file(it->status())) in_dir.push_back(it->path().string());
      std::sort(in_dir.begin(), in_dir.end());
      files.insert(files.end(), in_dir.begin(), in_dir.end());
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else if (!fs::exists(arg)) {
      // A directory that holds nothing yet may be missing from a checkout.
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed N] DIR_OR_FILE...\n", argv[0]);
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s: no input files\n", argv[0]);
    return 2;
  }
  std::printf("read_image_replay: inputs pass through %s\n", scratch_dir().c_str());
  std::fflush(stdout);
  std::signal(SIGALRM, on_hang);

  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::string const& f : files) {
    inputs.push_back(read_file(f));
    run(inputs.back());
  }
  std::mt19937_64 rng(seed);
  auto const start = std::chrono::steady_clock::now();
  auto const deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
  unsigned long long mutations = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::uint8_t> input = inputs[rng() % inputs.size()];
    for (int n = 1 + int(rng() % 4); n > 0; --n) mutate(input, rng);
    run(input);
    ++mutations;
  }
  double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("read_image_replay: %zu files and %llu mutations of them (seed %llu) read or refused in %.1f s\n",
              files.size(), mutations, seed, took);
  rmdir(scratch_dir().c_str());
  return 0;
}

#endif
