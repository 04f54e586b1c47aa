#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "tarq/ring.hpp"

namespace tarq {
namespace {

std::vector<double> contents(const Ring<double>& ring) {
  std::vector<double> out;
  ring.for_each([&](double v) { out.push_back(v); });
  return out;
}

// A sliding window of every length, with wrap-around, against std::deque. A full window
// slides by pop_front and push_back, or by rotate: in place when the ring is full, and
// not when it has a place to spare (the odd windows below once held one value more).
TEST(Ring, BehavesLikeADequeOverSlidingWindows) {
  std::mt19937 rng(7);
  for (std::uint64_t window : {1u, 2u, 3u, 5u, 20u, 250u}) {
    Ring<double> ring(window);
    std::deque<double> reference;
    if (window % 2 == 1) {
      for (std::uint64_t i = 0; i <= window; ++i) {
        ring.push_back(-1.0 - static_cast<double>(i));
        reference.push_back(-1.0 - static_cast<double>(i));
      }
      ring.pop_front();
      reference.pop_front();
    }
    for (int step = 0; step < 2000; ++step) {
      const double v = static_cast<double>(rng() % 1000);
      if (reference.size() >= window && rng() % 2 == 0) {
        ASSERT_EQ(ring.rotate(v), reference.front());
        reference.pop_front();
      } else {
        if (reference.size() >= window) {
          ASSERT_EQ(ring.front(), reference.front());
          ring.pop_front();
          reference.pop_front();
        }
        ring.push_back(v);
      }
      reference.push_back(v);
      if (rng() % 97 == 0 && !reference.empty()) {
        ring.pop_back();
        reference.pop_back();
      }
      ASSERT_EQ(ring.size(), reference.size());
      if (!reference.empty()) {
        ASSERT_EQ(ring.back(), reference.back());
      }
      for (std::size_t i = 0; i < reference.size(); i += 1 + reference.size() / 7) ASSERT_EQ(ring[i], reference[i]);
    }
    EXPECT_EQ(contents(ring), std::vector<double>(reference.begin(), reference.end()));
    EXPECT_LE(ring.capacity(), window < 4 ? 4 : window + window % 2) << "window " << window;
  }
}

TEST(Ring, HugeBoundsAllocateOnlyWhatIsHeldAndAnOverfullRingStillGrows) {
  Ring<double> huge(std::uint64_t{1} << 40);
  for (int i = 0; i < 10; ++i) huge.push_back(i);
  EXPECT_EQ(huge.capacity(), 16u);
  Ring<double> max_bound(UINT64_MAX);
  max_bound.push_back(1.0);
  EXPECT_EQ(max_bound.capacity(), 4u);

  // An owner that appends before it takes the oldest off holds bound + 1 elements for a
  // moment: the ring grows to exactly that, not to twice its bound.
  Ring<double> ahead(20);
  for (int i = 0; i < 100; ++i) {
    ahead.push_back(i);
    if (ahead.size() > 20) ahead.pop_front();
  }
  EXPECT_EQ(ahead.capacity(), 21u);

  // A ring filled beyond its bound (a restored window longer than its state's) keeps
  // every element.
  Ring<double> small(2);
  for (int i = 0; i < 9; ++i) small.push_back(i);
  EXPECT_EQ(contents(small), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Ring, CopiesAreDeepAndMovesLeaveAnEmptyRing) {
  Ring<double> a(3);
  for (double v : {1.0, 2.0, 3.0}) a.push_back(v);
  a.pop_front();
  a.push_back(4.0);  // wrapped
  Ring<double> b = a;
  b.push_back(5.0);
  EXPECT_EQ(contents(a), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(contents(b), (std::vector<double>{2, 3, 4, 5}));
  Ring<double> c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(contents(c), (std::vector<double>{2, 3, 4, 5}));
  c.clear();
  EXPECT_TRUE(c.empty());
  c.push_back(9.0);
  EXPECT_EQ(contents(c), std::vector<double>{9});
}

}  // namespace
}  // namespace tarq
