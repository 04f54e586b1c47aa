#pragma once
// Methods, module functions and constructors declared as rows.
//
// A Callable declares one Python-visible callable: who receives it (a receiver policy),
// its owner class and name, and its parameters with their conversion kinds:
//
//   inline constexpr Callable<ExclusiveSelf<NodeClass>, DoubleList> kSetValue{
//       "Node", "set_value", {{"new_value"}}};
//   PyMethodDef row = method_row<kSetValue, &set_value>();
//
// The row's entry binds the arguments (arguments.hpp), takes the receiver's borrow,
// converts the parameters in declaration order (stopping at the first failure), calls
// the C++ callee with the receiver's value and the converted values, and turns its
// result into a Python object (to_python; void gives None). The text signature and the
// full name used in the argument-count errors are derived from the declaration, so they
// cannot drift from what the binder accepts. A callable without parameters is published
// as METH_NOARGS, so the interpreter itself refuses any argument.

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "node_object.hpp"
#include "owned_ref.hpp"
#include "tarq/vectors.hpp"

namespace tarq_py {

enum class CallStyle { function, method, constructor };

// ---- Receivers -----------------------------------------------------------------------------

// Module functions: the module object the interpreter passes is not used.
struct NoReceiver {
  static constexpr CallStyle style = CallStyle::function;
  struct Held {};
  static Held take(BorrowedRef) noexcept { return {}; }
};

// A method that reads its object: a shared borrow for the whole call.
template <class Class>
struct SharedSelf {
  static constexpr CallStyle style = CallStyle::method;
  using Held = SharedBorrow<Class>;
  static Held take(BorrowedRef self) { return Held::take(self); }
  static const typename Class::Value& get(const Held& held) noexcept { return held.get(); }
};

// A method that changes its object: the exclusive borrow for the whole call.
template <class Class>
struct ExclusiveSelf {
  static constexpr CallStyle style = CallStyle::method;
  using Held = ExclusiveBorrow<Class>;
  static Held take(BorrowedRef self) { return Held::take(self); }
  static typename Class::Value& get(const Held& held) noexcept { return held.get(); }
};

// tp_new: the callee receives the type object to allocate from.
template <class Class>
struct NewInstance {
  static constexpr CallStyle style = CallStyle::constructor;
  using Held = PyTypeObject*;
  static Held take(BorrowedRef type) noexcept { return reinterpret_cast<PyTypeObject*>(type.get()); }
  static PyTypeObject* get(Held held) noexcept { return held; }
};

// ---- Declarations --------------------------------------------------------------------------

// Called only during constant evaluation, where it makes a malformed declaration fail
// to compile.
void declaration_error(const char* why);

template <class Receiver, class... Kinds>
struct Callable {
  using receiver = Receiver;
  using kinds = std::tuple<Kinds...>;
  static constexpr std::size_t arity = sizeof...(Kinds);

  const char* owner;  // the class of a method or constructor; null for a module function
  const char* name;
  std::array<Param, arity> params{};
  const char* doc = "";  // docstring text after the signature

  consteval Callable(const char* owner_name, const char* callable_name, std::initializer_list<Param> list = {})
      : owner(owner_name), name(callable_name) {
    if (list.size() != arity) declaration_error("one Param per conversion kind");
    std::size_t i = 0;
    for (const Param& param : list) params[i++] = param;
    check_defaults(std::index_sequence_for<Kinds...>{});
    if ((Receiver::style == CallStyle::function) != (owner == nullptr)) {
      declaration_error("module functions have no owner; methods and constructors have one");
    }
  }

  consteval Callable documented(const char* text) const {
    Callable copy = *this;
    copy.doc = text;
    return copy;
  }

  constexpr std::size_t required() const noexcept {
    std::size_t count = 0;
    while (count < arity && !params[count].fallback.present()) ++count;
    return count;
  }

 private:
  template <std::size_t... I>
  consteval void check_defaults(std::index_sequence<I...>) const {
    if (!(std::tuple_element_t<I, kinds>::accepts(params[I].fallback) && ...)) {
      declaration_error("a default that the parameter's kind cannot take");
    }
    for (std::size_t i = required(); i < arity; ++i) {
      if (!params[i].fallback.present()) declaration_error("a required parameter after a default");
    }
  }
};

// "Node.set_value()", "log()".
std::string render_full_name(const char* owner, const char* name);
// "set_value($self, new_value)\n--\n\n", "log(x)\n--\n\n", "Node(ident, ...)\n--\n\n",
// followed by the docstring text.
std::string render_doc(CallStyle style, const char* owner, const char* name, const Param* params,
                       std::size_t count, const char* doc);

template <const auto& C>
const std::string& doc_of() {
  using Sig = std::remove_cvref_t<decltype(C)>;
  static const std::string text =
      render_doc(Sig::receiver::style, C.owner, C.name, C.params.data(), Sig::arity, C.doc);
  return text;
}

template <const auto& C>
const CallShape& shape_of() {
  using Sig = std::remove_cvref_t<decltype(C)>;
  static PyObject* interned[Sig::arity > 0 ? Sig::arity : 1] = {};
  static const std::string full_name = render_full_name(C.owner, C.name);
  static const CallShape shape{full_name.c_str(), C.params.data(), Sig::arity, C.required(), interned};
  return shape;
}

// ---- Results -------------------------------------------------------------------------------

inline OwnedRef to_python(OwnedRef object) noexcept { return object; }
inline OwnedRef to_python(tarq::NodeRef node) { return wrap_node(std::move(node)); }
OwnedRef to_python(const tarq::ValueVector& values);  // a new list of floats
inline OwnedRef to_python(const tarq::SharedValues& values) { return to_python(*values); }

// ---- Entries -------------------------------------------------------------------------------

template <class Kind>
decltype(auto) pass_value(typename Kind::type& value) {
  if constexpr (requires { Kind::pass(value); }) {
    return Kind::pass(value);
  } else {
    return std::move(value);
  }
}

template <const auto& C, auto Impl, std::size_t... I>
OwnedRef invoke(BorrowedRef self, [[maybe_unused]] const BorrowedRef* bound, std::index_sequence<I...>) {
  using Sig = std::remove_cvref_t<decltype(C)>;
  using Receiver = typename Sig::receiver;
  using Kinds = typename Sig::kinds;

  auto held = Receiver::take(self);
  // Braced initialisation converts left to right: declaration order, first failure wins.
  std::tuple<typename std::tuple_element_t<I, Kinds>::type...> values{
      convert_parameter<std::tuple_element_t<I, Kinds>>(bound[I], C.params[I])...};

  auto call = [&]() -> decltype(auto) {
    if constexpr (requires { Receiver::get(held); }) {
      return std::invoke(Impl, Receiver::get(held), pass_value<std::tuple_element_t<I, Kinds>>(std::get<I>(values))...);
    } else {
      return std::invoke(Impl, pass_value<std::tuple_element_t<I, Kinds>>(std::get<I>(values))...);
    }
  };
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    return none_ref();
  } else {
    return to_python(call());
  }
}

template <const auto& C, auto Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using Sig = std::remove_cvref_t<decltype(C)>;
  return guard([&] {
    std::array<BorrowedRef, Sig::arity> bound;
    bind_fastcall(shape_of<C>(), args, nargs, kwnames, bound.data());
    return invoke<C, Impl>(self, bound.data(), std::make_index_sequence<Sig::arity>{});
  });
}

template <const auto& C, auto Impl>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return guard([&] { return invoke<C, Impl>(self, nullptr, std::index_sequence<>{}); });
}

template <const auto& C, auto Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  using Sig = std::remove_cvref_t<decltype(C)>;
  return guard([&] {
    std::array<BorrowedRef, Sig::arity> bound;
    bind_tuple(shape_of<C>(), args, kwargs, bound.data());
    return invoke<C, Impl>(reinterpret_cast<PyObject*>(type), bound.data(),
                           std::make_index_sequence<Sig::arity>{});
  });
}

// ---- Rows ----------------------------------------------------------------------------------

// A method-table row (for a class's Py_tp_methods or the module's function table).
template <const auto& C, auto Impl>
PyMethodDef method_row() {
  using Sig = std::remove_cvref_t<decltype(C)>;
  static_assert(Sig::receiver::style != CallStyle::constructor, "constructors go in Py_tp_new");
  if constexpr (Sig::arity == 0) {
    return {C.name, &noargs_entry<C, Impl>, METH_NOARGS, doc_of<C>().c_str()};
  } else {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    Fast entry = &fastcall_entry<C, Impl>;
    // The interpreter calls a METH_FASTCALL | METH_KEYWORDS entry with these four
    // arguments; the table stores it under the generic function type.
    return {C.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
            METH_FASTCALL | METH_KEYWORDS, doc_of<C>().c_str()};
  }
}

// The Py_tp_new slot and the class docstring (which carries the constructor's signature).
template <const auto& C, auto Impl>
newfunc constructor_slot() noexcept {
  using Sig = std::remove_cvref_t<decltype(C)>;
  static_assert(Sig::receiver::style == CallStyle::constructor);
  return &constructor_entry<C, Impl>;
}

}  // namespace tarq_py
