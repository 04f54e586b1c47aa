#pragma once
// The node record and its shared, mutex-guarded handle.
//
// A Node is one vertex of a factor graph. NodeRef shares it (atomic reference count):
// Python objects, parents' child lists, the node registry and the engine all hold
// NodeRefs. Every access to a shared node goes through NodeRef::lock(), which yields a
// NodeLock. A failure (exception) that leaves a scope holding a NodeLock poisons the
// node's lock for good: every later lock() throws PoisonedLockFailure.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tarq/failure.hpp"
#include "tarq/node_type.hpp"
#include "tarq/rolling_operator.hpp"
#include "tarq/vectors.hpp"

namespace tarq {

class NodeRef;
class NodeLock;

struct Node {
  std::string key;   // 40 hex digits; set at creation (data) or by the constructor
  std::string name;  // data: ident; constant: "Const_<value>"; otherwise empty
  NodeType kind;
  std::vector<NodeRef> children;            // inputs in argument order
  std::unique_ptr<RollingOperator> state;   // one-input streaming types
  std::unique_ptr<RollingOperator2> state2; // two-input streaming types
  SharedInstruments instruments;
  SharedValues values;
  std::uint64_t use_count = 0;
  bool evaluated = false;
  // A constant's number, kept apart from its value vector so that it survives an
  // evaluation over a reference with no instruments (which leaves the vector empty).
  double constant_value = 0.0;

  // A new operator node: empty key, name and children, no operator. Refuses the data
  // kind ("pleas use Node::new_data").
  static Node new_(NodeType kind, SharedInstruments instruments, SharedValues values);
  // A new data node whose key is the digest of ident. The lengths are not compared.
  static Node new_data(std::string ident, SharedInstruments instruments, SharedValues values);

  void set_value(SharedValues new_values) noexcept { values = std::move(new_values); }
  // A list equal to the node's own keeps the one it has: the operators downstream know a
  // stable universe by the identity of the list they are handed, so a caller that builds
  // a new list every tick still gets their fast path.
  void set_instrument_list(SharedInstruments list) noexcept {
    if (instruments && list && instruments != list && *instruments == *list) return;
    instruments = std::move(list);
  }

  // The operations below are called with this node's lock held by the caller; they
  // lock each child while they work on it (parent before child). None of them recurses:
  // each walks the graph with a path of its own on the heap, so a graph of any depth
  // takes the same machine stack.

  // The key, computed once from the type, payload and the children's keys.
  const std::string& get_key();
  // This tick's value vector; computes it (and everything below) at most once per tick.
  SharedValues eval();
  // Clears the evaluated mark here and in every marked node below.
  void reset();
  // Ticks of history the node needs: the longest path's sum of operator look-backs.
  std::int64_t lookback();
  // Adds to each node's use_count the number of paths from this node to it.
  void count_uses();

 private:
  Node(NodeType kind, SharedInstruments instruments, SharedValues values);
  // This tick's values from the children's values of this tick, in child order.
  void compute_tick(std::span<const SharedValues> inputs);
};

namespace detail {
struct NodeCell;
}

// Shared handle to one mutex-guarded node.
class NodeRef {
 public:
  NodeRef() = default;
  // Takes a freshly built node into a new cell with an unpoisoned lock.
  static NodeRef wrap(Node node);

  // Locks the node. Throws PoisonedLockFailure when the lock is poisoned.
  NodeLock lock() const;

  explicit operator bool() const noexcept { return cell_ != nullptr; }
  bool same_node(const NodeRef& other) const noexcept { return cell_ == other.cell_; }
  const void* identity() const noexcept { return cell_.get(); }
  bool poisoned() const noexcept;

 private:
  friend struct detail::NodeCell;
  explicit NodeRef(std::shared_ptr<detail::NodeCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::NodeCell> cell_;
};

// Holds a node's lock. Released normally it just unlocks; released while an exception
// that started after the lock was taken is passing, it poisons the lock first.
class NodeLock {
 public:
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;
  NodeLock(NodeLock&& other) noexcept;
  NodeLock& operator=(NodeLock&&) = delete;
  ~NodeLock();

  Node& operator*() const noexcept;
  Node* operator->() const noexcept;

 private:
  friend class NodeRef;
  explicit NodeLock(detail::NodeCell* cell) noexcept;
  detail::NodeCell* cell_;
  int exceptions_at_lock_;
};

namespace detail {
struct NodeCell {
  explicit NodeCell(Node n) : node(std::move(n)) {}
  // Releases the children without nesting a destructor per level (see node.cpp).
  ~NodeCell();
  NodeCell(const NodeCell&) = delete;
  NodeCell& operator=(const NodeCell&) = delete;
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
  Node node;
};
}  // namespace detail

inline Node& NodeLock::operator*() const noexcept { return cell_->node; }
inline Node* NodeLock::operator->() const noexcept { return &cell_->node; }

}  // namespace tarq
