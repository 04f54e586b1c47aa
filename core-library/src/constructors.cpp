/*
 * Builds the graph's operator nodes: each make_ function picks a node type with its kernel or
 * payload and hands its inputs to build_operator_node, which checks the input count and the
 * operator, builds and registers the node, and remembers it in a table shared by every thread.
 * Scalar forms first make a constant node over the same input, so the constant takes that input's
 * instrument list. Streaming forms get their operator factory from the operator table by tag. A
 * later call whose key is already in the table gets the registered node back after only locking
 * each input.
 */
#include "tarq/constructors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <string>

#include "tarq/kernels.hpp"
#include "tarq/node_registry.hpp"
#include "tarq/number_format.hpp"

namespace tarq {

namespace {

// Every shape or operator mismatch ends here, with the type's name in the message.
[[noreturn]] void refuse(const NodeType& kind) {
  throw Failure("inputs or operator do not fit node type " + std::string(kind.name()));
}

// Evaluation relies on every node having the inputs its type needs...
void check_inputs(const NodeType& kind, std::size_t inputs, std::size_t list_source) {
  // Inputs wanted per family: data takes none, binary and two-input streaming two, ternary three,
  // any other family one. The list source must index one of the inputs, since build_operator_node
  // reads the instrument list from it; with zero inputs no index passes, so a data type is always
  // refused here.
  std::size_t want = 1;
  switch (kind.family()) {
    case NodeFamily::data:
      want = 0;
      break;
    case NodeFamily::binary:
    case NodeFamily::streaming2:
      want = 2;
      break;
    case NodeFamily::ternary:
      want = 3;
      break;
    default:
      break;
  }
  if (inputs != want || list_source >= inputs) refuse(kind);
}

// ... and on a streaming node holding, in the slot of its interface, an operator that
// computes what its type says.
void check_operator(const NodeType& kind, const OperatorStates& states) {
  // A one-input streaming type needs state and no state2, a two-input streaming type needs state2
  // and no state, and any other type needs neither.
  const bool want_state = kind.family() == NodeFamily::streaming1;
  const bool want_state2 = kind.family() == NodeFamily::streaming2;
  if ((states.state != nullptr) != want_state || (states.state2 != nullptr) != want_state2) refuse(kind);
  // The id comes from whichever slot is set; an id the table knows must equal the one the table
  // gives for this tag, while an unknown id passes.
  const OperatorTypeId id = states.state ? states.state->type_id() : states.state2 ? states.state2->type_id() : nullptr;
  if (id != nullptr && operator_kind_of(id) != nullptr && operator_kind_for(kind.tag())->id != id) refuse(kind);
}

}  // namespace

// ---- repeated constructions ---------------------------------------------------------
//
// Research code rebuilds its factor graphs over and over, and a constructor called again
// with the same inputs and parameters returns the node registered the first time. This
// table remembers, for each combination of node type, parameters and input nodes, the
// node it gave, so that a repeat returns it without building a record, an operator and a
// digest only to throw them away. A combination is remembered only when the node's
// children are those very inputs: they then live as long as the node (for good, as every
// registered node does), so the addresses in the key are never reused. A data node with
// the ident of another gives a node over that other node and is not remembered.
namespace {

// Only the first size parts are compared and hashed, so unused slots never affect equality.
struct ConstructionKey {
  // The tag, the parameters, a constant's number and up to three inputs.
  static constexpr std::size_t kMaxParts = 10;
  // add does not check size, so the longest key construction_key can build (tag, every payload
  // parameter, one constant value, three inputs) must fit.
  static_assert(1 + kMaxPayloadParameters + 1 + 3 <= kMaxParts);
  std::array<std::uint64_t, kMaxParts> parts{};
  std::size_t size = 0;

  void add(std::uint64_t part) noexcept { parts[size++] = part; }
  bool operator==(const ConstructionKey& other) const noexcept {
    return size == other.size && std::equal(parts.begin(), parts.begin() + size, other.parts.begin());
  }
};

// Each used part is xored into a running value, multiplied and shift-xored in turn, so order
// matters: inputs (a, b) and (b, a) hash and compare as different keys.
struct ConstructionKeyHash {
  std::size_t operator()(const ConstructionKey& key) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < key.size; ++i) {
      h = (h ^ key.parts[i]) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
};

// Everything the node key depends on: type, parameters, the constant's number, inputs.
ConstructionKey construction_key(const NodeType& kind, std::initializer_list<NodeRef> inputs,
                                 const ValueVector& initial_values) {
  ConstructionKey key;
  key.add(static_cast<std::uint64_t>(kind.tag()));
  // Floating parameters are keyed by their bits, so 0.0 and -0.0 give different keys and a NaN
  // matches only a NaN with the same bits.
  for_each_parameter(kind.payload(), [&key](auto v) {
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      key.add(std::bit_cast<std::uint64_t>(v));
    } else {
      key.add(static_cast<std::uint64_t>(v));
    }
  });
  // Only the first initial value counts; make_constant passes exactly one.
  if (!initial_values.empty()) key.add(std::bit_cast<std::uint64_t>(initial_values.front()));
  // Inputs are keyed by node identity, so make_add(a, b) twice with the same a and b gives equal
  // keys.
  for (const NodeRef& input : inputs) key.add(reinterpret_cast<std::uintptr_t>(input.identity()));
  return key;
}

class Constructions {
 public:
  // An empty NodeRef means nothing is remembered for the key; the caller tests it by its truth
  // value.
  NodeRef find(const ConstructionKey& key) const {
    std::lock_guard guard(mutex_);
    auto it = made_.find(key);
    return it != made_.end() ? it->second : NodeRef();
  }
  void remember(const ConstructionKey& key, const NodeRef& made, std::initializer_list<NodeRef> inputs) {
    // A poisoned node is never remembered.
    if (made.poisoned()) return;
    {
      NodeLock lock = made.lock();
      const std::vector<NodeRef>& children = lock->children;
      // Children are compared with the inputs by identity and count; any difference leaves the
      // table unchanged.
      if (children.size() != inputs.size() ||
          !std::equal(children.begin(), children.end(), inputs.begin(),
                      [](const NodeRef& a, const NodeRef& b) { return a.same_node(b); })) {
        return;
      }
    }
    // The node's lock is already released here, so it and the table's mutex are never held
    // together.
    std::lock_guard guard(mutex_);
    // try_emplace keeps the first node stored for a key when two threads build the same
    // combination at once; the later node stays registered but is not remembered.
    made_.try_emplace(key, made);
  }

 private:
  // A plain mutex: held for one lookup, and constructions rarely run on several threads.
  mutable std::mutex mutex_;
  std::unordered_map<ConstructionKey, NodeRef, ConstructionKeyHash> made_;
};

// Never destroyed, like the registry whose nodes it names.
Constructions& constructions() {
  static Constructions* const instance = new Constructions;
  return *instance;
}

}  // namespace

NodeRef build_operator_node(NodeType kind, std::initializer_list<NodeRef> inputs, std::size_t list_source,
                            ValueVector initial_values, std::string name, const OperatorFactory& make) {
  // Checked first, so a bad count or list_source throws before the table or any input lock is
  // touched, and the index at list_source below is within the inputs.
  check_inputs(kind, inputs.size(), list_source);
  const ConstructionKey memo_key = construction_key(kind, inputs, initial_values);
  // A hit skips the list read, the operator factory and registration entirely.
  if (NodeRef known = constructions().find(memo_key)) {
    // What a full construction would still do: take every input's lock (for its list
    // and its key), so that a poisoned input fails the call as before.
    for (const NodeRef& input : inputs) static_cast<void>(input.lock());
    return known;
  }
  SharedInstruments list;
  {
    // The list-source input's lock is held only while its instrument list is read; the factory
    // runs after it is released.
    NodeLock lock = inputs.begin()[list_source].lock();
    list = lock->instruments;
  }
  // A missing factory yields empty states, which check_operator accepts only for non-streaming
  // families.
  OperatorStates states = make ? make(kind) : OperatorStates{};
  check_operator(kind, states);
  // Read here because kind is moved into the node on the next line.
  const bool constant = kind.tag() == NodeTag::constant;
  Node node = Node::new_(std::move(kind), std::move(list), share_values(std::move(initial_values)));
  // A constant keeps its first value also as constant_value.
  if (constant && !node.values->empty()) node.constant_value = node.values->front();
  node.name = std::move(name);
  node.children.assign(inputs.begin(), inputs.end());
  node.state = std::move(states.state);
  node.state2 = std::move(states.state2);
  // Run once children, name and operator states are in place and before the node is registered.
  node.get_key();
  NodeRef made = register_node(std::move(node));
  // Remembered only after registration, so a call that threw at any earlier step leaves nothing in
  // the table.
  constructions().remember(memo_key, made, inputs);
  return made;
}

namespace {

// Kernel operators take no factory, no initial values and no name, and read their list from their
// first input.
NodeRef unary(NodeTag tag, UnaryKernel k, const NodeRef& x) {
  return build_operator_node(NodeType(tag, k), {x}, 0, {}, {});
}
NodeRef binary(NodeTag tag, BinaryKernel k, const NodeRef& a, const NodeRef& b) {
  return build_operator_node(NodeType(tag, k), {a, b}, 0, {}, {});
}
NodeRef ternary(NodeTag tag, TernaryKernel k, const NodeRef& a, const NodeRef& b, const NodeRef& c) {
  return build_operator_node(NodeType(tag, k), {a, b, c}, 0, {}, {});
}

}  // namespace

// The reference node is the constant's only input and so the source of its instrument list; the
// name is Const_ followed by the value as append_double writes it.
NodeRef make_constant(const NodeRef& reference, double value) {
  std::string name = "Const_";
  append_double(name, value);
  return build_operator_node(NodeType(NodeTag::constant, NoPayload{}), {reference}, 0, {value},
                             std::move(name));
}

NodeRef make_add(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::add, kernel_add, a, b); }
NodeRef make_sub(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::sub, kernel_sub, a, b); }
NodeRef make_mul(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::mul, kernel_mul, a, b); }
NodeRef make_div(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::div, kernel_div, a, b); }
NodeRef make_gt(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::gt, kernel_gt, a, b); }
NodeRef make_ge(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::ge, kernel_ge, a, b); }
NodeRef make_lt(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::lt, kernel_lt, a, b); }
NodeRef make_le(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::le, kernel_le, a, b); }
NodeRef make_eq(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::eq, kernel_eq, a, b); }
NodeRef make_ne(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::ne, kernel_ne, a, b); }
NodeRef make_and(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::and_, kernel_and, a, b); }
NodeRef make_or(const NodeRef& a, const NodeRef& b) { return binary(NodeTag::or_, kernel_or, a, b); }
NodeRef make_fillna(const NodeRef& x, const NodeRef& y) { return binary(NodeTag::fillna, kernel_fillna, x, y); }

NodeRef make_log(const NodeRef& x) { return unary(NodeTag::log, kernel_log, x); }
NodeRef make_abs(const NodeRef& x) { return unary(NodeTag::abs, kernel_abs, x); }
NodeRef make_sign(const NodeRef& x) { return unary(NodeTag::sign, kernel_sign, x); }
NodeRef make_csdemean(const NodeRef& x) { return unary(NodeTag::csdemean, kernel_csdemean, x); }
NodeRef make_csstd(const NodeRef& x) { return unary(NodeTag::csstd, kernel_csstd, x); }

NodeRef make_pow(const NodeRef& x, std::int64_t n) {
  return build_operator_node(NodeType(NodeTag::pow, PowPayload{n, kernel_pow}), {x}, 0, {}, {});
}

NodeRef make_replace(const NodeRef& x, double to_replace, double value) {
  return build_operator_node(NodeType(NodeTag::replace, ReplacePayload{to_replace, value, kernel_replace}), {x},
                             0, {}, {});
}

NodeRef make_filter(const NodeRef& x, const NodeRef& cond, const NodeRef& other) {
  return ternary(NodeTag::filter, kernel_filter, x, cond, other);
}
NodeRef make_clip(const NodeRef& x, const NodeRef& lower, const NodeRef& upper) {
  return ternary(NodeTag::clip, kernel_clip, x, lower, upper);
}

// Each scalar form builds or finds a constant over x and then the binary node; e.g.
// make_add_scalar(x, 1.5) called twice finds the same constant (same tag, bits of 1.5 and x) and
// then the same add node, once both were remembered.
NodeRef make_add_scalar(const NodeRef& x, double v) { return make_add(x, make_constant(x, v)); }
NodeRef make_sub_scalar(const NodeRef& x, double v) { return make_sub(x, make_constant(x, v)); }
NodeRef make_mul_scalar(const NodeRef& x, double v) { return make_mul(x, make_constant(x, v)); }
NodeRef make_div_scalar(const NodeRef& x, double v) { return make_div(x, make_constant(x, v)); }
NodeRef make_gt_scalar(const NodeRef& x, double v) { return make_gt(x, make_constant(x, v)); }
NodeRef make_ge_scalar(const NodeRef& x, double v) { return make_ge(x, make_constant(x, v)); }
NodeRef make_lt_scalar(const NodeRef& x, double v) { return make_lt(x, make_constant(x, v)); }
NodeRef make_le_scalar(const NodeRef& x, double v) { return make_le(x, make_constant(x, v)); }
NodeRef make_eq_scalar(const NodeRef& x, double v) { return make_eq(x, make_constant(x, v)); }
NodeRef make_ne_scalar(const NodeRef& x, double v) { return make_ne(x, make_constant(x, v)); }
NodeRef make_fillna_scalar(const NodeRef& x, double v) { return make_fillna(x, make_constant(x, v)); }

// The other branch becomes a NaN constant over x.
NodeRef make_filter_default(const NodeRef& x, const NodeRef& cond) {
  return make_filter(x, cond, make_constant(x, kNaN));
}

// Both bounds become constants over x, the lower one built first.
NodeRef make_clip_scalars(const NodeRef& x, double lower, double upper) {
  NodeRef lo = make_constant(x, lower);
  NodeRef hi = make_constant(x, upper);
  return make_clip(x, lo, hi);
}
NodeRef make_clip_scalar_upper(const NodeRef& x, const NodeRef& lower, double upper) {
  return make_clip(x, lower, make_constant(x, upper));
}
NodeRef make_clip_scalar_lower(const NodeRef& x, double lower, const NodeRef& upper) {
  return make_clip(x, make_constant(x, lower), upper);
}

// ---- streaming -------------------------------------------------------------------

namespace {

// The operator comes from the table, built after the lock of the list's input.
NodeRef streaming(NodeType kind, std::initializer_list<NodeRef> inputs, std::size_t list_source = 0) {
  // The factory is looked up by tag and run inside build_operator_node, after the input checks and
  // the list read.
  const OperatorKind* op = operator_kind_for(kind.tag());
  return build_operator_node(std::move(kind), inputs, list_source, {}, {}, op->make);
}

// Shared by the rolling forms whose payload is only a window and a minimum count of periods.
NodeRef windowed(NodeTag tag, const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return streaming(NodeType(tag, WindowPayload{window, min_periods}), {x});
}

}  // namespace

NodeRef make_ffill(const NodeRef& x) { return streaming(NodeType(NodeTag::ffill, NoPayload{}), {x}); }
NodeRef make_cumsum(const NodeRef& x) { return streaming(NodeType(NodeTag::cumsum, NoPayload{}), {x}); }
NodeRef make_cumprod(const NodeRef& x) { return streaming(NodeType(NodeTag::cumprod, NoPayload{}), {x}); }

NodeRef make_shift(const NodeRef& x, std::uint64_t periods) {
  return streaming(NodeType(NodeTag::shift, PeriodsPayload{periods}), {x});
}

// Sum and mean also carry calc_freq in the payload, so calls differing only in it get different
// keys.
NodeRef make_rolling_sum(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::uint64_t calc_freq) {
  return streaming(NodeType(NodeTag::rolling_sum, WindowFreqPayload{window, min_periods, calc_freq}), {x});
}
NodeRef make_rolling_mean(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::uint64_t calc_freq) {
  return streaming(NodeType(NodeTag::rolling_mean, WindowFreqPayload{window, min_periods, calc_freq}), {x});
}

NodeRef make_rolling_max(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_max, x, window, min_periods);
}
NodeRef make_rolling_min(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_min, x, window, min_periods);
}
NodeRef make_rolling_argmax(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_argmax, x, window, min_periods);
}
NodeRef make_rolling_argmin(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_argmin, x, window, min_periods);
}
NodeRef make_rolling_skew(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_skew, x, window, min_periods);
}
NodeRef make_rolling_kurt(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_kurt, x, window, min_periods);
}
NodeRef make_rolling_rank(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods) {
  return windowed(NodeTag::rolling_rank, x, window, min_periods);
}

// std adds ddof and calc_freq to the window, var only ddof.
NodeRef make_rolling_std(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::int8_t ddof,
                         std::uint64_t calc_freq) {
  return streaming(NodeType(NodeTag::rolling_std, StdPayload{window, min_periods, ddof, calc_freq}), {x});
}
NodeRef make_rolling_var(const NodeRef& x, std::uint64_t window, std::uint64_t min_periods, std::int8_t ddof) {
  return streaming(NodeType(NodeTag::rolling_var, WindowDdofPayload{window, min_periods, ddof}), {x});
}

// x comes first in the key and the children, so swapping x and y gives another node; the list is
// read from x.
NodeRef make_rolling_corr(const NodeRef& x, const NodeRef& y, std::uint64_t window, std::uint64_t min_periods,
                          std::int8_t ddof) {
  return streaming(NodeType(NodeTag::rolling_corr, WindowDdofPayload{window, min_periods, ddof}), {x, y});
}
NodeRef make_rolling_cov(const NodeRef& x, const NodeRef& y, std::uint64_t window, std::uint64_t min_periods,
                         std::int8_t ddof) {
  return streaming(NodeType(NodeTag::rolling_cov, WindowDdofPayload{window, min_periods, ddof}), {x, y});
}

// Expanding forms carry only reset_freq as payload.
NodeRef make_expanding_max(const NodeRef& x, std::uint8_t reset_freq) {
  return streaming(NodeType(NodeTag::expanding_max, ResetFreqPayload{reset_freq}), {x});
}
NodeRef make_expanding_min(const NodeRef& x, std::uint8_t reset_freq) {
  return streaming(NodeType(NodeTag::expanding_min, ResetFreqPayload{reset_freq}), {x});
}

NodeRef make_rolling_single_variate(const NodeRef& x, const NodeRef& y, std::uint64_t window,
                                    std::uint64_t min_periods, bool residual) {
  // residual picks the regression tag, otherwise the orthogonal one.
  const NodeTag tag =
      residual ? NodeTag::rolling_single_variate_regression : NodeTag::rolling_single_variate_orthogonal;
  // list_source 1 makes the instrument list come from y rather than x.
  return streaming(NodeType(tag, WindowPayload{window, min_periods}), {x, y}, /*list_source=*/1);
}

}  // namespace tarq
