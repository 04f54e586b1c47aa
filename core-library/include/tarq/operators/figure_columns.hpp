#pragma once
// The per-state figures of a column form, one array of doubles per figure across the
// states, derived from the state's list of figures:
//
//   static constexpr auto figure_fields() {
//     return std::tuple{&S::count, &S::mean, &S::m2, &S::add_comp, &S::remove_comp};
//   }
//
// (the figures the update changes; a state's field_list() takes them in). A figure is
// a double, or a count, held as a double: the column form takes a state only when its
// counts are at most kExactCount, so that they convert both ways exactly.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarq {

// State may be incomplete where the class is named; it must be complete where the
// member functions are used.
template <class State>
class FigureColumns {
 public:
  static constexpr std::size_t count() { return std::tuple_size_v<decltype(State::figure_fields())>; }

  // n states, every figure 0.0. Throws std::bad_alloc, with nothing changed.
  void resize(std::size_t n) {
    // An odd number of lines: the arrays then start at different offsets within every
    // 4 KiB, where the processor would otherwise take a load from one array for a store
    // to another (with 4096 states, every array would start at the same offset).
    std::size_t stride = (n + kLine - 1) / kLine * kLine;
    if (stride / kLine % 2 == 0) stride += kLine;
    std::vector<double> data(stride * count() + kLine - 1, 0.0);
    data_.swap(data);
    n_ = n;
    stride_ = stride;
    // The first whole cache line of the block.
    const auto address = reinterpret_cast<std::uintptr_t>(data_.data());
    first_ = (kLine - address / sizeof(double) % kLine) % kLine;
  }

  // The array of the figure `Field` (one of figure_fields()).
  template <auto Field>
  double* of() noexcept {
    static_assert(index_of<Field>() < count(), "not one of the state's figures");
    return data_.data() + first_ + index_of<Field>() * stride_;
  }
  template <auto Field>
  const double* of() const noexcept {
    static_assert(index_of<Field>() < count(), "not one of the state's figures");
    return data_.data() + first_ + index_of<Field>() * stride_;
  }

  // Copies state i's figures in, or back out.
  void take(std::size_t i, const State& s) noexcept {
    each([&](std::size_t k, auto field) { data_[first_ + k * stride_ + i] = static_cast<double>(s.*field); });
  }
  void give(std::size_t i, State& s) const noexcept {
    each([&](std::size_t k, auto field) {
      using T = std::remove_reference_t<decltype(s.*field)>;
      s.*field = static_cast<T>(data_[first_ + k * stride_ + i]);
    });
  }

 private:
  template <class F>
  static void each(F&& f) {
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (f(K, std::get<K>(State::figure_fields())), ...);
    }(std::make_index_sequence<count()>{});
  }

  template <auto Field>
  static constexpr std::size_t index_of() {
    std::size_t index = count();
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      ((index = (same_member<Field>(std::get<K>(State::figure_fields())) ? K : index)), ...);
    }(std::make_index_sequence<count()>{});
    return index;
  }
  template <auto Field, class M>
  static constexpr bool same_member(M member) {
    if constexpr (std::is_same_v<decltype(Field), M>) {
      return member == Field;
    } else {
      return false;
    }
  }
  // Doubles per cache line: every figure's array starts on a line of its own.
  static constexpr std::size_t kLine = 8;

  std::size_t n_ = 0;
  std::size_t stride_ = 0;  // n rounded up to an odd number of whole lines
  std::size_t first_ = 0;   // where the first line starts in data_
  std::vector<double> data_;
};

}  // namespace tarq
