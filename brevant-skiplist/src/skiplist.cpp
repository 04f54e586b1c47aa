#include "brevant/skiplist.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <utility>

namespace brevant {
namespace {

// PCG32 (XSH-RR): a small, fast generator of uniform 32-bit words.
class WordSource {
 public:
  WordSource() noexcept {
    const auto [seed, stream] = seeds();
    inc_ = (stream << 1) | 1;
    next();
    state_ += seed;
    next();
  }

  std::uint32_t next() noexcept {
    const std::uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + inc_;
    const auto shifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rotation = static_cast<std::uint32_t>(old >> 59);
    return (shifted >> rotation) | (shifted << ((32 - rotation) & 31));
  }

 private:
  static std::pair<std::uint64_t, std::uint64_t> seeds() noexcept {
    try {
      std::random_device device;
      const auto word = [&device] { return (std::uint64_t{device()} << 32) | device(); };
      return {word(), word()};
    } catch (...) {
      // No entropy source: the clock and the thread's identity still give each thread
      // its own sequence.
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      return {now, std::hash<std::thread::id>{}(std::this_thread::get_id())};
    }
  }

  std::uint64_t state_ = 0;
  std::uint64_t inc_ = 0;
};

// The number of levels of a new tower: one word of the calling thread's generator per
// fair coin flip, its top 24 bits read as a number in [0, 1); flips go on while that
// number is at least 0.5, and the count of words drawn, the last included, is the
// result. P(k) = 2^-k, without a cap.
std::uint32_t draw_levels() noexcept {
  thread_local WordSource source;
  std::uint32_t levels = 1;
  while (static_cast<float>(source.next() >> 8) * 0x1p-24f >= 0.5f) ++levels;
  return levels;
}

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// NaN is before nothing: a walk stops at the end of every level.
template <bool Strict>
constexpr bool before(double value, double x) noexcept {
  if constexpr (Strict) {
    return value < x;
  } else {
    return value <= x;
  }
}

}  // namespace

SkipNode* SkipList::empty_head() noexcept {
  struct Storage {
    SkipNode node;
    SkipNode::Link links[3];
  };
  static_assert(offsetof(Storage, links) == sizeof(SkipNode));
  // Never written: insert gives a list its own head first, and remove leaves an empty
  // list alone.
  static constinit Storage storage{SkipNode(0.0, 3), {{nullptr, kNoValue, 1}, {nullptr, kNoValue, 1}, {nullptr, kNoValue, 1}}};
  return &storage.node;
}

SkipNode* SkipList::new_node(double value, std::uint32_t levels) {
  static_assert(sizeof(SkipNode) % alignof(SkipNode::Link) == 0);
  void* raw = ::operator new(sizeof(SkipNode) + std::size_t{levels} * sizeof(SkipNode::Link));
  return ::new (raw) SkipNode(value, levels);
}

void SkipList::delete_node(SkipNode* node) noexcept {
  ::operator delete(node, sizeof(SkipNode) + std::size_t{node->levels_} * sizeof(SkipNode::Link));
}

// Walks from the head down the bottom `levels` levels. On each level it moves right while
// the next node's value lies before x, adding the widths it passes, then calls
// on_level(level, node, position) with the node it stopped at. Returns the bottom-level
// position.
template <bool Strict, class NodePtr, class OnLevel>
std::uint64_t SkipList::descend(NodePtr head, std::uint64_t levels, double x, OnLevel&& on_level) {
  NodePtr at = head;
  std::uint64_t position = 0;
  for (std::size_t level = levels; level-- > 0;) {
    while (before<Strict>(at->links()[level].next_value, x)) {
      position += at->links()[level].width;
      at = at->links()[level].next;
    }
    on_level(level, at, position);
  }
  return position;
}

SkipList::SkipList() noexcept : head_(empty_head()), height_(3), len_(0), occupied_(0) {}

void SkipList::shift_empty_levels(std::int64_t delta) noexcept {
  SkipNode::Link* links = head_->links();
  for (std::size_t level = occupied_; level < height_; ++level) links[level].width += static_cast<std::uint64_t>(delta);
}

SkipList::SkipList(const SkipList& other) : SkipList() {
  if (other.head_ == empty_head()) return;
  grow(other.height_);
  // path_ holds, per level, the link that the next copied node of that level hangs on.
  for (std::size_t level = 0; level < height_; ++level) {
    SkipNode::Link& link = head_->links()[level];
    link = other.head_->links()[level];
    link.next = nullptr;
    path_[level].link = &link;
  }
  // Every node is linked on the bottom level as soon as it exists, so the destructor
  // frees what a failed copy built.
  for (const SkipNode* from = other.head_->next(0); from != nullptr; from = from->next(0)) {
    SkipNode* node = new_node(from->value_, from->levels_);
    for (std::uint32_t level = 0; level < from->levels_; ++level) {
      node->links()[level] = from->links()[level];
      node->links()[level].next = nullptr;
      path_[level].link->next = node;
      path_[level].link = &node->links()[level];
    }
  }
  len_ = other.len_;
  occupied_ = other.occupied_;
}

SkipList& SkipList::operator=(const SkipList& other) {
  if (this != &other) {
    SkipList copy(other);
    swap(copy);
  }
  return *this;
}

SkipList::SkipList(SkipList&& other) noexcept
    : head_(std::exchange(other.head_, empty_head())),
      height_(std::exchange(other.height_, 3)),
      len_(std::exchange(other.len_, 0)),
      occupied_(std::exchange(other.occupied_, 0)),
      path_(std::move(other.path_)) {
  other.path_.clear();
}

SkipList& SkipList::operator=(SkipList&& other) noexcept {
  SkipList taken(std::move(other));
  swap(taken);
  return *this;
}


void SkipList::swap(SkipList& other) noexcept {
  using std::swap;
  swap(head_, other.head_);
  swap(height_, other.height_);
  swap(len_, other.len_);
  swap(occupied_, other.occupied_);
  swap(path_, other.path_);
}

// Every node is on the bottom level exactly once: freeing along it frees them all, one
// after the other.
SkipList::~SkipList() {
  if (head_ != empty_head()) {
    SkipNode* node = head_->links()[0].next;
    while (node != nullptr) {
      SkipNode* next = node->links()[0].next;
      delete_node(node);
      node = next;
    }
    delete_node(head_);
  }
}

void SkipList::grow(std::uint64_t height) {
  if (path_.size() < height) path_.resize(height);
  SkipNode* head = new_node(0.0, static_cast<std::uint32_t>(height));
  // The old top level is empty like the new ones: the levels below it keep their links,
  // and every level from it upwards spans the whole list.
  std::copy(head_->links(), head_->links() + (height_ - 1), head->links());
  std::fill(head->links() + (height_ - 1), head->links() + height, SkipNode::Link{nullptr, kNoValue, len_ + 1});
  if (head_ != empty_head()) delete_node(head_);
  head_ = head;
  height_ = height;
}

std::uint64_t SkipList::insert(double x) {
  assert(!std::isnan(x));
  const std::uint32_t levels = draw_levels();
  // The top level stays empty: a tower as tall as the list adds levels below the top.
  if (levels >= height_ || head_ == empty_head()) grow(std::max<std::uint64_t>(height_, std::uint64_t{levels} + 1));
  SkipNode* node = new_node(x, levels);
  occupied_ = std::max<std::uint64_t>(occupied_, levels);

  // Levels above the new tower only gain one value beneath them; on the tower's levels
  // the predecessor's link is remembered for the split below.
  const std::uint64_t index =
      descend<true>(head_, occupied_, x, [this, levels](std::size_t level, SkipNode* at, std::uint64_t position) {
        SkipNode::Link& link = at->links()[level];
        if (level >= levels) {
          ++link.width;
        } else {
          path_[level] = {&link, position};
        }
      });
  shift_empty_levels(1);

  // On each level of the tower the predecessor's link is split at the new node, which
  // stands at position index + 1.
  SkipNode::Link* node_links = node->links();
  for (std::uint32_t level = 0; level < levels; ++level) {
    const PathSlot& slot = path_[level];
    const std::uint64_t gap = index - slot.position;
    node_links[level] = {slot.link->next, slot.link->next_value, slot.link->width - gap};
    *slot.link = {node, x, gap + 1};
  }
  ++len_;
  return index;
}

bool SkipList::remove(double x) {
  if (len_ == 0) return false;
  descend<true>(head_, occupied_, x,
                [this](std::size_t level, SkipNode* at, std::uint64_t) { path_[level].link = &at->links()[level]; });
  // The first node not below x is an occurrence of x, or x is absent. Nothing has been
  // changed so far.
  if (!(path_[0].link->next_value == x)) return false;
  SkipNode* target = path_[0].link->next;

  // On the levels of its tower the target is the next node of the path: it is the first
  // node at or above x of the bottom level, hence of every level it stands on.
  const SkipNode::Link* target_links = target->links();
  const std::uint32_t levels = target->levels_;
  for (std::uint32_t level = 0; level < levels; ++level) {
    SkipNode::Link& link = *path_[level].link;
    link = {target_links[level].next, target_links[level].next_value, link.width + target_links[level].width - 1};
  }
  for (std::size_t level = levels; level < occupied_; ++level) --path_[level].link->width;
  shift_empty_levels(-1);
  while (occupied_ > 0 && head_->links()[occupied_ - 1].next == nullptr) --occupied_;
  --len_;
  delete_node(target);
  return true;
}

std::uint64_t SkipList::last_index(double x) const noexcept {
  const std::uint64_t at_most =
      descend<false>(static_cast<const SkipNode*>(head_), occupied_, x, [](std::size_t, const SkipNode*, std::uint64_t) {});
  assert(at_most > 0);
  return at_most - 1;
}

void SkipList::search_path(double x, bool strict, std::vector<PathEntry>& out) const {
  out.clear();
  out.reserve(height_);
  out.assign(height_ - occupied_, PathEntry{head_, 0});
  const auto record = [&out](std::size_t, const SkipNode* at, std::uint64_t position) {
    out.push_back({at, position});
  };
  const SkipNode* head = head_;
  if (strict) {
    descend<true>(head, occupied_, x, record);
  } else {
    descend<false>(head, occupied_, x, record);
  }
}

}  // namespace brevant
