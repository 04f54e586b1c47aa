#include "node_object.hpp"

#include <memory>
#include <vector>

#include "callables.hpp"
#include "tarq/vectors.hpp"

namespace tarq_py {

namespace {

// Created once and kept for the life of the process.
PyTypeObject* node_type = nullptr;

// ---- Constructor and state methods -------------------------------------------------------

OwnedRef construct(PyTypeObject* type, std::string ident, tarq::InstrumentList instruments,
                   tarq::ValueVector values) {
  tarq::Node node = tarq::Node::new_data(std::move(ident), tarq::share_instruments(std::move(instruments)),
                                         tarq::share_values(std::move(values)));
  return new_instance<NodeClass>(type, tarq::NodeRef::wrap(std::move(node)));
}

// The shared buffers are allocated before the lock is taken: a failure while a node is
// locked poisons it, and an allocation failure is no reason to. (A list equal to the
// node's own is dropped by the node, which keeps the list it shares.)
void set_instrument_list(const tarq::NodeRef& node, tarq::InstrumentList instruments) {
  tarq::SharedInstruments shared = tarq::share_instruments(std::move(instruments));
  auto lock = node.lock();
  lock->set_instrument_list(std::move(shared));
}

void set_value(const tarq::NodeRef& node, tarq::ValueVector values) {
  tarq::SharedValues shared = tarq::share_values(std::move(values));
  auto lock = node.lock();
  lock->set_value(std::move(shared));
}

void reset(const tarq::NodeRef& node) {
  auto lock = node.lock();
  lock->reset();
}

// The vector is shared and never changed once published, so the Python list is built
// from it after the lock is released.
tarq::SharedValues eval(const tarq::NodeRef& node) {
  auto lock = node.lock();
  return lock->eval();
}

inline constexpr Callable<NewInstance<NodeClass>, Str, StrList, DoubleList> kNew{
    "Node", "__new__", {{"ident"}, {"instrument_list"}, {"values"}}};
inline constexpr Callable<ExclusiveSelf<NodeClass>, StrList> kSetInstrumentList{
    "Node", "set_instrument_list", {{"instrument_list"}}};
inline constexpr Callable<ExclusiveSelf<NodeClass>, DoubleList> kSetValue{"Node", "set_value", {{"new_value"}}};
inline constexpr Callable<ExclusiveSelf<NodeClass>> kReset{"Node", "reset"};
inline constexpr Callable<ExclusiveSelf<NodeClass>> kEval{"Node", "eval"};

// The class's methods in publication order: the state methods, then the operator
// methods, then the sentinel. The type keeps a pointer to the table for its whole life.
PyMethodDef* node_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> rows = {
        method_row<kSetInstrumentList, &set_instrument_list>(),
        method_row<kSetValue, &set_value>(),
        method_row<kReset, &reset>(),
        method_row<kEval, &eval>(),
    };
    for (const PyMethodDef& row : node_operator_methods()) rows.push_back(row);
    rows.push_back({nullptr, nullptr, 0, nullptr});
    return rows;
  }();
  return table.data();
}

}  // namespace

PyTypeObject* NodeClass::type() noexcept { return node_type; }

OwnedRef node_type_object() {
  if (node_type == nullptr) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(constructor_slot<kNew, &construct>())},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<NodeClass>)},
        {Py_tp_doc, const_cast<char*>(doc_of<kNew>().c_str())},
        {Py_tp_methods, node_methods()},
        // Equality builds a node, so instances must not be hashable.
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    };
    for (const PyType_Slot& slot : node_operator_slots()) slots.push_back(slot);
    slots.push_back({0, nullptr});

    // No BASETYPE (not subclassable), no dict or weak-reference offsets, no GC: a Node
    // holds no Python references. Immutable, as the built-in types are: replacing
    // __new__ (or any other attribute) could otherwise make instances that skip the
    // constructor and hold no node, and assigning __class__ could give an object of
    // another layout this type.
    PyType_Spec spec{"builtins.Node", static_cast<int>(sizeof(NodeObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
    node_type = reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&spec)).release());
  }
  return OwnedRef::share(reinterpret_cast<PyObject*>(node_type));
}

OwnedRef wrap_node(tarq::NodeRef node) {
  OwnedRef type = node_type_object();
  return new_instance<NodeClass>(reinterpret_cast<PyTypeObject*>(type.get()), std::move(node));
}

SharedBorrow<NodeClass> extract_node_arg(BorrowedRef object, const char* name) {
  try {
    return borrow_node(object);
  } catch (const PythonError&) {
    name_argument_in_error(name);
    throw;
  }
}

tarq::NodeRef extract_node_handle(BorrowedRef object) { return borrow_node(object).get(); }

NodeMapping::type NodeMapping::convert(BorrowedRef object) {
  if (!PyDict_Check(object)) throw_error(PyExc_TypeError, cannot_convert_message(object, "dict"));
  type entries;
  entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object.get())));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Converting keys and values runs no Python code, so the dict cannot change meanwhile.
  // Each key is converted before its value, so a bad key is the error reported.
  while (PyDict_Next(object, &position, &key, &value)) {
    std::string name = to_string(key);
    entries.emplace_back(std::move(name), extract_node_handle(value));
  }
  return entries;
}

}  // namespace tarq_py
