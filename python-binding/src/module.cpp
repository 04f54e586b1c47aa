// The module tarq_py: its initialisation entry (the library's only exported symbol) and
// its members, added in table order, each appended to __all__ as it is added.

#include <atomic>
#include <cstdint>

#include "callables.hpp"
#include "errors.hpp"
#include "node_object.hpp"
#include "owned_ref.hpp"
#include "quorvex_object.hpp"

namespace tarq_py {

namespace {

// The classes, in the order they are added.
struct ClassRow {
  const char* name;
  OwnedRef (*create)();
};

constexpr ClassRow kClasses[] = {
    {"Node", &node_type_object},
    {"Quorvex", &quorvex_type_object},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tarq_py",
    "",
    // Not -1: when the import system initialises the module again (a re-import after
    // removal from sys.modules, another interpreter) it calls the entry, which hands
    // back the first module or refuses.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module, and the module it got. Both are
// kept for the life of the process.
std::atomic<std::int64_t> owning_interpreter{-1};
PyObject* first_module = nullptr;

// Sets the attribute and appends the name to __all__, creating the list on first use.
void add_member(BorrowedRef module, const char* name, BorrowedRef value) {
  check_status(PyModule_AddObjectRef(module, name, value));
  BorrowedRef dict = PyModule_GetDict(module);
  BorrowedRef all = PyDict_GetItemString(dict, "__all__");
  OwnedRef created;
  if (all == nullptr) {
    created = checked(PyList_New(0));
    check_status(PyDict_SetItemString(dict, "__all__", created.get()));
    all = created.get();
  }
  OwnedRef text = checked(PyUnicode_FromString(name));
  check_status(PyList_Append(all, text.get()));
}

OwnedRef build_module() {
  OwnedRef module = checked(PyModule_Create(&module_definition));
  for (const ClassRow& row : kClasses) {
    OwnedRef type = row.create();
    add_member(module.get(), row.name, type.get());
  }
  OwnedRef module_name = checked(PyUnicode_FromString(module_definition.m_name));
  // The module functions follow the classes, in table order.
  for (PyMethodDef& def : module_function_rows()) {
    OwnedRef function = checked(PyCFunction_NewEx(&def, module.get(), module_name.get()));
    add_member(module.get(), def.ml_name, function.get());
  }
  return module;
}

OwnedRef initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) throw_python_error();
  std::int64_t expected = -1;
  if (!owning_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    throw_error(PyExc_ImportError,
                "tarq_py supports a single interpreter per process and was initialised by another one");
  }
  if (first_module == nullptr) first_module = build_module().release();
  return OwnedRef::share(first_module);
}

}  // namespace

}  // namespace tarq_py

PyMODINIT_FUNC PyInit_tarq_py() {
  return tarq_py::guard([] { return tarq_py::initialise(); });
}
