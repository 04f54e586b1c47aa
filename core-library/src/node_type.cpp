#include "tarq/node_type.hpp"

#include <array>
#include "tarq/failure.hpp"
#include <string>

namespace tarq {
namespace {

constexpr std::array<std::string_view, kNodeTagCount> kNames = {
    "data",        "constant",      "add",          "sub",
    "mul",         "div",           "floordiv",     "gt",
    "ge",          "lt",            "le",           "eq",
    "ne",          "and",           "or",           "fillna",
    "log",         "abs",           "neg",          "exp",
    "sign",        "csdemean",      "csstd",        "pow",
    "replace",     "filter",        "clip",         "rolling_mean",
    "rolling_sum", "rolling_max",   "rolling_min",  "rolling_argmax",
    "rolling_argmin", "rolling_skew", "rolling_kurt", "rolling_rank",
    "rolling_std", "rolling_var",   "rolling_corr", "rolling_cov",
    "expanding_max", "expanding_min", "shift",      "rolling_single_variate_regression",
    "rolling_single_variate_orthogonal", "ffill",   "cumsum",       "cumprod",
};

// The payload alternative each tag carries.
template <class T>
constexpr std::size_t index_of() {
  return Payload(T{}).index();
}

std::size_t expected_payload(NodeTag tag) {
  switch (tag) {
    case NodeTag::data:
    case NodeTag::constant:
    case NodeTag::ffill:
    case NodeTag::cumsum:
    case NodeTag::cumprod:
      return index_of<NoPayload>();
    case NodeTag::pow:
      return index_of<PowPayload>();
    case NodeTag::replace:
      return index_of<ReplacePayload>();
    case NodeTag::rolling_mean:
    case NodeTag::rolling_sum:
      return index_of<WindowFreqPayload>();
    case NodeTag::rolling_std:
      return index_of<StdPayload>();
    case NodeTag::rolling_var:
    case NodeTag::rolling_corr:
    case NodeTag::rolling_cov:
      return index_of<WindowDdofPayload>();
    case NodeTag::expanding_max:
    case NodeTag::expanding_min:
      return index_of<ResetFreqPayload>();
    case NodeTag::shift:
      return index_of<PeriodsPayload>();
    case NodeTag::rolling_max:
    case NodeTag::rolling_min:
    case NodeTag::rolling_argmax:
    case NodeTag::rolling_argmin:
    case NodeTag::rolling_skew:
    case NodeTag::rolling_kurt:
    case NodeTag::rolling_rank:
    case NodeTag::rolling_single_variate_regression:
    case NodeTag::rolling_single_variate_orthogonal:
      return index_of<WindowPayload>();
    default:
      break;
  }
  switch (node_family(tag)) {
    case NodeFamily::unary:
      return index_of<UnaryKernel>();
    case NodeFamily::binary:
      return index_of<BinaryKernel>();
    case NodeFamily::ternary:
      return index_of<TernaryKernel>();
    default:
      throw Failure("node tag without payload kind");
  }
}

bool kernel_missing(const Payload& payload) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_pointer_v<P>) {
          return p == nullptr;
        } else if constexpr (requires { p.kernel; }) {
          return p.kernel == nullptr;
        } else {
          return false;
        }
      },
      payload);
}

}  // namespace

std::string_view node_type_name(NodeTag tag) noexcept {
  return kNames[static_cast<std::size_t>(tag)];
}

std::optional<NodeTag> node_tag_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<NodeTag>(i);
  }
  return std::nullopt;
}

NodeFamily node_family(NodeTag tag) noexcept {
  const int t = static_cast<int>(tag);
  if (tag == NodeTag::data) return NodeFamily::data;
  if (tag == NodeTag::constant) return NodeFamily::constant;
  if (tag == NodeTag::pow) return NodeFamily::pow;
  if (tag == NodeTag::replace) return NodeFamily::replace;
  if (tag == NodeTag::filter || tag == NodeTag::clip) return NodeFamily::ternary;
  if (t >= static_cast<int>(NodeTag::add) && t <= static_cast<int>(NodeTag::fillna)) return NodeFamily::binary;
  if (t >= static_cast<int>(NodeTag::log) && t <= static_cast<int>(NodeTag::csstd)) return NodeFamily::unary;
  if (tag == NodeTag::rolling_corr || tag == NodeTag::rolling_cov ||
      tag == NodeTag::rolling_single_variate_regression ||
      tag == NodeTag::rolling_single_variate_orthogonal) {
    return NodeFamily::streaming2;
  }
  return NodeFamily::streaming1;
}

NodeType::NodeType(NodeTag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {
  if (payload_.index() != expected_payload(tag_) || kernel_missing(payload_)) {
    throw Failure("payload does not fit node type " + std::string(node_type_name(tag_)));
  }
}

}  // namespace tarq
