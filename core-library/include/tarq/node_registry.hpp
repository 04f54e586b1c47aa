#pragma once
// The process-wide node registry: one node per distinct expression key. It holds
// operator nodes only, never forgets one, and is created empty on first use.

#include <cstddef>

#include "tarq/node.hpp"

namespace tarq {

// Registers a complete new operator node whose key is set. When the key is already
// registered, the new node is dropped and the registered node is returned untouched.
NodeRef register_node(Node node);

// Number of registered nodes.
std::size_t registered_node_count();

}  // namespace tarq
