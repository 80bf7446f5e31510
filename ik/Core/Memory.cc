#include <ik/Core/Memory.h>

#include <ik/Core/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace ik {

namespace {

// The address space this process has mapped already (its code, libraries,
// stacks and heap), or 0 when the system does not tell.
std::int64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");  // first field: pages mapped
  long long pages = 0;
  if (!(statm >> pages) || pages < 0) return 0;
  return std::int64_t(pages) * sysconf(_SC_PAGESIZE);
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
    // The limit bounds everything mapped, so what is mapped already is not
    // there for buffers.
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
      bytes = std::min<std::int64_t>(
          bytes, std::max<std::int64_t>(0, std::int64_t(as.rlim_cur) - address_space_in_use()));
    return bytes;
  }();
  return limit;
}

MemoryNeed& MemoryNeed::add(std::int64_t pixels, std::int64_t bytes_per_pixel) {
  m_bytes += (unsigned __int128)(std::max<std::int64_t>(pixels, 0)) *
             (unsigned __int128)(std::max<std::int64_t>(bytes_per_pixel, 0));
  return *this;
}

std::string MemoryNeed::bytes() const {
  std::string digits;
  unsigned __int128 n = m_bytes;
  do {
    digits.insert(digits.begin(), char('0' + int(n % 10)));
    n /= 10;
  } while (n);
  return digits;
}

bool MemoryNeed::reaches_limit() const { return m_bytes >= (unsigned __int128)(memory_limit()); }

void check_fits_memory(std::string const& what, std::int64_t cols, std::int64_t rows, MemoryNeed const& need,
                       char const* with) {
  if (need.reaches_limit())
    ik_throw(ArgumentErr() << what << " of " << cols << "x" << rows << " pixels" << with << " needs "
                           << need.bytes() << " bytes, more than the " << memory_limit()
                           << " bytes of memory this process can have.");
}

}  // namespace ik
