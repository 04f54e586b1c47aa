#pragma once
// Makes allocations fail on purpose, to test what a failed allocation leaves behind.
// The test binary replaces the global operator new (allocation_failures_test.cpp):
// while a FailAllocationsAfter is alive on a thread, that thread's allocations beyond
// the first `n` throw std::bad_alloc.

#include <cstddef>

namespace tarq::testing {

class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(std::size_t n) noexcept;
  ~FailAllocationsAfter();
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

}  // namespace tarq::testing
