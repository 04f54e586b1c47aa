#include "tarq/node_key.hpp"

#include <type_traits>

#include "tarq/number_format.hpp"

namespace tarq {

std::string expression_text(std::string_view head, std::span<const NodeRef> children) {
  std::string text;
  text.reserve(head.size() + 2 + children.size() * 41);
  text.append(head);
  text.push_back('(');
  bool first = true;
  for (const NodeRef& child : children) {
    if (!first) text.push_back(',');
    first = false;
    NodeLock lock = child.lock();
    text.append(lock->get_key());
  }
  text.push_back(')');
  return text;
}

namespace {

// A parameter as the key text prints it: integers in decimal (signed ones with their
// sign), numbers as append_double writes them.
template <class T>
void append_parameter(std::string& text, T v) {
  text.push_back('+');
  if constexpr (std::is_floating_point_v<T>) {
    append_double(text, v);
  } else if constexpr (std::is_signed_v<T>) {
    append_integer(text, std::int64_t{v});
  } else {
    append_integer(text, std::uint64_t{v});
  }
}

}  // namespace

void append_payload_parameters(std::string& text, const Payload& payload) {
  for_each_parameter(payload, [&text](auto v) { append_parameter(text, v); });
}

}  // namespace tarq
