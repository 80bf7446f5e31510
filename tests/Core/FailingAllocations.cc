/*
 * Both forms of operator new defined here go through one function that checks the thread's flag
 * before it calls malloc, and each operator delete calls free to match.
 */
#include "FailingAllocations.h"

#include <cstdlib>
#include <new>

namespace core_test {

namespace {
thread_local bool t_fail = false;
}

void fail_allocations(bool on) { t_fail = on; }
bool allocations_fail() { return t_fail; }

}  // namespace core_test

// The replaceable allocation functions, on malloc.
void* operator new(std::size_t size) {
  if (core_test::allocations_fail()) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhausted memory.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
