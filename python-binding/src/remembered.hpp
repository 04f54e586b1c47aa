#pragma once
// Remembering which node a constructor gave for which inputs and parameters.
//
// A constructor called again with the same input nodes and the same parameters computes
// the same key and returns the node registered under it, which the registry keeps for
// the life of the process. Research code rebuilds its factor graphs over and over, so the
// binding remembers, per constructor, which node each combination of inputs and
// parameters gave, and on a repeat returns that node without building a record, an
// operator and a digest only to throw them away.
//
// What the constructor would still do on a repeat is to lock its node inputs, failing
// when one of them is poisoned; a repeat locks them too. A combination is remembered only
// when the node it gave has those very inputs as children: they then live as long as the
// node, so the addresses that key the entry are never reused. (A data node with another
// node's ident gives a node over that other node, and is not remembered.) Every entry is
// made and read with the interpreter lock held.
//
// remembered<&tarq::make_log> is a function with the constructor's own signature.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tarq/node.hpp"

namespace tarq_py {

template <auto Make, class Signature = decltype(Make)>
struct Remembered;

template <auto Make, class... Args>
struct Remembered<Make, tarq::NodeRef (*)(Args...)> {
  using Key = std::array<std::uint64_t, sizeof...(Args)>;

  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::uint64_t h = 0x9e3779b97f4a7c15ULL;
      for (std::uint64_t part : key) {
        h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdULL;
      }
      return static_cast<std::size_t>(h ^ (h >> 33));
    }
  };

  template <class T>
  static std::uint64_t part(const T& value) noexcept {
    if constexpr (std::is_same_v<T, tarq::NodeRef>) {
      return reinterpret_cast<std::uintptr_t>(value.identity());
    } else if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<std::uint64_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  }

  template <class T>
  static void lock_input(const T& value) {
    if constexpr (std::is_same_v<T, tarq::NodeRef>) value.lock();
  }

  template <class T>
  static bool is_child(const std::vector<tarq::NodeRef>& children, const T& value) noexcept {
    if constexpr (std::is_same_v<T, tarq::NodeRef>) {
      return std::any_of(children.begin(), children.end(),
                         [&](const tarq::NodeRef& child) { return child.same_node(value); });
    } else {
      return true;
    }
  }

  static bool keeps_inputs(const tarq::NodeRef& made, const std::remove_cvref_t<Args>&... args) {
    if (made.poisoned()) return false;
    auto lock = made.lock();
    return (is_child(lock->children, args) && ...);
  }

  static tarq::NodeRef call(Args... args) {
    // Never freed: the nodes it holds live until the process ends anyway.
    static auto& table = *new std::unordered_map<Key, tarq::NodeRef, KeyHash>();
    const Key key{part(args)...};
    if (auto found = table.find(key); found != table.end()) {
      (lock_input(args), ...);
      return found->second;
    }
    tarq::NodeRef made = Make(args...);
    if (keeps_inputs(made, args...)) table.emplace(key, made);
    return made;
  }
};

template <auto Make>
inline constexpr auto remembered = &Remembered<Make>::call;

}  // namespace tarq_py
