#include <ik/Core/Memory.h>

#include <ik/Core/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/sysinfo.h>

namespace ik {

namespace {

// Byte counts of 32-bit sides reach 2^66: they are counted in 128 bits.
using Bytes = unsigned __int128;

std::string decimal(Bytes n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(n % 10)));
    n /= 10;
  } while (n);
  return digits;
}

}  // namespace

std::int64_t memory_limit() {
  static std::int64_t const limit = [] {
    std::int64_t bytes = max_memory_bytes;
    struct sysinfo si;
    if (sysinfo(&si) == 0)
      bytes = std::min<std::int64_t>(bytes, (std::int64_t(si.totalram) + std::int64_t(si.totalswap)) * si.mem_unit);
    std::ifstream cgroup("/sys/fs/cgroup/memory.max");  // "max" when there is no limit
    std::string text;
    if (cgroup >> text && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
      bytes = std::min<std::int64_t>(bytes, std::strtoll(text.c_str(), nullptr, 10));
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
      bytes = std::min<std::int64_t>(bytes, std::int64_t(as.rlim_cur));
    return bytes;
  }();
  return limit;
}

void check_fits_memory(char const* what, std::int64_t cols, std::int64_t rows, std::int64_t pixels,
                       std::int64_t bytes_per_pixel) {
  Bytes const bytes = Bytes(std::max<std::int64_t>(pixels, 0)) * Bytes(std::max<std::int64_t>(bytes_per_pixel, 0));
  std::int64_t const limit = memory_limit();
  if (bytes > Bytes(limit))
    ik_throw(ArgumentErr() << what << " of " << cols << "x" << rows << " pixels needs " << decimal(bytes)
                           << " bytes, more than the " << limit << " bytes of memory this process can have.");
}

}  // namespace ik
