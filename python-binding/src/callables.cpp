/*
 * Renders the text that callables.hpp derives from a declaration (the full name used in
 * argument-count errors and the docstring with its text signature) and builds a Python list of
 * floats from a value vector.
 */
#include "callables.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarq_py {

namespace {

// The default as Python would print it: 1, 1.5, 2.0, None.
std::string render_default(const Default& fallback) {
  switch (fallback.kind()) {
    case Default::Kind::integer:
      return std::to_string(fallback.integer());
    case Default::Kind::none:
      return "None";
    case Default::Kind::real: {
      const double value = fallback.real();
      if (std::isnan(value)) return "nan";
      if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
      char buffer[32];
      // to_chars writes the shortest text that reads back as the same double; if it fails, the
      // text stays empty. For 2.0 it writes "2", which has neither '.' nor 'e', so ".0" is
      // appended to give "2.0"; 1.5 and 1e+20 are kept as written.
      auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
      std::string text(buffer, error == std::errc() ? end : buffer);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    case Default::Kind::absent:
      break;
  }
  // Absent defaults render as nothing, since render_doc asks only for present ones.
  return "";
}

}  // namespace

std::string render_full_name(const char* owner, const char* name) {
  std::string text;
  if (owner != nullptr) {
    text += owner;
    text += '.';
  }
  text += name;
  text += "()";
  return text;
}

std::string render_doc(CallStyle style, const char* owner, const char* name, const Param* params,
                       std::size_t count, const char* doc) {
  // A constructor's signature is the class docstring, so it begins with the class name rather than
  // the callable's.
  std::string text = style == CallStyle::constructor ? owner : name;
  text += '(';
  // "$self" marks the receiver in the signature text, so the interpreter leaves it out of the
  // signature it shows.
  if (style == CallStyle::method) text += count == 0 ? "$self" : "$self, ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ", ";
    text += params[i].name;
    if (params[i].fallback.present()) {
      text += '=';
      text += render_default(params[i].fallback);
    }
  }
  // The interpreter splits a docstring at ")\n--\n\n": what comes before it becomes the text
  // signature and what follows it the docstring.
  text += ")\n--\n\n";
  text += doc;
  return text;
}

OwnedRef to_python(const tarq::ValueVector& values) {
  // PyList_New starts every item as null, and each slot is filled exactly once, by PyList_SET_ITEM
  // taking over the new float.
  OwnedRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A list with unset items is still safe to release if a float cannot be made.
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) throw_python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace tarq_py
