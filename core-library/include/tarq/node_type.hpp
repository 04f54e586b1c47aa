#pragma once
// The 48 node types. Every type carries its parameters in its payload: element-wise
// types their kernel (pow also n, replace its two numbers), streaming types their
// parameters exactly as the caller gave them. The node key prints the payload.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "tarq/kernels.hpp"

namespace tarq {

enum class NodeTag : std::uint8_t {
  data = 0,
  constant,
  add,
  sub,
  mul,
  div,
  floordiv,
  gt,
  ge,
  lt,
  le,
  eq,
  ne,
  and_,
  or_,
  fillna,
  log,
  abs,
  neg,
  exp,
  sign,
  csdemean,
  csstd,
  pow,
  replace,
  filter,
  clip,
  rolling_mean,
  rolling_sum,
  rolling_max,
  rolling_min,
  rolling_argmax,
  rolling_argmin,
  rolling_skew,
  rolling_kurt,
  rolling_rank,
  rolling_std,
  rolling_var,
  rolling_corr,
  rolling_cov,
  expanding_max,
  expanding_min,
  shift,
  rolling_single_variate_regression,
  rolling_single_variate_orthogonal,
  ffill,
  cumsum,
  cumprod,
};

inline constexpr int kNodeTagCount = 48;

// The type's name as written in key texts, cache records and messages ("add", "and", ...).
std::string_view node_type_name(NodeTag tag) noexcept;
// The tag whose name is `name`, if any.
std::optional<NodeTag> node_tag_from_name(std::string_view name) noexcept;

// Payloads, fields in the order the key text prints them.
struct NoPayload {};
struct PowPayload {
  std::int64_t n;
  PowKernel kernel;
};
struct ReplacePayload {
  double to_replace;
  double value;
  ReplaceKernel kernel;
};
struct WindowPayload {  // rolling max/min/argmax/argmin/skew/kurt/rank, the two regressions
  std::uint64_t window;
  std::uint64_t min_periods;
};
struct WindowFreqPayload {  // rolling_mean, rolling_sum
  std::uint64_t window;
  std::uint64_t min_periods;
  std::uint64_t calc_freq;
};
struct WindowDdofPayload {  // rolling_var, rolling_corr, rolling_cov
  std::uint64_t window;
  std::uint64_t min_periods;
  std::int8_t ddof;
};
struct StdPayload {  // rolling_std
  std::uint64_t window;
  std::uint64_t min_periods;
  std::int8_t ddof;
  std::uint64_t calc_freq;
};
struct ResetFreqPayload {  // expanding_max, expanding_min
  std::uint8_t reset_freq;
};
struct PeriodsPayload {  // shift
  std::uint64_t periods;
};

using Payload = std::variant<NoPayload, UnaryKernel, BinaryKernel, TernaryKernel, PowPayload,
                             ReplacePayload, WindowPayload, WindowFreqPayload, WindowDdofPayload,
                             StdPayload, ResetFreqPayload, PeriodsPayload>;

// Which group a tag belongs to.
enum class NodeFamily : std::uint8_t { data, constant, unary, binary, ternary, pow, replace,
                                       streaming1, streaming2 };
NodeFamily node_family(NodeTag tag) noexcept;

// A node type: its tag and payload. Built only through the checked factory, so the
// payload always fits the tag.
class NodeType {
 public:
  // Throws Failure when the payload's kind does not belong to the tag.
  NodeType(NodeTag tag, Payload payload);

  NodeTag tag() const noexcept { return tag_; }
  const Payload& payload() const noexcept { return payload_; }
  std::string_view name() const noexcept { return node_type_name(tag_); }
  NodeFamily family() const noexcept { return node_family(tag_); }

  template <class T>
  const T& get() const {
    return std::get<T>(payload_);
  }

 private:
  NodeTag tag_;
  Payload payload_;
};

}  // namespace tarq
