// The memory this process can have, and the refusal of buffers beyond it.
// Buffers that cannot fit are refused before they are allocated: the
// allocation would fail at best, and at worst succeed lazily and bring the
// out-of-memory killer once its pages are touched. Buffers that exist at
// the same time are counted together.
#ifndef IK_CORE_MEMORY_H
#define IK_CORE_MEMORY_H

#include <cstdint>
#include <string>

namespace ik {

// More than any machine we run on has; also the answer when the system
// does not tell.
constexpr std::int64_t max_memory_bytes = std::int64_t(64) << 30;

// The most memory this process can have: physical memory and swap, or less
// where its control group says so, or what its address space limit leaves
// beyond the address space already in use; never more than
// max_memory_bytes. Found once, on the first call.
std::int64_t memory_limit();

// The bytes of buffers that exist together. Byte counts of 32-bit sides
// reach 2^66: they are added up in 128 bits.
class MemoryNeed {
public:
  MemoryNeed() = default;
  // Counts a buffer of `pixels` pixels of bytes_per_pixel bytes each (all
  // planes); a negative count counts as none.
  MemoryNeed& add(std::int64_t pixels, std::int64_t bytes_per_pixel);
  MemoryNeed& add(std::int64_t bytes) { return add(bytes, 1); }
  // In decimal, for messages.
  std::string bytes() const;
  // Whether the buffers reach memory_limit().
  bool reaches_limit() const;

private:
  unsigned __int128 m_bytes = 0;
};

// Refuses buffers that together reach memory_limit(), made for an image of
// cols x rows pixels: ArgumentErr "<what> of <cols>x<rows> pixels<with>
// needs <bytes> bytes, more than the <limit> bytes of memory this process
// can have." `with` names what is counted besides that image, if anything.
void check_fits_memory(std::string const& what, std::int64_t cols, std::int64_t rows, MemoryNeed const& need,
                       char const* with = "");

}  // namespace ik

#endif
