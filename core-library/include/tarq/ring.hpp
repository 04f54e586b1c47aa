#pragma once
// The window of one instrument: a double-ended queue over one contiguous ring buffer.
//
// Elements are pushed at the back and taken off the front; iteration and operator[] run
// oldest first (index 0 is the front), which is also the order in which a window is
// written out. The buffer grows geometrically as the window fills, but never past the
// bound its owner gives (the state's window): a window that never fills never allocates
// its nominal size, so a window of 2^40 costs what the values it actually holds cost.
// A ring holds at most max_size() elements; the bound only limits growth.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tarq {

template <class T>
class Ring {
  static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as bytes");

 public:
  Ring() noexcept = default;
  // `bound`: the most elements the owner will ever keep; growth stops there.
  explicit Ring(std::uint64_t bound) noexcept : bound_(bound) {}

  Ring(const Ring& other) : bound_(other.bound_) { copy_from(other); }
  Ring& operator=(const Ring& other) {
    if (this != &other) {
      Ring copy(other);
      swap(copy);
    }
    return *this;
  }
  Ring(Ring&& other) noexcept { swap(other); }
  Ring& operator=(Ring&& other) noexcept {
    Ring moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Ring() = default;

  void swap(Ring& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
    std::swap(bound_, other.bound_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t bound() const noexcept { return bound_; }
  static constexpr std::size_t max_size() noexcept { return SIZE_MAX / sizeof(T); }

  // Element i counted from the front (oldest); i < size().
  T& operator[](std::size_t i) noexcept { return data_[wrap(head_ + i)]; }
  const T& operator[](std::size_t i) const noexcept { return data_[wrap(head_ + i)]; }
  T& front() noexcept { return data_[head_]; }
  const T& front() const noexcept { return data_[head_]; }
  T& back() noexcept { return (*this)[size_ - 1]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  // Asks for the cache line of element i (counted from the front; i == size() is the
  // place of the next push) ahead of its use. Touches nothing: a prefetch cannot fault.
  [[gnu::always_inline]] void prefetch(std::size_t i) const noexcept {
    __builtin_prefetch(data_.get() + wrap(head_ + i));
  }

  void push_back(const T& value) {
    if (size_ == capacity_) grow();
    data_[wrap(head_ + size_)] = value;
    ++size_;
  }
  // Removes the front element; the ring must not be empty.
  void pop_front() noexcept {
    head_ = wrap(head_ + 1);
    --size_;
  }
  // Removes the back element; the ring must not be empty.
  void pop_back() noexcept { --size_; }
  // pop_front() then push_back(value), the size unchanged; returns the element taken off.
  // A full ring writes value where its front was. The ring must not be empty.
  T rotate(const T& value) noexcept {
    const T oldest = data_[head_];
    if (size_ == capacity_) {
      data_[head_] = value;
      head_ = wrap(head_ + 1);
    } else {
      head_ = wrap(head_ + 1);
      data_[wrap(head_ + size_ - 1)] = value;
    }
    return oldest;
  }
  // Makes room for at least n elements in one allocation; the elements and the bound stay.
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // Empties the ring; its buffer is kept for the elements to come.
  void clear() noexcept {
    head_ = 0;
    size_ = 0;
  }

  // Calls f(first, n) on each of the (at most two) contiguous runs of elements, oldest
  // first: for loops that want plain arrays.
  template <class F>
  void for_each_run(F&& f) const {
    const std::size_t first = std::min(size_, capacity_ - head_);
    if (first != 0) f(data_.get() + head_, first);
    if (size_ > first) f(data_.get(), size_ - first);
  }

  // Calls f on every element, oldest first.
  template <class F>
  void for_each(F&& f) const {
    for_each_run([&](const T* run, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) f(run[i]);
    });
  }

 private:
  static constexpr std::size_t kFirstCapacity = 4;

  // Positions run below 2 * capacity, so one compare replaces a division.
  std::size_t wrap(std::size_t position) const noexcept {
    return position >= capacity_ ? position - capacity_ : position;
  }

  // Out of line, so that the push stays small enough to inline into the update loops.
  [[gnu::noinline]] void grow() {
    if (capacity_ >= max_size()) throw std::bad_alloc();
    std::size_t wanted = capacity_ < kFirstCapacity ? kFirstCapacity : capacity_ * 2;
    if (capacity_ > max_size() / 2) wanted = max_size();
    // Stay within the bound, but always make room for one more element. A ring at its
    // bound gets exactly one more place: an owner that appends before it takes the
    // oldest off holds bound + 1 elements for a moment, and no more.
    if (bound_ > capacity_ && wanted > bound_) wanted = static_cast<std::size_t>(bound_);
    if (bound_ != 0 && bound_ == capacity_) wanted = capacity_ + 1;
    reallocate(std::max(wanted, capacity_ + 1));
  }

  void reallocate(std::size_t capacity) {
    std::unique_ptr<T[]> data(new T[capacity]);
    std::size_t i = 0;
    for_each([&](const T& v) { data[i++] = v; });
    data_ = std::move(data);
    capacity_ = capacity;
    head_ = 0;
  }

  void copy_from(const Ring& other) {
    if (other.size_ == 0) return;
    data_.reset(new T[other.size_]);
    capacity_ = other.size_;
    std::size_t i = 0;
    other.for_each([&](const T& v) { data_[i++] = v; });
    size_ = other.size_;
  }

  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t bound_ = 0;  // 0: no bound given, growth by doubling only
};

}  // namespace tarq
