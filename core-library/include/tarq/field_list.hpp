#pragma once
// Records that are written out field by field (operators and their per-instrument states)
// declare their fields once, in declaration order, as a tuple of member pointers:
//
//   static constexpr auto field_list() {
//     return std::tuple{&Shift::periods, &Shift::rolling_window};
//   }
//
// The encoder and decoder walk that list; no layout is written out by hand.

#include <tuple>
#include <utility>

namespace tarq {

template <class T>
concept HasFieldList = requires { T::field_list(); };

// Calls f on each member of `record` that `members` (a tuple of member pointers) names,
// in the tuple's order.
template <class T, class Members, class F>
void for_each_member(T& record, const Members& members, F&& f) {
  std::apply([&](auto... member) { (f(record.*member), ...); }, members);
}

// Calls f on every field of `record`, in declaration order.
template <HasFieldList T, class F>
void for_each_field(T& record, F&& f) {
  std::apply([&](auto... member) { (f(record.*member), ...); }, T::field_list());
}

template <HasFieldList T, class F>
void for_each_field(const T& record, F&& f) {
  std::apply([&](auto... member) { (f(record.*member), ...); }, T::field_list());
}

}  // namespace tarq
