#pragma once
// SkipList: an ordered multiset of doubles with exact positions (an indexable skip list).
//
// Every element is one SkipNode: its value and its tower of links, allocated together.
// A tower has between 1 and any number of levels, drawn by fair coin flips from the
// calling thread's random generator, so the shape of a list is random; every result
// (indices, membership, the values in order) is exact and independent of that shape.
//
// Positions. The head stands at position 0, the i-th smallest value at i (1-based) and
// the end of every level at size() + 1. Each link carries its width, the number of
// bottom-level steps it spans, so the widths along any level add up to size() + 1 and a
// position is the sum of the widths passed on the way down from the head. The top level
// is always empty: height() is at least one more than the tallest tower ever drawn, is 3
// for a new list, and never shrinks.
//
// Values are compared with the ordinary ordered comparisons. Only values that are not NaN
// may be inserted; equal values may repeat and their relative order carries no meaning.
//
// A list owns its nodes and frees them along the bottom level, without recursion. An
// insertion allocates the new node, plus a taller head on the first insertion and on the
// rare one that draws a tower as tall as the list; a removal frees the removed node;
// queries allocate nothing. A list is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace brevant {

// One element of a SkipList (or the list's head): a value and its links, bottom level
// (0) first. next(level) is null past the last node of that level; width(level) is the
// number of bottom-level steps to the next node, the end of the level counting as the
// step after the last value. The head's value is meaningless.
class SkipNode {
 public:
  SkipNode(const SkipNode&) = delete;
  SkipNode& operator=(const SkipNode&) = delete;

  const double& value() const noexcept { return value_; }
  std::uint32_t levels() const noexcept { return levels_; }
  const SkipNode* next(std::size_t level) const noexcept { return links()[level].next; }
  std::uint64_t width(std::size_t level) const noexcept { return links()[level].width; }

 private:
  friend class SkipList;
  // A link also holds a copy of the next node's value (NaN past the last node), so a
  // search decides whether to move without touching the next node.
  struct Link {
    SkipNode* next;
    double next_value;
    std::uint64_t width;
  };

  constexpr SkipNode(double value, std::uint32_t levels) noexcept : value_(value), levels_(levels) {}
  // The links follow the node in the same allocation.
  Link* links() noexcept { return reinterpret_cast<Link*>(this + 1); }
  const Link* links() const noexcept { return reinterpret_cast<const Link*>(this + 1); }

  double value_;
  std::uint32_t levels_;
};

class SkipList {
 public:
  // One level of a search path: the last node of that level before the query value (the
  // head when there is none) and that node's position.
  struct PathEntry {
    const SkipNode* node;
    std::uint64_t position;
  };

  // The values in ascending order, each by reference, walking the bottom level.
  class ValueIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = const double&;

    ValueIterator() noexcept = default;
    explicit ValueIterator(const SkipNode* node) noexcept : node_(node) {}
    reference operator*() const noexcept { return node_->value(); }
    pointer operator->() const noexcept { return &node_->value(); }
    ValueIterator& operator++() noexcept {
      node_ = node_->next(0);
      return *this;
    }
    ValueIterator operator++(int) noexcept {
      ValueIterator before = *this;
      node_ = node_->next(0);
      return before;
    }
    friend bool operator==(ValueIterator a, ValueIterator b) noexcept { return a.node_ == b.node_; }

   private:
    const SkipNode* node_ = nullptr;
  };

  class ValueRange {
   public:
    explicit ValueRange(const SkipNode* first) noexcept : first_(first) {}
    ValueIterator begin() const noexcept { return ValueIterator(first_); }
    ValueIterator end() const noexcept { return ValueIterator(); }

   private:
    const SkipNode* first_;
  };

  // An empty list of 3 levels. It allocates nothing until the first insertion.
  SkipList() noexcept;
  // A copy has the same values, height and towers.
  SkipList(const SkipList& other);
  SkipList& operator=(const SkipList& other);
  // The source is left an empty list of 3 levels.
  SkipList(SkipList&& other) noexcept;
  SkipList& operator=(SkipList&& other) noexcept;
  ~SkipList();

  // Inserts x (not NaN) and returns its 0-based index: the number of values strictly
  // below x, so x stands after every smaller value and before every equal one.
  std::uint64_t insert(double x);
  // Removes one occurrence of x and returns true; returns false and changes nothing when
  // x is absent (NaN is never present).
  bool remove(double x);
  // The 0-based index of the last occurrence of x, which must be present: the number of
  // values less than or equal to x, minus 1.
  std::uint64_t last_index(double x) const noexcept;
  // Replaces `out` with one entry per level, top level first. Before x means below x when
  // `strict`, at most x otherwise; so the bottom entry's position is the number of values
  // below x (strict) or at most x (not strict).
  void search_path(double x, bool strict, std::vector<PathEntry>& out) const;

  ValueRange values() const noexcept { return ValueRange(head_->next(0)); }
  std::uint64_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::uint64_t height() const noexcept { return height_; }
  // The head has height() levels; walking its links reaches every node.
  const SkipNode& head() const noexcept { return *head_; }

  friend void swap(SkipList& a, SkipList& b) noexcept { a.swap(b); }
  void swap(SkipList& other) noexcept;

 private:
  struct PathSlot {
    SkipNode::Link* link;
    std::uint64_t position;
  };

  template <bool Strict, class NodePtr, class OnLevel>
  static std::uint64_t descend(NodePtr head, std::uint64_t levels, double x, OnLevel&& on_level);
  // Adds delta to the widths of the empty levels above the occupied ones.
  void shift_empty_levels(std::int64_t delta) noexcept;

  // The head of every list that has not allocated one of its own: 3 empty levels.
  static SkipNode* empty_head() noexcept;

  static SkipNode* new_node(double value, std::uint32_t levels);
  static void delete_node(SkipNode* node) noexcept;

  // Gives the list its own head of `height` levels (at least the current height).
  void grow(std::uint64_t height);

  SkipNode* head_;
  std::uint64_t height_;
  std::uint64_t len_;
  // Levels [0, occupied_) may hold nodes; the ones above are empty and span the whole
  // list. A long-lived list is much taller than its current towers need, and searches
  // skip those levels.
  std::uint64_t occupied_;
  std::vector<PathSlot> path_;  // scratch for insert and remove, height_ slots
};

}  // namespace brevant
