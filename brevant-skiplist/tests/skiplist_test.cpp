/*
 * Tests SkipList against worked examples and against sorted std::vector references, where
 * std::lower_bound and std::upper_bound give the expected indices. After each change, the tests
 * run expect_well_formed, which walks every level of the list and checks the links, widths and
 * tower membership against the bottom-level positions. bits_of compares values by bit pattern, so
 * the tests also check which of two signed zeros stands first and which one a removal took.
 * dump_links snapshots every link, so a test can show that a failed removal left the list
 * unchanged. Further tests cover the coin-flip heights, copies, moves and freeing a million nodes.
 */
#include "brevant/skiplist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brevant {
namespace {

std::vector<double> values_of(const SkipList& list) {
  std::vector<double> out;
  for (const double& v : list.values()) out.push_back(v);
  return out;
}

// The values' bit patterns: equal values of opposite zero sign differ here.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// Every link of the list, level by level: (node, level, next, width).
using LinkDump = std::vector<std::tuple<const SkipNode*, std::size_t, const SkipNode*, std::uint64_t>>;
// Each level's walk starts at the head and includes the head's own link. Node addresses identify
// the nodes, so two dumps compare equal only if no link or width changed.
LinkDump dump_links(const SkipList& list) {
  LinkDump out;
  for (std::size_t level = 0; level < list.height(); ++level) {
    for (const SkipNode* n = &list.head(); n != nullptr; n = n->next(level)) {
      out.emplace_back(n, level, n->next(level), n->width(level));
    }
  }
  return out;
}

// Checks the whole shape: ascending levels, each node on exactly the bottom levels of its
// tower, every width equal to the distance of bottom-level positions, the widths of each
// level adding up to size() + 1, and an empty top level.
void expect_well_formed(const SkipList& list) {
  const SkipNode& head = list.head();
  ASSERT_EQ(head.levels(), list.height());
  ASSERT_GE(list.height(), 3u);

  std::unordered_map<const SkipNode*, std::uint64_t> position;
  // towers_reaching[level] counts the nodes whose tower includes that level. Level 11 must later
  // be linked through exactly that many nodes.
  std::vector<std::uint64_t> towers_reaching(list.height() + 1, 0);
  std::uint64_t p = 0;
  for (const SkipNode* n = head.next(0); n != nullptr; n = n->next(0)) {
    // Positions are 1-based, matching the header's numbering, with the head at 0.
    position[n] = ++p;
    ASSERT_GE(n->levels(), 1u);
    // The top level must stay empty, so every tower must be strictly shorter than the list.
    ASSERT_LT(n->levels(), list.height()) << "a tower reaches the top level";
    for (std::uint32_t level = 0; level < n->levels(); ++level) ++towers_reaching[level];
  }
  ASSERT_EQ(p, list.size());

  for (std::size_t level = 0; level < list.height(); ++level) {
    std::uint64_t at = 0;
    std::uint64_t sum = 0;
    std::uint64_t nodes = 0;
    double previous = -std::numeric_limits<double>::infinity();
    for (const SkipNode* n = &head; n != nullptr; n = n->next(level)) {
      const SkipNode* next = n->next(level);
      sum += n->width(level);
      if (next == nullptr) {
        // The last link of a level ends at the end position size() + 1. For example, a list of 3
        // values has its last link ending at 4.
        ASSERT_EQ(at + n->width(level), list.size() + 1) << "level " << level;
        break;
      }
      ASSERT_TRUE(position.count(next)) << "level " << level << " links a node missing from the bottom";
      // A node can only be linked on levels its tower reaches.
      ASSERT_GT(next->levels(), level);
      ASSERT_EQ(at + n->width(level), position[next]) << "level " << level;
      // previous starts at minus infinity, so the first node always passes. ASSERT_LE lets equal
      // values sit side by side.
      ASSERT_LE(previous, next->value()) << "level " << level << " out of order";
      previous = next->value();
      at = position[next];
      ++nodes;
    }
    ASSERT_EQ(sum, list.size() + 1) << "level " << level;
    // This, together with the check that each linked node has a tower reaching the level, means
    // each node stands on exactly the bottom levels of its tower.
    ASSERT_EQ(nodes, towers_reaching[level]) << "level " << level << " misses part of a tower";
  }
  ASSERT_EQ(head.next(list.height() - 1), nullptr) << "top level not empty";
}

std::uint32_t tallest_tower(const SkipList& list) {
  std::uint32_t tallest = 0;
  for (const SkipNode* n = list.head().next(0); n != nullptr; n = n->next(0)) tallest = std::max(tallest, n->levels());
  return tallest;
}

TEST(SkipList, NewListIsEmptyWithThreeLevels) {
  SkipList list;
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.height(), 3u);
  EXPECT_TRUE(values_of(list).empty());
  EXPECT_FALSE(list.remove(1.0));
  expect_well_formed(list);
  // With no occupied levels, every entry comes from the head padding that search_path adds for
  // empty levels.
  std::vector<SkipList::PathEntry> path;
  list.search_path(1.0, true, path);
  ASSERT_EQ(path.size(), 3u);
  for (const auto& entry : path) {
    EXPECT_EQ(entry.node, &list.head());
    EXPECT_EQ(entry.position, 0u);
  }
}

// Worked examples: a sequence of insertions, then removals, then queries.
struct Example {
  std::vector<double> inserts;
  std::vector<std::uint64_t> insert_indices;
  std::vector<std::pair<double, bool>> removals;  // value, expected result
  std::vector<double> after;
  std::vector<std::pair<double, std::uint64_t>> last_indices;
};

TEST(SkipList, WorkedExamples) {
  // Trace of the first example: 5 goes to index 0. Then 3 goes to index 0, because nothing is
  // below it. The second 5 goes to index 1, ahead of the first 5. last_index(5) is 3 values at
  // most 5, minus 1, which gives 2. In the -0.0 and 0.0 examples, remove(0.0) takes the first
  // equal node, here -0.0, and a later 0.0 goes ahead of an equal -0.0. The bit comparison below
  // makes these placements visible.
  const std::vector<Example> examples = {
      {{5, 3, 5}, {0, 0, 1}, {}, {3, 5, 5}, {{5, 2}, {3, 0}}},
      {{3, 5, 5}, {0, 1, 1}, {{5, true}}, {3, 5}, {{5, 1}, {3, 0}}},
      {{3, 5, 5}, {0, 1, 1}, {{4, false}, {6, false}, {2, false}}, {3, 5, 5}, {{5, 2}}},
      {{2.5, -1.0}, {0, 0}, {}, {-1.0, 2.5}, {{2.5, 1}, {-1.0, 0}}},
      {{1, 1, 1, 1}, {0, 0, 0, 0}, {{1, true}, {1, true}}, {1, 1}, {{1, 1}}},
      {{4, 2, 6, 2}, {0, 0, 2, 0}, {{2, true}, {6, true}, {6, false}}, {2, 4}, {{2, 0}, {4, 1}}},
      {{0.0, -0.0}, {0, 0}, {{0.0, true}}, {0.0}, {{-0.0, 0}}},
      {{-0.0, 0.0, 1.0}, {0, 0, 2}, {}, {0.0, -0.0, 1.0}, {{-0.0, 1}}},
      {{7}, {0}, {{7, true}, {7, false}}, {}, {}},
  };
  for (std::size_t i = 0; i < examples.size(); ++i) {
    SCOPED_TRACE("example " + std::to_string(i));
    const Example& ex = examples[i];
    SkipList list;
    std::vector<std::uint64_t> indices;
    for (double x : ex.inserts) indices.push_back(list.insert(x));
    EXPECT_EQ(indices, ex.insert_indices);
    for (const auto& [x, found] : ex.removals) EXPECT_EQ(list.remove(x), found) << "remove " << x;
    EXPECT_EQ(bits_of(values_of(list)), bits_of(ex.after));
    EXPECT_EQ(list.size(), ex.after.size());
    for (const auto& [x, index] : ex.last_indices) EXPECT_EQ(list.last_index(x), index) << "last_index " << x;
    expect_well_formed(list);
  }
}

TEST(SkipList, FailedRemovalChangesNothing) {
  SkipList list;
  for (double x : {3.0, 5.0, 5.0, 1.0, 9.0}) list.insert(x);
  const LinkDump before = dump_links(list);
  // NaN is never before anything, so the walk stays at the head and the equality check fails.
  // Minus infinity finds 1.0, which is not equal.
  for (double x : {0.0, 2.0, 4.0, 10.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(list.remove(x)) << x;
  }
  EXPECT_EQ(dump_links(list), before);
  EXPECT_EQ(list.size(), 5u);
}

// Random operations with many duplicates against a sorted vector: every result, the
// values, the search paths and the whole shape after every step.
TEST(SkipList, MatchesSortedVectorOverRandomOperations) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Few distinct values for the first seeds, many for the last ones; -0.0 meets 0.0.
    const int distinct = seed <= 4 ? 4 : seed <= 8 ? 30 : 1000;
    std::uniform_int_distribution<int> pick(-distinct / 2, distinct / 2);
    std::uniform_int_distribution<int> op(0, 99);
    const auto draw = [&] {
      const int v = pick(rng);
      // Values are multiples of 0.25. A drawn zero becomes -0.0 half the time, so signed zeros
      // mix.
      return v == 0 && op(rng) < 50 ? -0.0 : v * 0.25;
    };

    SkipList list;
    std::vector<double> ref;
    std::vector<SkipList::PathEntry> path;
    const int steps = 1500;
    for (int step = 0; step < steps; ++step) {
      // Grow during the first half, shrink during the second.
      const int insert_share = step < steps / 2 ? 60 : 35;
      const int r = op(rng);
      const double x = draw();
      if (r < insert_share) {
        // lower_bound counts the values strictly below x, matching insert's index. Inserting there
        // also places x before equal values, as the list does, so the bit patterns at the end of
        // the step agree.
        const auto expected = static_cast<std::uint64_t>(std::lower_bound(ref.begin(), ref.end(), x) - ref.begin());
        ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(expected), x);
        ASSERT_EQ(list.insert(x), expected) << "insert " << x << " at step " << step;
      } else {
        const auto it = std::lower_bound(ref.begin(), ref.end(), x);
        // The == check treats -0.0 and 0.0 as equal, as remove does. Erasing the first equal
        // element mirrors remove taking the first node not below x.
        const bool present = it != ref.end() && *it == x;
        if (present) ref.erase(it);
        ASSERT_EQ(list.remove(x), present) << "remove " << x << " at step " << step;
      }
      ASSERT_EQ(list.size(), ref.size());

      if (!ref.empty()) {
        const double member = ref[std::uniform_int_distribution<std::size_t>(0, ref.size() - 1)(rng)];
        // The values at most member, minus 1, which is what last_index returns.
        const auto last = static_cast<std::uint64_t>(std::upper_bound(ref.begin(), ref.end(), member) - ref.begin()) - 1;
        ASSERT_EQ(list.last_index(member), last) << "last_index " << member << " at step " << step;
      }
      // Adding 0.125 puts q between drawn values, so search paths for absent values are checked
      // too.
      const double q = draw() + (op(rng) < 30 ? 0.125 : 0.0);
      for (const bool strict : {true, false}) {
        list.search_path(q, strict, path);
        ASSERT_EQ(path.size(), list.height());
        EXPECT_EQ(path.front().node, &list.head());
        const auto bottom = strict ? std::lower_bound(ref.begin(), ref.end(), q) : std::upper_bound(ref.begin(), ref.end(), q);
        ASSERT_EQ(path.back().position, static_cast<std::uint64_t>(bottom - ref.begin())) << "strict " << strict;
        for (std::size_t i = 0; i < path.size(); ++i) {
          // Path entries run top level first, so entry i belongs to level height() - 1 - i.
          const std::size_t level = list.height() - 1 - i;
          const SkipNode* node = path[i].node;
          const SkipNode* next = node->next(level);
          // Each entry must be the last node before q on its level, and its successor must not be
          // before q.
          if (node != &list.head()) {
            ASSERT_TRUE(strict ? node->value() < q : node->value() <= q);
          }
          if (next != nullptr) {
            ASSERT_FALSE(strict ? next->value() < q : next->value() <= q);
          }
          if (i > 0) {
            ASSERT_GE(path[i].position, path[i - 1].position);
          }
        }
      }
      ASSERT_EQ(bits_of(values_of(list)), bits_of(ref));
      // An ASSERT failure inside the helper only returns from the helper, and this stops the test
      // at the failing step.
      ASSERT_NO_FATAL_FAILURE(expect_well_formed(list)) << "step " << step;
    }
  }
}

// A sliding window, as the rolling rank drives it: every step removes the oldest value,
// inserts a new one and asks for the last index of the new one.
TEST(SkipList, SlidingWindowMatchesSortedWindow) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 40);
  SkipList list;
  std::vector<double> window;
  std::vector<double> sorted;
  for (int step = 0; step < 20000; ++step) {
    if (window.size() == 50) {
      const double old = window.front();
      window.erase(window.begin());
      // Any equal copy may be erased here, because only the sorted values are compared.
      sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), old));
      ASSERT_TRUE(list.remove(old));
    }
    const double x = pick(rng);
    window.push_back(x);
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), x);
    ASSERT_EQ(list.insert(x), static_cast<std::uint64_t>(first - sorted.begin()));
    sorted.insert(first, x);
    ASSERT_EQ(list.last_index(x), static_cast<std::uint64_t>(std::upper_bound(sorted.begin(), sorted.end(), x) - sorted.begin()) - 1);
  }
  EXPECT_EQ(values_of(list), sorted);
  expect_well_formed(list);
}

// Each extra level has probability 1/2, and the height follows the tallest tower drawn,
// including after that tower's value is gone.
TEST(SkipList, LevelsAreFairCoinFlipsAndHeightNeverShrinks) {
  SkipList list;
  const int n = 1 << 16;
  // Each insertion goes at the end, so its index is i.
  for (int i = 0; i < n; ++i) list.insert(i);
  std::vector<std::uint64_t> reaching(64, 0);
  for (const SkipNode* node = list.head().next(0); node != nullptr; node = node->next(0)) {
    for (std::uint32_t level = 0; level < node->levels() && level < 64; ++level) ++reaching[level];
  }
  // Towers reaching level i: n / 2^i, within a few standard deviations.
  for (std::size_t level = 1; level <= 4; ++level) {
    // Level 4 compares about 4096 towers with about 8192. The ratio's standard deviation there is
    // about 0.0055, so 0.03 is more than five standard deviations.
    const double share = static_cast<double>(reaching[level]) / static_cast<double>(reaching[level - 1]);
    EXPECT_NEAR(share, 0.5, 0.03) << "level " << level;
  }
  const std::uint32_t tallest = tallest_tower(list);
  EXPECT_EQ(list.height(), std::max<std::uint64_t>(3, tallest + 1));
  // Each tower reaches level 10 with probability 1/512. Among 65536 towers, about 128 are expected
  // to do so, so a tallest tower below 10 is practically impossible.
  EXPECT_GE(tallest, 10u);

  const std::uint64_t height = list.height();
  for (int i = 0; i < n; ++i) ASSERT_TRUE(list.remove(i));
  EXPECT_EQ(list.height(), height);
  EXPECT_EQ(list.size(), 0u);
  expect_well_formed(list);
  // The emptied list keeps its own tall head, and inserting into it still gives correct indices.
  EXPECT_EQ(list.insert(2.0), 0u);
  EXPECT_EQ(list.insert(1.0), 0u);
  EXPECT_EQ(values_of(list), (std::vector<double>{1.0, 2.0}));
  expect_well_formed(list);
}

TEST(SkipList, CopiesAreDeepAndKeepTheShape) {
  SkipList original;
  // 37 and 101 are coprime, so every value 0 to 100 appears, 99 of them twice.
  for (int i = 0; i < 200; ++i) original.insert((i * 37) % 101);
  SkipList copy(original);
  expect_well_formed(copy);
  EXPECT_EQ(copy.height(), original.height());
  EXPECT_EQ(values_of(copy), values_of(original));
  std::vector<std::uint32_t> towers_original;
  std::vector<std::uint32_t> towers_copy;
  for (const SkipNode* n = original.head().next(0); n != nullptr; n = n->next(0)) towers_original.push_back(n->levels());
  for (const SkipNode* n = copy.head().next(0); n != nullptr; n = n->next(0)) towers_copy.push_back(n->levels());
  // Equal tower heights in the same order show that the copy reproduces the shape, not only the
  // values.
  EXPECT_EQ(towers_copy, towers_original);

  const std::vector<double> before = values_of(original);
  for (int i = 0; i < 101; i += 2) original.remove(i);
  original.insert(-5);
  EXPECT_EQ(values_of(copy), before);
  expect_well_formed(copy);

  copy = original;
  EXPECT_EQ(values_of(copy), values_of(original));
  expect_well_formed(copy);

  SkipList never_used;
  // A never-used source keeps the shared empty head, so the copy stays at height 3 until its own
  // first insertion.
  SkipList copy_of_empty(never_used);
  EXPECT_EQ(copy_of_empty.height(), 3u);
  EXPECT_EQ(copy_of_empty.insert(1.0), 0u);
  EXPECT_TRUE(values_of(never_used).empty());
}

TEST(SkipList, MoveLeavesAnEmptyUsableList) {
  SkipList source;
  for (int i = 0; i < 100; ++i) source.insert(i % 10);
  const std::vector<double> expected = values_of(source);
  SkipList moved(std::move(source));
  EXPECT_EQ(values_of(moved), expected);
  EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.height(), 3u);
  EXPECT_FALSE(source.remove(3));
  EXPECT_EQ(source.insert(3), 0u);
  expect_well_formed(source);

  // The move assignment leaves moved empty, and source's previous contents are freed with the
  // temporary.
  source = std::move(moved);
  EXPECT_EQ(values_of(source), expected);
  expect_well_formed(source);
  expect_well_formed(moved);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

// Freeing walks the levels iteratively: a list of a million values, and its copy, go
// without exhausting the stack.
TEST(SkipList, MillionValuesAreFreed) {
  auto list = std::make_unique<SkipList>();
  // Each value 0 to 999 appears 1000 times. So last_index(999.0) is 1000000 - 1, and inserting
  // 500.0 lands after the 500 × 1000 smaller values.
  for (int i = 0; i < 1000000; ++i) list->insert(static_cast<double>(i % 1000));
  EXPECT_EQ(list->size(), 1000000u);
  EXPECT_EQ(list->last_index(999.0), 999999u);
  EXPECT_EQ(list->insert(500.0), 500000u);
  auto copy = std::make_unique<SkipList>(*list);
  // The copy has 1000001 values, of which 1000 are zeros, so the last zero is at 999.
  EXPECT_EQ(copy->last_index(0.0), 999u);
  list.reset();
  copy.reset();
}

}  // namespace
}  // namespace brevant
