#pragma once
// Binding Python call arguments to declared parameters, and converting them.
//
// A parameter is declared by name, optionally with a default (Param). The binder matches
// positional and keyword arguments to the declared parameters and raises the argument-
// count TypeErrors. Each parameter then has a conversion kind: a type with
//   using type = ...;                          the C++ value it produces
//   static type convert(BorrowedRef object);   throws PythonError with the error set
//   static constexpr bool accepts(Default);    which defaults a declaration may give it
//   static type from_default(const Default&);  only for kinds that accept defaults
//   static ... pass(type& value);              optional: what the callee receives
// convert_parameter applies the argument-error rule on top: a TypeError from the
// conversion gets the parameter's name in front, any other error passes unchanged.
// callables.hpp assembles declarations, kinds and a C++ callee into interpreter entries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "errors.hpp"
#include "owned_ref.hpp"
#include "tarq/vectors.hpp"

namespace tarq_py {

struct NoneValue {};
inline constexpr NoneValue kNone{};

// The value an omitted parameter takes: an integer, a float or None.
class Default {
 public:
  enum class Kind : unsigned char { absent, integer, real, none };

  constexpr Default() noexcept = default;
  constexpr Default(int value) noexcept : kind_(Kind::integer), integer_(value) {}
  constexpr Default(long long value) noexcept : kind_(Kind::integer), integer_(value) {}
  constexpr Default(double value) noexcept : kind_(Kind::real), real_(value) {}
  constexpr Default(NoneValue) noexcept : kind_(Kind::none) {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool present() const noexcept { return kind_ != Kind::absent; }
  constexpr std::int64_t integer() const noexcept { return integer_; }
  constexpr double real() const noexcept { return kind_ == Kind::real ? real_ : static_cast<double>(integer_); }

 private:
  Kind kind_ = Kind::absent;
  std::int64_t integer_ = 0;
  double real_ = 0.0;
};

struct Param {
  const char* name;
  Default fallback{};
};

// What the binder needs of one declaration. `interned` has one slot per parameter and
// is filled with the interned parameter names on first use.
struct CallShape {
  const char* full_name;  // "Node.set_value()", "log()"
  const Param* params;
  std::size_t count;
  std::size_t required;  // the leading parameters without a default
  PyObject** interned;
};

// Fills out[0..count) with borrowed references to the arguments (null when omitted).
// Raises the argument-count TypeErrors: too many positional arguments, an unexpected
// keyword, a parameter given twice, missing required parameters.
void bind_fastcall(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs,
                   BorrowedRef kwnames, BorrowedRef* out);
// The same for a positional tuple and an optional keyword dict (tp_new).
void bind_tuple(const CallShape& shape, BorrowedRef args, BorrowedRef kwargs, BorrowedRef* out);

// ---- Conversions shared by kinds and by the operators ----------------------------------

// The double conversion: a float directly, anything else through float conversion
// (ints, bools, objects with __float__ or __index__).
inline double to_double(BorrowedRef object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object.get());
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  return value;
}

// The double conversion without an error: false when the object is not a number.
bool try_double(BorrowedRef object, double& value) noexcept;

std::string to_string(BorrowedRef object);
tarq::InstrumentList to_string_list(BorrowedRef object);
tarq::ValueVector to_double_list(BorrowedRef object);

// ---- Conversion kinds ------------------------------------------------------------------

struct NoDefaults {
  static constexpr bool accepts(Default fallback) noexcept { return !fallback.present(); }
};

template <class T>
struct IntegerDefaults {
  static constexpr bool accepts(Default fallback) noexcept {
    if (!fallback.present()) return true;
    return fallback.kind() == Default::Kind::integer && std::in_range<T>(fallback.integer());
  }
  static T from_default(const Default& fallback) noexcept { return static_cast<T>(fallback.integer()); }
};

// A str (or subclass), as UTF-8 text.
struct Str : NoDefaults {
  using type = std::string;
  static type convert(BorrowedRef object) { return to_string(object); }
};

// A sequence other than str whose elements are str.
struct StrList : NoDefaults {
  using type = tarq::InstrumentList;
  static type convert(BorrowedRef object) { return to_string_list(object); }
};

// A sequence other than str whose elements are numbers.
struct DoubleList : NoDefaults {
  using type = tarq::ValueVector;
  static type convert(BorrowedRef object) { return to_double_list(object); }
};

struct Double {
  using type = double;
  static constexpr bool accepts(Default fallback) noexcept {
    return fallback.kind() != Default::Kind::none;
  }
  static type convert(BorrowedRef object) { return to_double(object); }
  static type from_default(const Default& fallback) noexcept { return fallback.real(); }
};

struct U64 : IntegerDefaults<std::uint64_t> {
  using type = std::uint64_t;
  static type convert(BorrowedRef object);
};

struct I64 : IntegerDefaults<std::int64_t> {
  using type = std::int64_t;
  static type convert(BorrowedRef object);
};

struct I8 : IntegerDefaults<std::int8_t> {
  using type = std::int8_t;
  static type convert(BorrowedRef object);
};

struct U8 : IntegerDefaults<std::uint8_t> {
  using type = std::uint8_t;
  static type convert(BorrowedRef object);
};

// Any object, examined by the callee (a number or a Node decided later); may default to None.
struct AnyObject {
  using type = BorrowedRef;
  static constexpr bool accepts(Default fallback) noexcept {
    return !fallback.present() || fallback.kind() == Default::Kind::none;
  }
  static type convert(BorrowedRef object) noexcept { return object; }
  static type from_default(const Default&) noexcept { return Py_None; }
};

// Converts one bound argument (null: omitted, take the default) by its kind.
template <class Kind>
typename Kind::type convert_parameter(BorrowedRef argument, const Param& param) {
  if (argument == nullptr) {
    if constexpr (requires { Kind::from_default(param.fallback); }) {
      return Kind::from_default(param.fallback);
    } else {
      throw_error(PyExc_SystemError, "tarq_py: a required argument was not bound");
    }
  }
  try {
    return Kind::convert(argument);
  } catch (const PythonError&) {
    name_argument_in_error(param.name);
    throw;
  }
}

}  // namespace tarq_py
