#pragma once
// Failures across the boundary.
//
// Inside the binding, every failure travels as a C++ exception: a core failure
// (tarq::Failure), an allocation failure, or PythonError, which says that a Python
// exception is already set. Each interpreter-facing function runs its body through
// `guard`, and `raise_current_exception` is the one place that turns whatever was thrown
// into the Python exception the caller sees.

#include <string>

#include "owned_ref.hpp"

namespace tarq_py {

// Thrown when a Python exception has been set; carries nothing itself.
struct PythonError {};

// Sets the Python exception for the exception being handled. Call only from a catch block.
void raise_current_exception() noexcept;

[[noreturn]] void throw_python_error();
[[noreturn]] void throw_error(PyObject* type, const char* message);
[[noreturn]] void throw_error(PyObject* type, const std::string& message);

// Takes a new reference from a C API call; a null result means the call failed.
inline OwnedRef checked(PyObject* new_reference) {
  if (new_reference == nullptr) throw_python_error();
  return OwnedRef::steal(new_reference);
}

inline void check_status(int status) {
  if (status < 0) throw_python_error();
}

// Runs the body of an interpreter slot that returns a new reference or null.
template <class Body>
PyObject* guard(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

// Replaces a pending TypeError by one that names the parameter ("argument 'x': ...",
// with the original as its cause). Any other pending exception is left as it is.
void name_argument_in_error(const char* parameter) noexcept;

// The "'<type>' object cannot be converted to '<target>'" message.
std::string cannot_convert_message(BorrowedRef object, const char* target);

}  // namespace tarq_py
