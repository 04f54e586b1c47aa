#include "tarq/node_registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarq {
namespace {

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<std::string, NodeRef> nodes;
};

// Created on first use and never destroyed: registered nodes live until the process
// ends, and no exit-time destructor has to tear down graphs other threads may hold.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

NodeRef register_node(Node node) {
  Registry& r = registry();
  {
    std::shared_lock read(r.mutex);
    if (auto it = r.nodes.find(node.key); it != r.nodes.end()) {
      NodeRef existing = it->second;
      read.unlock();
      return existing;  // the new node is released here, outside the lock
    }
  }
  std::string key = node.key;
  NodeRef ref = NodeRef::wrap(std::move(node));
  std::unique_lock write(r.mutex);
  r.nodes.insert_or_assign(std::move(key), ref);
  return ref;
}

std::size_t registered_node_count() {
  Registry& r = registry();
  std::shared_lock read(r.mutex);
  return r.nodes.size();
}

}  // namespace tarq
