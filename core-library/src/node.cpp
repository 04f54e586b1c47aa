// The node record, its handle and lock, and the four recursive graph operations:
// evaluation, reset, look-back and use counts.

#include "tarq/node.hpp"

#include <exception>
#include <unordered_map>
#include <utility>

#include "tarq/node_key.hpp"
#include "tarq/sha1.hpp"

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

NodeRef NodeRef::wrap(Node node) {
  return NodeRef(std::make_shared<detail::NodeCell>(std::move(node)));
}

NodeLock NodeRef::lock() const {
  cell_->mutex.lock();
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

// ---- key ---------------------------------------------------------------------------

const std::string& Node::get_key() {
  if (key.empty()) {
    const std::string_view head = kind.tag() == NodeTag::constant ? std::string_view(name) : kind.name();
    std::string text = expression_text(head, children);
    append_payload_parameters(text, kind.payload());
    key = sha1_hex(text);
  }
  return key;
}

// ---- evaluation --------------------------------------------------------------------

namespace {

SharedValues eval_child(const NodeRef& child) {
  NodeLock lock = child.lock();
  return lock->eval();
}

SharedInstruments instruments_of(const NodeRef& child) {
  NodeLock lock = child.lock();
  return lock->instruments;
}

}  // namespace

SharedValues Node::eval() {
  if (!evaluated) compute_tick();
  evaluated = true;
  return values;
}

void Node::compute_tick() {
  switch (kind.family()) {
    case NodeFamily::data:
      return;
    case NodeFamily::constant: {
      eval_child(children[0]);
      SharedInstruments list = instruments_of(children[0]);
      if (!values->empty()) constant_value = (*values)[0];
      instruments = list;
      values = share_values(ValueVector(list->size(), constant_value));
      return;
    }
    case NodeFamily::binary: {
      SharedValues a = eval_child(children[0]);
      SharedValues b = eval_child(children[1]);
      instruments = instruments_of(children[0]);
      values = share_values(kind.get<BinaryKernel>()(*a, *b));
      return;
    }
    case NodeFamily::unary: {
      SharedValues x = eval_child(children[0]);
      instruments = instruments_of(children[0]);
      values = share_values(kind.get<UnaryKernel>()(*x));
      return;
    }
    case NodeFamily::pow: {
      SharedValues x = eval_child(children[0]);
      instruments = instruments_of(children[0]);
      const auto& p = kind.get<PowPayload>();
      values = share_values(p.kernel(*x, p.n));
      return;
    }
    case NodeFamily::replace: {
      SharedValues x = eval_child(children[0]);
      instruments = instruments_of(children[0]);
      const auto& p = kind.get<ReplacePayload>();
      values = share_values(p.kernel(*x, p.to_replace, p.value));
      return;
    }
    case NodeFamily::ternary: {
      SharedValues a = eval_child(children[0]);
      SharedValues b = eval_child(children[1]);
      SharedValues c = eval_child(children[2]);
      instruments = instruments_of(children[0]);
      values = share_values(kind.get<TernaryKernel>()(*a, *b, *c));
      return;
    }
    case NodeFamily::streaming1: {
      SharedValues x = eval_child(children[0]);
      SharedInstruments list = instruments_of(children[0]);
      ValueVector out = state->compute(list, *x);
      instruments = std::move(list);
      values = share_values(std::move(out));
      return;
    }
    case NodeFamily::streaming2: {
      SharedValues x = eval_child(children[0]);
      SharedValues y = eval_child(children[1]);
      SharedInstruments list = instruments_of(children[0]);
      ValueVector out = state2->compute(list, *x, *y);
      instruments = std::move(list);
      values = share_values(std::move(out));
      return;
    }
  }
}

void Node::reset() {
  evaluated = false;
  for (const NodeRef& child : children) {
    NodeLock lock = child.lock();
    if (lock->evaluated) lock->reset();
  }
}

// ---- look-back ---------------------------------------------------------------------

namespace {

std::uint64_t own_lookback(const Node& node) {
  if (node.state) return node.state->lookback();
  if (node.state2) return node.state2->lookback();
  return 0;
}

// The longest path's look-back, each node computed once per call however many paths
// reach it. Children are still locked one by one along the path, as evaluation does.
std::int64_t lookback_memo(const Node& node, std::unordered_map<const Node*, std::int64_t>& memo) {
  std::int64_t result = 0;
  bool first = true;
  for (const NodeRef& child : node.children) {
    NodeLock lock = child.lock();
    const Node* c = &*lock;
    auto it = memo.find(c);
    const std::int64_t v = it != memo.end() ? it->second : memo.emplace(c, lookback_memo(*c, memo)).first->second;
    if (first || v > result) result = v;
    first = false;
  }
  // Look-backs add up in two's complement, as signed 64-bit counts of ticks.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(result) + own_lookback(node));
}

}  // namespace

std::int64_t Node::lookback() {
  std::unordered_map<const Node*, std::int64_t> memo;
  return lookback_memo(*this, memo);
}

// ---- use counts --------------------------------------------------------------------

namespace {

// The sub-graph below a root, in depth-first post-order (children before parents).
struct SubGraph {
  std::vector<NodeRef> refs;                    // refs[i] is node i; the root has none
  std::vector<std::vector<std::uint32_t>> kids; // child indices, one per edge
  std::unordered_map<const Node*, std::uint32_t> index;

  std::uint32_t visit(const Node& node, const NodeRef* ref) {
    std::vector<std::uint32_t> edges;
    edges.reserve(node.children.size());
    for (const NodeRef& child : node.children) {
      NodeLock lock = child.lock();
      auto it = index.find(&*lock);
      edges.push_back(it != index.end() ? it->second : visit(*lock, &child));
    }
    const auto id = static_cast<std::uint32_t>(kids.size());
    kids.push_back(std::move(edges));
    refs.push_back(ref ? *ref : NodeRef());
    index.emplace(&node, id);
    return id;
  }
};

}  // namespace

void Node::count_uses() {
  // The number of paths from this node to each node below it, found in time linear in
  // the sub-graph: walk it once, then push path counts from parents to children in
  // topological order (reverse post-order). Counts wrap like any unsigned 64-bit sum.
  SubGraph graph;
  const std::uint32_t root = graph.visit(*this, nullptr);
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
