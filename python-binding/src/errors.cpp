/*
 * Turns the C++ exceptions that cross the boundary into the pending Python exception, and rewrites
 * conversion TypeErrors so that they name the parameter. PendingException hides the difference
 * between the interpreter's single-object error API and the older type, value and traceback
 * triple. It lets name_argument_in_error inspect the pending exception, then put it back or chain
 * it as the cause of a new one.
 */
#include "errors.hpp"

#include <exception>
#include <new>

#include "tarq/failure.hpp"

namespace tarq_py {

namespace {

// The pending exception, taken out of the interpreter's error indicator so that it can
// be inspected or chained, and put back (or dropped) afterwards.
class PendingException {
 public:
  PendingException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = OwnedRef::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // The triple is normalised so that the value is an exception instance, and the traceback is
    // attached to that instance so only the value needs keeping.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    value_ = OwnedRef::steal(value);
#endif
  }

  BorrowedRef value() const noexcept { return value_.get(); }
  OwnedRef take() noexcept { return std::move(value_); }

  void restore() noexcept {
    if (!value_) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyObject* value = value_.release();
    // The triple is rebuilt from the value; PyErr_Restore takes over all three references.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
  }

 private:
  OwnedRef value_;
};

}  // namespace

void raise_current_exception() noexcept {
  try {
    // Rethrowing lets the catch clauses classify the exception. std::bad_alloc derives from
    // std::exception, so it must come first to become a MemoryError rather than a RuntimeError.
    throw;
  } catch (const PythonError&) {
    // A slot must not return null with no error set, so a PythonError with nothing pending becomes
    // a SystemError.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "tarq_py: an error was reported but none is set");
    }
  } catch (const tarq::Failure& failure) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "tarq_py: unknown C++ exception");
  }
}

void throw_python_error() { throw PythonError{}; }

void throw_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

void throw_error(PyObject* type, const std::string& message) { throw_error(type, message.c_str()); }

void name_argument_in_error(const char* parameter) noexcept {
  PendingException first;
  // Only an exact TypeError is rewritten; subclasses and every other exception are put back
  // unchanged.
  if (first.value() == nullptr ||
      Py_TYPE(first.value()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    first.restore();
    return;
  }
  OwnedRef text = OwnedRef::steal(PyObject_Str(first.value()));
  // The original exception is dropped here, so the error from str() is the one left pending.
  if (!text) return;  // the failure of str() is what the caller sees now
  OwnedRef message = OwnedRef::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  OwnedRef named = OwnedRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!named) return;
  // PyException_SetCause takes over the reference. The result reads "argument 'x': <original
  // message>", with the original exception as its cause.
  PyException_SetCause(named.get(), first.take().release());
  PyErr_SetObject(PyExc_TypeError, named.get());
}

std::string cannot_convert_message(BorrowedRef object, const char* target) {
  PyTypeObject* type = Py_TYPE(object);
  std::string name;
  // The qualified name is preferred. If it cannot be had, the error is cleared and tp_name is
  // used, so the message never leaves an exception pending.
  OwnedRef qualname = OwnedRef::steal(PyType_GetQualName(type));
  const char* utf8 = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (utf8 != nullptr) {
    name = utf8;
  } else {
    PyErr_Clear();
    name = type->tp_name;
  }
  return "'" + name + "' object cannot be converted to '" + target + "'";
}

}  // namespace tarq_py
