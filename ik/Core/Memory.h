// The memory this process can have, and the refusal of a buffer beyond it.
// A buffer that cannot fit is refused before it is allocated: the
// allocation would fail at best, and at worst succeed lazily and bring the
// out-of-memory killer once its pages are touched.
#ifndef IK_CORE_MEMORY_H
#define IK_CORE_MEMORY_H

#include <cstdint>

namespace ik {

// More than any machine we run on has; also the answer when the system
// does not tell.
constexpr std::int64_t max_memory_bytes = std::int64_t(64) << 30;

// The most memory this process can have: physical memory and swap, or less
// where its control group or address space limit says so, and never more
// than max_memory_bytes. Found once, on the first call.
std::int64_t memory_limit();

// Refuses a buffer of `pixels` pixels of bytes_per_pixel bytes each (all
// planes), made for an image of cols x rows pixels (more pixels where it
// holds several levels), when it exceeds memory_limit(): ArgumentErr
// "<what> of <cols>x<rows> pixels needs <bytes> bytes, more than the
// <limit> bytes of memory this process can have."
void check_fits_memory(char const* what, std::int64_t cols, std::int64_t rows, std::int64_t pixels,
                       std::int64_t bytes_per_pixel);

}  // namespace ik

#endif
