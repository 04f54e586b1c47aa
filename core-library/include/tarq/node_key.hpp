#pragma once
// Node key texts. A data node's key text is its name; any other node's is
//   head "(" child keys joined by "," ")" then "+" and each payload parameter,
// and its key is the SHA-1 of that text in 40 lowercase hex digits.

#include <span>
#include <string>
#include <string_view>

#include "tarq/node.hpp"

namespace tarq {

// head "(" keys of children, in order, joined by "," ")". Locks each child in turn.
std::string expression_text(std::string_view head, std::span<const NodeRef> children);

// Appends "+" and each parameter of the payload, in key order.
void append_payload_parameters(std::string& text, const Payload& payload);

}  // namespace tarq
