// The node record, its handle and lock, and the graph walks: key, evaluation, reset,
// look-back and use counts.
//
// Every walk is one walk (walk_below) with its own steps on entering and leaving a
// node. It goes down from a node whose lock its caller holds, locking each node it
// enters while it works below it, parent before child. It is iterative: the
// path from the starting node to the current one lives on the heap (LockedPath), so a
// chain of any depth runs on the machine stack of any thread, the engine's workers'
// included. Releasing a node is iterative for the same reason (~NodeCell).

#include "tarq/node.hpp"

#include <cstddef>
#include <exception>
#include <unordered_map>
#include <utility>

#include "tarq/node_key.hpp"
#include "tarq/sha1.hpp"
#include "spin_wait.hpp"

namespace tarq {

// ---- record ------------------------------------------------------------------------

Node::Node(NodeType kind_, SharedInstruments instruments_, SharedValues values_)
    : kind(std::move(kind_)), instruments(std::move(instruments_)), values(std::move(values_)) {}

Node Node::new_(NodeType kind, SharedInstruments instruments, SharedValues values) {
  if (kind.tag() == NodeTag::data) throw Failure("pleas use Node::new_data");
  return Node(std::move(kind), std::move(instruments), std::move(values));
}

Node Node::new_data(std::string ident, SharedInstruments instruments, SharedValues values) {
  Node node(NodeType(NodeTag::data, NoPayload{}), std::move(instruments), std::move(values));
  node.key = sha1_hex(ident);
  node.name = std::move(ident);
  return node;
}

// ---- handle and lock ---------------------------------------------------------------

// A node's children are released with it; a child whose last handle this was would be
// released inside this destructor, its own children inside that one, and so on: one
// nested destructor per level of a chain. Instead the handles of every child are moved
// to a list first, and a node taken from the list gives its children to the list
// before it goes, when this list holds its last handle (nobody else can then reach it,
// and a node's children never change once it is shared). Each node is then released
// with no children left, at a depth of one destructor.
detail::NodeCell::~NodeCell() {
  if (node.children.empty()) return;
  std::vector<std::shared_ptr<NodeCell>> pending;
  auto take_children = [&pending](Node& n) {
    // Reversed, so that children are taken from the back in argument order.
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) pending.push_back(std::move(it->cell_));
    n.children.clear();
  };
  take_children(node);
  while (!pending.empty()) {
    std::shared_ptr<NodeCell> cell = std::move(pending.back());
    pending.pop_back();
    if (cell && cell.use_count() == 1) take_children(cell->node);
  }
}

NodeRef NodeRef::wrap(Node node) {
  return NodeRef(std::make_shared<detail::NodeCell>(std::move(node)));
}

NodeLock NodeRef::lock() const {
  // A node held by another thread is usually being evaluated by one of the engine's
  // workers, which releases it within microseconds to a few milliseconds: spinning for
  // up to a few hundred microseconds catches most of those without the wake-up.
  detail::lock_spinning(cell_->mutex, detail::kNodeLockSpin);
  if (cell_->poisoned.load(std::memory_order_relaxed)) {
    cell_->mutex.unlock();
    throw PoisonedLockFailure();
  }
  return NodeLock(cell_.get());
}

bool NodeRef::poisoned() const noexcept {
  return cell_ && cell_->poisoned.load(std::memory_order_relaxed);
}

NodeLock::NodeLock(detail::NodeCell* cell) noexcept
    : cell_(cell), exceptions_at_lock_(std::uncaught_exceptions()) {}

NodeLock::NodeLock(NodeLock&& other) noexcept
    : cell_(std::exchange(other.cell_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}

NodeLock::~NodeLock() {
  if (cell_ == nullptr) return;
  // More exceptions in flight than when the lock was taken: a failure is leaving the
  // code that holds this node, whose fields may be half-updated.
  if (std::uncaught_exceptions() > exceptions_at_lock_) {
    cell_->poisoned.store(true, std::memory_order_relaxed);
  }
  cell_->mutex.unlock();
}

// ---- walks -------------------------------------------------------------------------

namespace {

// A vector that the walks of one thread reuse, so that a walk over a small graph does
// not allocate once its thread has walked before. A walk that would start while
// another walk of its thread holds the buffer gets a fresh one. A buffer grown large
// by a deep graph is given back to the allocator rather than kept.
template <class T>
class ScratchVector {
 public:
  ScratchVector() {
    Cache& cache = thread_cache();
    if (!cache.busy) {
      items_ = std::move(cache.items);
      cache.busy = true;
      owner_ = true;
    }
  }
  ~ScratchVector() {
    if (!owner_) return;
    items_.clear();
    if (items_.capacity() > kKeptCapacity) items_ = std::vector<T>();
    Cache& cache = thread_cache();
    cache.items = std::move(items_);
    cache.busy = false;
  }
  ScratchVector(const ScratchVector&) = delete;
  ScratchVector& operator=(const ScratchVector&) = delete;

  std::vector<T>& operator*() noexcept { return items_; }
  std::vector<T>* operator->() noexcept { return &items_; }
  const std::vector<T>* operator->() const noexcept { return &items_; }

 private:
  static constexpr std::size_t kKeptCapacity = 4096;
  struct Cache {
    std::vector<T> items;
    bool busy = false;
  };
  static Cache& thread_cache() {
    thread_local Cache cache;
    return cache;
  }
  std::vector<T> items_;
  bool owner_ = false;
};

// The path of a walk: the node it started from (locked by the walk's caller) and, below
// it, every node it has entered and not yet left, each held by its lock, with the index
// of the next child to visit. A recursive walk would hold the same locks in its frames.
//
// When a failure passes (the walk throws), the path releases its locks from the deepest
// node up while the exception is in flight, so each of those locks is poisoned; nodes
// the walk had already left were unlocked normally and stay usable.
class LockedPath {
 public:
  explicit LockedPath(Node& start) noexcept : start_(&start) {}
  ~LockedPath() {
    while (!steps_->empty()) steps_->pop_back();
  }
  LockedPath(const LockedPath&) = delete;
  LockedPath& operator=(const LockedPath&) = delete;

  // The node the walk is at.
  Node& node() noexcept { return steps_->empty() ? *start_ : *steps_->back().lock; }
  // The index of the next child of node() to visit; the walk advances it. Valid until
  // the next descend().
  std::size_t& next() noexcept { return steps_->empty() ? start_next_ : steps_->back().next; }
  bool at_start() const noexcept { return steps_->empty(); }

  // Enters a child, whose lock the walk has just taken.
  void descend(NodeLock child) { steps_->push_back(Step{std::move(child), 0}); }
  // Leaves the current node (unlocks it) for its parent.
  void ascend() noexcept { steps_->pop_back(); }

 private:
  struct Step {
    NodeLock lock;
    std::size_t next;
  };
  Node* start_;
  std::size_t start_next_ = 0;
  ScratchVector<Step> steps_;
};

// The walk every graph operation below takes. From `start`, whose lock the caller
// holds, it visits the children of the node it is at in order, each under its lock
// (parent before child):
//   enter(handle, child)   with the child locked: true to go below it (the child stays
//                          locked until the walk leaves it), false to pass it by (it is
//                          unlocked at once);
//   leave(node, at_start)  once every child of node has been visited, node still
//                          locked; at_start tells the starting node, after which the
//                          walk ends.
// A failure thrown by either releases the path's locks deepest first (LockedPath).
template <class Enter, class Leave>
void walk_below(Node& start, Enter&& enter, Leave&& leave) {
  LockedPath path(start);
  for (;;) {
    Node& node = path.node();
    std::size_t& next = path.next();
    if (next < node.children.size()) {
      const NodeRef& handle = node.children[next++];
      NodeLock child = handle.lock();
      if (enter(handle, *child)) path.descend(std::move(child));
      continue;
    }
    const bool at_start = path.at_start();
    leave(node, at_start);
    if (at_start) return;
    path.ascend();
  }
}

}  // namespace

// ---- key ---------------------------------------------------------------------------

// The children of a node being built have their keys already (each was built, or
// registered, before it), so this walk normally stays at the node itself; it descends
// only into children whose key is still empty.
const std::string& Node::get_key() {
  if (!key.empty()) return key;
  walk_below(
      *this, [](const NodeRef&, Node& child) { return child.key.empty(); },
      [](Node& node, bool) {
        const std::string_view head =
            node.kind.tag() == NodeTag::constant ? std::string_view(node.name) : node.kind.name();
        std::string text = expression_text(head, node.children);
        append_payload_parameters(text, node.kind.payload());
        node.key = sha1_hex(text);
      });
  return key;
}

// ---- evaluation --------------------------------------------------------------------

namespace {

SharedInstruments instruments_of(const NodeRef& child) {
  NodeLock lock = child.lock();
  return lock->instruments;
}

}  // namespace

// Children are evaluated in order, each locked while it (and everything below it that
// this tick has not evaluated yet) is computed, then unlocked before the next. Their
// results wait on a stack until their parent has them all.
SharedValues Node::eval() {
  if (evaluated || children.empty()) {
    evaluated = true;  // a data node shows what it holds, evaluated or not
    return values;
  }
  ScratchVector<SharedValues> inputs;
  walk_below(
      *this,
      [&inputs](const NodeRef&, Node& child) {
        if (child.evaluated || child.children.empty()) {
          child.evaluated = true;
          inputs->push_back(child.values);
          return false;
        }
        return true;
      },
      [&inputs](Node& node, bool at_start) {
        const std::size_t n = node.children.size();
        node.compute_tick(std::span<const SharedValues>(*inputs).last(n));
        node.evaluated = true;
        inputs->resize(inputs->size() - n);
        if (!at_start) inputs->push_back(node.values);
      });
  return values;
}

void Node::compute_tick(std::span<const SharedValues> in) {
  switch (kind.family()) {
    case NodeFamily::data:
      return;
    case NodeFamily::constant: {
      // The reference node was evaluated only to make it current; its values are not used.
      SharedInstruments list = instruments_of(children[0]);
      if (!values->empty()) constant_value = (*values)[0];
      instruments = list;
      values = share_values(ValueVector(list->size(), constant_value));
      return;
    }
    case NodeFamily::binary:
      instruments = instruments_of(children[0]);
      values = share_values(kind.get<BinaryKernel>()(*in[0], *in[1]));
      return;
    case NodeFamily::unary:
      instruments = instruments_of(children[0]);
      values = share_values(kind.get<UnaryKernel>()(*in[0]));
      return;
    case NodeFamily::pow: {
      instruments = instruments_of(children[0]);
      const auto& p = kind.get<PowPayload>();
      values = share_values(p.kernel(*in[0], p.n));
      return;
    }
    case NodeFamily::replace: {
      instruments = instruments_of(children[0]);
      const auto& p = kind.get<ReplacePayload>();
      values = share_values(p.kernel(*in[0], p.to_replace, p.value));
      return;
    }
    case NodeFamily::ternary:
      instruments = instruments_of(children[0]);
      values = share_values(kind.get<TernaryKernel>()(*in[0], *in[1], *in[2]));
      return;
    case NodeFamily::streaming1: {
      SharedInstruments list = instruments_of(children[0]);
      ValueVector out = state->compute(list, *in[0]);
      instruments = std::move(list);
      values = share_values(std::move(out));
      return;
    }
    case NodeFamily::streaming2: {
      SharedInstruments list = instruments_of(children[0]);
      ValueVector out = state2->compute(list, *in[0], *in[1]);
      instruments = std::move(list);
      values = share_values(std::move(out));
      return;
    }
  }
}

// A child whose mark is clear is not entered: after a full evaluation every node is
// reset once, however many paths reach it.
void Node::reset() {
  evaluated = false;
  if (children.empty()) return;
  walk_below(
      *this,
      [](const NodeRef&, Node& child) {
        if (!child.evaluated) return false;
        child.evaluated = false;
        return !child.children.empty();
      },
      [](Node&, bool) {});
}

// ---- look-back ---------------------------------------------------------------------

namespace {

std::uint64_t own_lookback(const Node& node) {
  if (node.state) return node.state->lookback();
  if (node.state2) return node.state2->lookback();
  return 0;
}

// The larger of the children's look-backs seen so far (0 with no children).
struct LongestChild {
  std::int64_t value = 0;
  bool any = false;
  void take(std::int64_t v) noexcept {
    if (!any || v > value) value = v;
    any = true;
  }
};

}  // namespace

// The longest path's look-back, each node computed once per call however many paths
// reach it. Every child is locked while it is looked at, as evaluation locks it.
std::int64_t Node::lookback() {
  std::unordered_map<const Node*, std::int64_t> memo;
  std::vector<LongestChild> longest(1);  // one per node of the path
  std::int64_t result = 0;
  walk_below(
      *this,
      [&](const NodeRef&, Node& child) {
        if (auto it = memo.find(&child); it != memo.end()) {
          longest.back().take(it->second);
          return false;
        }
        longest.emplace_back();
        return true;
      },
      [&](Node& node, bool at_start) {
        // Look-backs add up in two's complement, as signed 64-bit counts of ticks.
        const auto own =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(longest.back().value) + own_lookback(node));
        longest.pop_back();
        if (at_start) {
          result = own;
          return;
        }
        memo.emplace(&node, own);
        longest.back().take(own);
      });
  return result;
}

// ---- use counts --------------------------------------------------------------------

namespace {

// The sub-graph below a root, numbered in depth-first post-order (children before
// parents), each node once.
struct SubGraph {
  std::vector<NodeRef> refs;                    // refs[i] is node i; the root has none
  std::vector<std::vector<std::uint32_t>> kids; // child indices, one per edge

  // Walks the sub-graph below `root` and returns the root's index (the last one).
  std::uint32_t build(Node& root) {
    std::unordered_map<const Node*, std::uint32_t> index;
    std::vector<std::vector<std::uint32_t>> edges(1);  // per node of the path
    std::vector<const NodeRef*> handles(1, nullptr);   // per node of the path
    std::uint32_t root_id = 0;
    walk_below(
        root,
        [&](const NodeRef& handle, Node& child) {
          if (auto it = index.find(&child); it != index.end()) {
            edges.back().push_back(it->second);
            return false;
          }
          edges.emplace_back().reserve(child.children.size());
          handles.push_back(&handle);
          return true;
        },
        [&](Node& node, bool at_start) {
          const auto id = static_cast<std::uint32_t>(kids.size());
          kids.push_back(std::move(edges.back()));
          refs.push_back(handles.back() ? *handles.back() : NodeRef());
          edges.pop_back();
          handles.pop_back();
          if (at_start) {
            root_id = id;
            return;
          }
          index.emplace(&node, id);
          edges.back().push_back(id);
        });
    return root_id;
  }
};

}  // namespace

void Node::count_uses() {
  // The number of paths from this node to each node below it, found in time linear in
  // the sub-graph: walk it once, then push path counts from parents to children in
  // topological order (reverse post-order). Counts wrap like any unsigned 64-bit sum.
  SubGraph graph;
  const std::uint32_t root = graph.build(*this);
  std::vector<std::uint64_t> paths(graph.kids.size(), 0);
  paths[root] = 1;
  for (std::uint32_t i = root + 1; i-- > 0;) {
    for (std::uint32_t k : graph.kids[i]) paths[k] += paths[i];
  }
  use_count += 1;
  for (std::uint32_t i = 0; i < root; ++i) {
    NodeLock lock = graph.refs[i].lock();
    lock->use_count += paths[i];
  }
}

}  // namespace tarq
