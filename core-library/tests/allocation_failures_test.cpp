#include "allocation_failures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// The allocations still allowed on this thread; negative: no limit.
thread_local long allowed = -1;

void* allocate(std::size_t size) {
  if (allowed == 0) throw std::bad_alloc();
  if (allowed > 0) --allowed;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every replaceable form without an alignment goes through allocate() and free(), so
// that any new pairs with any delete. GCC, once it inlines these replacements, takes the
// malloc behind a new for a mismatch with the free behind a delete; here they do pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tarq::testing {

FailAllocationsAfter::FailAllocationsAfter(std::size_t n) noexcept { allowed = static_cast<long>(n); }
FailAllocationsAfter::~FailAllocationsAfter() { allowed = -1; }

namespace {

TEST(AllocationFailures, TheAllocationPastTheLimitThrows) {
  std::vector<int> a, b;
  {
    FailAllocationsAfter guard(1);
    a.reserve(4);
    EXPECT_THROW(b.reserve(4), std::bad_alloc);
  }
  b.reserve(4);
  EXPECT_EQ(b.capacity(), 4u);
}

}  // namespace
}  // namespace tarq::testing
