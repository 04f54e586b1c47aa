#pragma once
// The Python class Node: one share of a core node (tarq::NodeRef) and a borrow flag.
//
// Every operation that yields a node wraps it in a new Python object (wrap_node), also
// when the core hands back a node that other objects already hold. Node arguments are
// read through shared borrows that last for the call.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "borrow.hpp"
#include "tarq/node.hpp"

namespace tarq_py {

struct NodeClass {
  using Value = tarq::NodeRef;
  static constexpr const char* name = "Node";
  // Null until the class has been created.
  static PyTypeObject* type() noexcept;
};

using NodeObject = InstanceOf<NodeClass>;

// The class object "builtins.Node", created on first use; a new reference.
OwnedRef node_type_object();

// A new Python Node holding `node`.
OwnedRef wrap_node(tarq::NodeRef node);

inline SharedBorrow<NodeClass> borrow_node(BorrowedRef object) { return SharedBorrow<NodeClass>::take(object); }
inline ExclusiveBorrow<NodeClass> borrow_node_mut(BorrowedRef object) {
  return ExclusiveBorrow<NodeClass>::take(object);
}

// The Node argument of parameter `name`, borrowed (shared) while the result is held.
SharedBorrow<NodeClass> extract_node_arg(BorrowedRef object, const char* name);

// A new share of a Node's core node; the borrow ends at once.
tarq::NodeRef extract_node_handle(BorrowedRef object);

// The type slots of the number protocol and rich comparison (node_operators.cpp).
std::span<const PyType_Slot> node_operator_slots();

// The operator methods of the class, in publication order, and the module functions
// that mirror them, in the order the module adds them (node_methods.cpp). Neither span
// includes a sentinel row; both tables live as long as the process.
std::span<const PyMethodDef> node_operator_methods();
std::span<PyMethodDef> module_function_rows();

// ---- Conversion kinds over Node ----------------------------------------------------------

struct NodeArg : NoDefaults {
  using type = SharedBorrow<NodeClass>;
  static type convert(BorrowedRef object) { return borrow_node(object); }
  static const tarq::NodeRef& pass(const type& borrow) noexcept { return borrow.get(); }
};

// None (or omitted, when declared with the default kNone) gives a null pointer.
struct OptionalNodeArg {
  using type = std::optional<SharedBorrow<NodeClass>>;
  static constexpr bool accepts(Default fallback) noexcept {
    return !fallback.present() || fallback.kind() == Default::Kind::none;
  }
  static type convert(BorrowedRef object) {
    if (object == Py_None) return std::nullopt;
    return borrow_node(object);
  }
  static type from_default(const Default&) noexcept { return std::nullopt; }
  static const tarq::NodeRef* pass(const type& borrow) noexcept { return borrow ? &borrow->get() : nullptr; }
};

// A dict (or subclass) from str to Node, in the dict's order; each value a new share.
struct NodeMapping : NoDefaults {
  using type = std::vector<std::pair<std::string, tarq::NodeRef>>;
  static type convert(BorrowedRef object);
};

}  // namespace tarq_py
