// Exhausted memory on demand, for the core tests: while armed on a thread,
// every operator new on that thread throws std::bad_alloc. The core test
// program replaces the global operator new for this (FailingAllocations.cc).
#ifndef QUENMIX_TESTS_CORE_FAILING_ALLOCATIONS_H
#define QUENMIX_TESTS_CORE_FAILING_ALLOCATIONS_H

namespace core_test {

void fail_allocations(bool on);  // this thread only
bool allocations_fail();

// Disarms on the way out, whatever happened while armed.
struct AllocationsDisarmed {
  AllocationsDisarmed() = default;
  AllocationsDisarmed(AllocationsDisarmed const&) = delete;
  AllocationsDisarmed& operator=(AllocationsDisarmed const&) = delete;
  ~AllocationsDisarmed() { fail_allocations(false); }
};

}  // namespace core_test

#endif
