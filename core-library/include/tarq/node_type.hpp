#pragma once
// The node types. Every type carries its parameters in its payload: element-wise
// types their kernel (pow also n, replace its two numbers), streaming types their
// parameters exactly as the caller gave them. The node key prints the payload.

#include <algorithm>
#include <initializer_list>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarq/field_list.hpp"
#include "tarq/kernels.hpp"

namespace tarq {

// Payloads. Each one that is a structure names its parameters once, in the order the
// key text prints them (parameter_list, member pointers as in a field list); the key
// text and the construction memo's key both walk that list. A kernel is not a
// parameter: the node type implies it.
struct NoPayload {
  static constexpr auto parameter_list() { return std::tuple{}; }
};
struct PowPayload {
  std::int64_t n;
  PowKernel kernel;
  static constexpr auto parameter_list() { return std::tuple{&PowPayload::n}; }
};
struct ReplacePayload {
  double to_replace;
  double value;
  ReplaceKernel kernel;
  static constexpr auto parameter_list() { return std::tuple{&ReplacePayload::to_replace, &ReplacePayload::value}; }
};
struct WindowPayload {  // rolling max/min/argmax/argmin/skew/kurt/rank, the two regressions
  std::uint64_t window;
  std::uint64_t min_periods;
  static constexpr auto parameter_list() { return std::tuple{&WindowPayload::window, &WindowPayload::min_periods}; }
};
struct WindowFreqPayload {  // rolling_mean, rolling_sum
  std::uint64_t window;
  std::uint64_t min_periods;
  std::uint64_t calc_freq;
  static constexpr auto parameter_list() {
    return std::tuple{&WindowFreqPayload::window, &WindowFreqPayload::min_periods, &WindowFreqPayload::calc_freq};
  }
};
struct WindowDdofPayload {  // rolling_var, rolling_corr, rolling_cov
  std::uint64_t window;
  std::uint64_t min_periods;
  std::int8_t ddof;
  static constexpr auto parameter_list() {
    return std::tuple{&WindowDdofPayload::window, &WindowDdofPayload::min_periods, &WindowDdofPayload::ddof};
  }
};
struct StdPayload {  // rolling_std
  std::uint64_t window;
  std::uint64_t min_periods;
  std::int8_t ddof;
  std::uint64_t calc_freq;
  static constexpr auto parameter_list() {
    return std::tuple{&StdPayload::window, &StdPayload::min_periods, &StdPayload::ddof, &StdPayload::calc_freq};
  }
};
struct ResetFreqPayload {  // expanding_max, expanding_min
  std::uint8_t reset_freq;
  static constexpr auto parameter_list() { return std::tuple{&ResetFreqPayload::reset_freq}; }
};
struct PeriodsPayload {  // shift
  std::uint64_t periods;
  static constexpr auto parameter_list() { return std::tuple{&PeriodsPayload::periods}; }
};

using Payload = std::variant<NoPayload, UnaryKernel, BinaryKernel, TernaryKernel, PowPayload,
                             ReplacePayload, WindowPayload, WindowFreqPayload, WindowDdofPayload,
                             StdPayload, ResetFreqPayload, PeriodsPayload>;

// Every alternative is a kernel (no parameters) or declares its parameters.
template <class P>
concept PayloadKind = std::is_pointer_v<P> || requires { P::parameter_list(); };

// Calls f on each parameter of the payload, in key order.
template <class F>
void for_each_parameter(const Payload& payload, F&& f) {
  std::visit(
      [&f](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        static_assert(PayloadKind<P>, "a payload structure declares its parameters");
        if constexpr (!std::is_pointer_v<P>) for_each_member(p, P::parameter_list(), f);
      },
      payload);
}

// The parameters a payload declares (a kernel pointer declares none).
template <class P>
constexpr std::size_t payload_parameter_count() {
  if constexpr (std::is_pointer_v<P>) {
    return 0;
  } else {
    return std::tuple_size_v<decltype(P::parameter_list())>;
  }
}

// The most parameters any payload has.
inline constexpr std::size_t kMaxPayloadParameters = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::max({std::size_t{0}, payload_parameter_count<std::variant_alternative_t<I, Payload>>()...});
}(std::make_index_sequence<std::variant_size_v<Payload>>{});

// Which group a node type belongs to.
enum class NodeFamily : std::uint8_t { data, constant, unary, binary, ternary, pow, replace,
                                       streaming1, streaming2 };

// Every node type, in tag order, one row each: X(tag, name, family, payload, operator)
//   tag       its NodeTag enumerator
//   name      its name as written in key texts, cache records and messages
//   family    its NodeFamily
//   payload   the Payload alternative its nodes carry
//   operator  the streaming operator type its nodes hold (from tarq/operators/), or
//             void; read only where the operator types are known (operator_table.cpp,
//             state_encoding.cpp), which check it against the family and the payload
// The enumeration, the count, the names, the families, the payload check, the operator
// table, the state codecs and the restoring of saved states are all expanded from it.
#define TARQ_NODE_TYPES(X)                                                                             \
  X(data, "data", data, NoPayload, void)                                                               \
  X(constant, "constant", constant, NoPayload, void)                                                   \
  X(add, "add", binary, BinaryKernel, void)                                                            \
  X(sub, "sub", binary, BinaryKernel, void)                                                            \
  X(mul, "mul", binary, BinaryKernel, void)                                                            \
  X(div, "div", binary, BinaryKernel, void)                                                            \
  X(floordiv, "floordiv", binary, BinaryKernel, void)                                                  \
  X(gt, "gt", binary, BinaryKernel, void)                                                              \
  X(ge, "ge", binary, BinaryKernel, void)                                                              \
  X(lt, "lt", binary, BinaryKernel, void)                                                              \
  X(le, "le", binary, BinaryKernel, void)                                                              \
  X(eq, "eq", binary, BinaryKernel, void)                                                              \
  X(ne, "ne", binary, BinaryKernel, void)                                                              \
  X(and_, "and", binary, BinaryKernel, void)                                                           \
  X(or_, "or", binary, BinaryKernel, void)                                                             \
  X(fillna, "fillna", binary, BinaryKernel, void)                                                      \
  X(log, "log", unary, UnaryKernel, void)                                                              \
  X(abs, "abs", unary, UnaryKernel, void)                                                              \
  X(neg, "neg", unary, UnaryKernel, void)                                                              \
  X(exp, "exp", unary, UnaryKernel, void)                                                              \
  X(sign, "sign", unary, UnaryKernel, void)                                                            \
  X(csdemean, "csdemean", unary, UnaryKernel, void)                                                    \
  X(csstd, "csstd", unary, UnaryKernel, void)                                                          \
  X(pow, "pow", pow, PowPayload, void)                                                                 \
  X(replace, "replace", replace, ReplacePayload, void)                                                 \
  X(filter, "filter", ternary, TernaryKernel, void)                                                    \
  X(clip, "clip", ternary, TernaryKernel, void)                                                        \
  X(rolling_mean, "rolling_mean", streaming1, WindowFreqPayload, RollingMeanSum)                       \
  X(rolling_sum, "rolling_sum", streaming1, WindowFreqPayload, RollingMeanSum)                         \
  X(rolling_max, "rolling_max", streaming1, WindowPayload, RollingMax)                                 \
  X(rolling_min, "rolling_min", streaming1, WindowPayload, RollingMin)                                 \
  X(rolling_argmax, "rolling_argmax", streaming1, WindowPayload, RollingArgMax)                        \
  X(rolling_argmin, "rolling_argmin", streaming1, WindowPayload, RollingArgMin)                        \
  X(rolling_skew, "rolling_skew", streaming1, WindowPayload, RollingSkew)                              \
  X(rolling_kurt, "rolling_kurt", streaming1, WindowPayload, RollingKurt)                              \
  X(rolling_rank, "rolling_rank", streaming1, WindowPayload, RollingRank)                              \
  X(rolling_std, "rolling_std", streaming1, StdPayload, RollingStd)                                    \
  X(rolling_var, "rolling_var", streaming1, WindowDdofPayload, RollingVar)                             \
  X(rolling_corr, "rolling_corr", streaming2, WindowDdofPayload, RollingCorr)                          \
  X(rolling_cov, "rolling_cov", streaming2, WindowDdofPayload, RollingCov)                             \
  X(expanding_max, "expanding_max", streaming1, ResetFreqPayload, ExpandingMax)                        \
  X(expanding_min, "expanding_min", streaming1, ResetFreqPayload, ExpandingMin)                        \
  X(shift, "shift", streaming1, PeriodsPayload, Shift)                                                 \
  X(rolling_single_variate_regression, "rolling_single_variate_regression", streaming2, WindowPayload, \
    RollingSingleVariateRegressor)                                                                     \
  X(rolling_single_variate_orthogonal, "rolling_single_variate_orthogonal", streaming2, WindowPayload, \
    RollingSingleVariateRegressor)                                                                     \
  X(ffill, "ffill", streaming1, NoPayload, ForwardFill)                                                \
  X(cumsum, "cumsum", streaming1, NoPayload, CumulativeSum)                                            \
  X(cumprod, "cumprod", streaming1, NoPayload, CumulativeProduct)

#define TARQ_NODE_TAG_ENUMERATOR(tag, name, family, payload, op) tag,
enum class NodeTag : std::uint8_t { TARQ_NODE_TYPES(TARQ_NODE_TAG_ENUMERATOR) };
#undef TARQ_NODE_TAG_ENUMERATOR

#define TARQ_NODE_TAG_ONE(tag, name, family, payload, op) +1
inline constexpr int kNodeTagCount = 0 TARQ_NODE_TYPES(TARQ_NODE_TAG_ONE);
#undef TARQ_NODE_TAG_ONE

// The type's name as written in key texts, cache records and messages ("add", "and", ...).
std::string_view node_type_name(NodeTag tag) noexcept;
// The tag whose name is `name`, if any.
std::optional<NodeTag> node_tag_from_name(std::string_view name) noexcept;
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
