#pragma once
// References to Python objects.
//
// OwnedRef owns one strong reference and releases it when it goes; it is move-only, and
// assigning to it releases what it held before. BorrowedRef is a reference that someone
// else owns (the caller's argument array, a container): it converts to and from the
// plain pointer, cannot be released, and code that holds one must not outlive that
// owner.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tarq_py {

class BorrowedRef {
 public:
  constexpr BorrowedRef() noexcept = default;
  // Any pointer the code at hand does not own.
  constexpr BorrowedRef(PyObject* object) noexcept : object_(object) {}  // NOLINT(google-explicit-constructor)

  constexpr PyObject* get() const noexcept { return object_; }
  constexpr operator PyObject*() const noexcept { return object_; }  // NOLINT(google-explicit-constructor)

 private:
  PyObject* object_ = nullptr;
};

class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(object_); }

  // Takes over a new reference (the result of a call that returns one); may be null.
  static OwnedRef steal(PyObject* new_reference) noexcept { return OwnedRef(new_reference); }
  // Adds a reference of our own to an object that someone else owns.
  static OwnedRef share(BorrowedRef object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller (an interpreter slot returning a new reference).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

inline OwnedRef none_ref() noexcept { return OwnedRef::share(Py_None); }
inline OwnedRef not_implemented_ref() noexcept { return OwnedRef::share(Py_NotImplemented); }

}  // namespace tarq_py
