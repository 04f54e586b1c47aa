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

void append_parameter(std::string& text, std::uint64_t v) {
  text.push_back('+');
  append_integer(text, v);
}
void append_parameter(std::string& text, std::int64_t v) {
  text.push_back('+');
  append_integer(text, v);
}
void append_parameter(std::string& text, double v) {
  text.push_back('+');
  append_double(text, v);
}

}  // namespace

void append_payload_parameters(std::string& text, const Payload& payload) {
  std::visit(
      [&text](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PowPayload>) {
          append_parameter(text, p.n);
        } else if constexpr (std::is_same_v<P, ReplacePayload>) {
          append_parameter(text, p.to_replace);
          append_parameter(text, p.value);
        } else if constexpr (std::is_same_v<P, WindowPayload>) {
          append_parameter(text, p.window);
          append_parameter(text, p.min_periods);
        } else if constexpr (std::is_same_v<P, WindowFreqPayload>) {
          append_parameter(text, p.window);
          append_parameter(text, p.min_periods);
          append_parameter(text, p.calc_freq);
        } else if constexpr (std::is_same_v<P, WindowDdofPayload>) {
          append_parameter(text, p.window);
          append_parameter(text, p.min_periods);
          append_parameter(text, std::int64_t{p.ddof});
        } else if constexpr (std::is_same_v<P, StdPayload>) {
          append_parameter(text, p.window);
          append_parameter(text, p.min_periods);
          append_parameter(text, std::int64_t{p.ddof});
          append_parameter(text, p.calc_freq);
        } else if constexpr (std::is_same_v<P, ResetFreqPayload>) {
          append_parameter(text, std::uint64_t{p.reset_freq});
        } else if constexpr (std::is_same_v<P, PeriodsPayload>) {
          append_parameter(text, p.periods);
        }
        // Kernels and NoPayload print nothing.
      },
      payload);
}

}  // namespace tarq
