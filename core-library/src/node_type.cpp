/*
 * Builds per-tag tables of names, families and payload alternatives from the TARQ_NODE_TYPES list,
 * and checks at compile time that each node type's payload is one of Payload's alternatives.
 * Lookups index these tables by the tag's numeric value, and name lookup scans them. The NodeType
 * constructor uses the payload table and kernel_missing to reject a payload of the wrong
 * alternative, or one whose kernel is null, by throwing Failure.
 */
#include "tarq/node_type.hpp"

#include <array>
#include <string>

#include "tarq/failure.hpp"

namespace tarq {
namespace {

#define TARQ_NODE_TYPE_NAME(tag, name, family, payload, op) name,
constexpr std::array<std::string_view, kNodeTagCount> kNames = {TARQ_NODE_TYPES(TARQ_NODE_TYPE_NAME)};
#undef TARQ_NODE_TYPE_NAME

#define TARQ_NODE_TYPE_FAMILY(tag, name, family, payload, op) NodeFamily::family,
constexpr std::array<NodeFamily, kNodeTagCount> kFamilies = {TARQ_NODE_TYPES(TARQ_NODE_TYPE_FAMILY)};
#undef TARQ_NODE_TYPE_FAMILY

// The index of T among the alternatives of Payload; a type that is none of them does
// not compile.
template <class T, std::size_t... I>
constexpr std::size_t payload_index(std::index_sequence<I...>) {
  constexpr std::array<bool, sizeof...(I)> is = {std::is_same_v<T, std::variant_alternative_t<I, Payload>>...};
  // Starts one past the end, so a missing T yields variant_size, which the static_assert below
  // rejects; if T occurred twice, the last index would win.
  std::size_t found = sizeof...(I);
  for (std::size_t i = 0; i < is.size(); ++i) {
    if (is[i]) found = i;
  }
  return found;
}
template <class T>
constexpr std::size_t payload_index_v = payload_index<T>(std::make_index_sequence<std::variant_size_v<Payload>>{});

#define TARQ_NODE_TYPE_PAYLOAD(tag, name, family, payload, op) payload_index_v<payload>,
constexpr std::array<std::size_t, kNodeTagCount> kPayloads = {TARQ_NODE_TYPES(TARQ_NODE_TYPE_PAYLOAD)};
#undef TARQ_NODE_TYPE_PAYLOAD

static_assert(std::all_of(kPayloads.begin(), kPayloads.end(),
                          [](std::size_t i) { return i < std::variant_size_v<Payload>; }),
              "every node type carries one of the payload alternatives");

bool kernel_missing(const Payload& payload) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Pointer alternatives count as missing when null, and structs with a kernel member count
        // as missing when that member is null; any other alternative never does.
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
    // A linear scan in which the first matching name gives its index as the tag.
    if (kNames[i] == name) return static_cast<NodeTag>(i);
  }
  return std::nullopt;
}

// A value outside the enumeration counts as streaming, and has no payload kind.
NodeFamily node_family(NodeTag tag) noexcept {
  const auto i = static_cast<std::size_t>(tag);
  return i < kFamilies.size() ? kFamilies[i] : NodeFamily::streaming1;
}

NodeType::NodeType(NodeTag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {
  const auto i = static_cast<std::size_t>(tag_);
  if (i >= kPayloads.size()) throw Failure("node tag without payload kind");
  // For example, a tag whose table entry is 2, given a payload holding alternative 0, throws with
  // the type's name.
  if (payload_.index() != kPayloads[i] || kernel_missing(payload_)) {
    throw Failure("payload does not fit node type " + std::string(node_type_name(tag_)));
  }
}

}  // namespace tarq
