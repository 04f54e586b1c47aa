#pragma once
// Value vectors and instrument lists: the data every node holds. Both are shared and
// immutable once published; evaluation replaces a node's vector, never edits it.

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarq {

// As std::allocator, except that an element made without a value is left
// uninitialised instead of zeroed. Value vectors and encoded byte strings are sized
// first and then written in full, so zeroing them first would be another pass over them.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() noexcept = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ValueVector = std::vector<double, UninitialisedAllocator<double>>;
using SharedValues = std::shared_ptr<const ValueVector>;

using InstrumentList = std::vector<std::string>;
using SharedInstruments = std::shared_ptr<const InstrumentList>;

// The quiet NaN 0x7ff8000000000000 that kernels and operators write for a missing value.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Finite means neither NaN nor an infinity; decided on the bit pattern so that it stays
// one integer compare whatever the compiler's floating-point settings.
constexpr bool is_finite(double x) noexcept {
  return (std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL) < 0x7ff0000000000000ULL;
}

inline SharedValues share_values(ValueVector values) {
  return std::make_shared<const ValueVector>(std::move(values));
}

inline SharedInstruments share_instruments(InstrumentList names) {
  return std::make_shared<const InstrumentList>(std::move(names));
}

}  // namespace tarq
