#include "arguments.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tarq_py {

namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// A generic sequence's length only sizes a first reservation: a sequence may report any
// length it likes, so the hint is capped and the elements decide the final size.
constexpr Py_ssize_t kReserveLimit = 1 << 16;

// ---- Binding ---------------------------------------------------------------------------

void intern_names(const CallShape& shape) {
  for (std::size_t i = 0; i < shape.count; ++i) {
    // Interned names live as long as the process; the module is never unloaded.
    if (shape.interned[i] == nullptr) shape.interned[i] = checked(PyUnicode_InternFromString(shape.params[i].name)).release();
  }
}

// Call sites pass interned keyword names, so a pointer match finds almost every keyword;
// the text comparison catches names built at run time.
std::size_t find_keyword(const CallShape& shape, BorrowedRef keyword) {
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (shape.interned[i] == keyword) return i;
  }
  for (std::size_t i = 0; i < shape.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, shape.params[i].name) == 0) return i;
  }
  return kNotFound;
}

void bind_keyword(const CallShape& shape, BorrowedRef keyword, BorrowedRef value, BorrowedRef* out) {
  if (!PyUnicode_Check(keyword)) {
    throw_error(PyExc_TypeError, std::string(shape.full_name) + " keywords must be strings");
  }
  std::size_t index = find_keyword(shape, keyword);
  if (index == kNotFound) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", shape.full_name, keyword);
    throw_python_error();
  }
  if (out[index] != nullptr) {
    throw_error(PyExc_TypeError, std::string(shape.full_name) + " got multiple values for argument '" +
                                     shape.params[index].name + "'");
  }
  out[index] = value;
}

void bind_positional(const CallShape& shape, PyObject* const* args, std::size_t given, BorrowedRef* out) {
  std::fill(out, out + shape.count, nullptr);
  if (given > shape.count) {
    std::string message = shape.full_name;
    message += " takes ";
    if (shape.required != shape.count) {
      message += "from " + std::to_string(shape.required) + " to ";
    }
    message += std::to_string(shape.count) + " positional arguments but " + std::to_string(given) +
               (given == 1 ? " was given" : " were given");
    throw_error(PyExc_TypeError, message);
  }
  std::copy(args, args + given, out);
}

void check_required(const CallShape& shape, const BorrowedRef* out) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < shape.required; ++i) missing += out[i] == nullptr;
  if (missing == 0) return;

  std::string message = std::string(shape.full_name) + " missing " + std::to_string(missing) +
                        " required positional argument" + (missing == 1 ? "" : "s") + ": ";
  std::size_t listed = 0;
  for (std::size_t i = 0; i < shape.required; ++i) {
    if (out[i] != nullptr) continue;
    if (listed != 0) {
      if (missing > 2) message += ',';
      message += listed == missing - 1 ? " and " : " ";
    }
    message += '\'';
    message += shape.params[i].name;
    message += '\'';
    ++listed;
  }
  throw_error(PyExc_TypeError, message);
}

// ---- Sequences -------------------------------------------------------------------------

void refuse_text(BorrowedRef object) {
  if (PyUnicode_Check(object)) {
    throw_error(PyExc_TypeError, "'str' object cannot be converted to a list; pass a list or tuple");
  }
}

void require_sequence(BorrowedRef object) {
  if (!PySequence_Check(object)) {
    throw_error(PyExc_TypeError, cannot_convert_message(object, "Sequence"));
  }
}

template <class Vector, class Convert>
void read_iterable(BorrowedRef object, Vector& out, Convert convert) {
  Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(hint, kReserveLimit)));
  }
  OwnedRef iterator = checked(PyObject_GetIter(object));
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
    out.push_back(convert(item.get()));
  }
  if (PyErr_Occurred()) throw_python_error();
}

// Whether `type` is exactly the class `class_name` of the module `module_name`, if that
// module has been imported. Looked up by identity: a class of another module may carry
// the same name. Never imports anything.
bool is_imported_class(PyTypeObject* type, const char* module_name, const char* class_name) noexcept {
  OwnedRef name = OwnedRef::steal(PyUnicode_FromString(module_name));
  OwnedRef module = name ? OwnedRef::steal(PyImport_GetModule(name.get())) : OwnedRef();
  OwnedRef found = module ? OwnedRef::steal(PyObject_GetAttrString(module.get(), class_name)) : OwnedRef();
  if (!found) PyErr_Clear();
  return found.get() == reinterpret_cast<PyObject*>(type);
}

// Exporters whose iteration yields exactly the elements of their buffer. A subclass of
// one may read its items otherwise (numpy's masked arrays give NaN for a masked element
// whose buffer slot holds a number), so it is not one of them.
bool iterates_as_its_buffer(BorrowedRef object) noexcept {
  if (PyMemoryView_Check(object)) return true;
  PyTypeObject* type = Py_TYPE(object);
  return is_imported_class(type, "numpy", "ndarray") || is_imported_class(type, "array", "array");
}

// A one-dimensional, C-contiguous buffer of native doubles exported by a float64 numpy
// array, an array('d') or a memoryview is copied whole. Anything else goes through the
// element-by-element path, which gives the same values more slowly.
bool read_double_buffer(BorrowedRef object, tarq::ValueVector& out) {
  if (!PyObject_CheckBuffer(object) || !iterates_as_its_buffer(object)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_ND | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return false;
  }
  const std::string_view format = view.format != nullptr ? view.format : "B";
  const bool usable = view.ndim == 1 && view.itemsize == sizeof(double) && (format == "d" || format == "@d");
  if (usable) {
    out.resize(static_cast<std::size_t>(view.len) / sizeof(double));
    if (!out.empty()) std::memcpy(out.data(), view.buf, out.size() * sizeof(double));
  }
  PyBuffer_Release(&view);
  return usable;
}

std::string utf8_of(BorrowedRef text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void bind_fastcall(const CallShape& shape, PyObject* const* args, Py_ssize_t nargs,
                   BorrowedRef kwnames, BorrowedRef* out) {
  const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  bind_positional(shape, args, given, out);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    intern_names(shape);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      bind_keyword(shape, PyTuple_GET_ITEM(kwnames.get(), i), args[given + static_cast<std::size_t>(i)], out);
    }
  }
  check_required(shape, out);
}

void bind_tuple(const CallShape& shape, BorrowedRef args, BorrowedRef kwargs, BorrowedRef* out) {
  const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  bind_positional(shape, given == 0 ? nullptr : &PyTuple_GET_ITEM(args.get(), 0), given, out);
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs.get()) > 0) {
    intern_names(shape);
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &keyword, &value)) bind_keyword(shape, keyword, value, out);
  }
  check_required(shape, out);
}

bool try_double(BorrowedRef object, double& value) noexcept {
  if (PyFloat_Check(object)) {
    value = PyFloat_AS_DOUBLE(object.get());
    return true;
  }
  // Without __float__ and __index__ the float conversion can only fail; skip building
  // the error that would be thrown away.
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) return false;
  value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

std::string to_string(BorrowedRef object) {
  if (!PyUnicode_Check(object)) throw_error(PyExc_TypeError, cannot_convert_message(object, "str"));
  return utf8_of(object);
}

tarq::InstrumentList to_string_list(BorrowedRef object) {
  refuse_text(object);
  tarq::InstrumentList out;
  // Reading a str element runs no Python code, so the list cannot change under the loop.
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object.get());
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(to_string(items[i]));
    return out;
  }
  require_sequence(object);
  read_iterable(object, out, to_string);
  return out;
}

tarq::ValueVector to_double_list(BorrowedRef object) {
  refuse_text(object);
  tarq::ValueVector out;
  if (PyList_CheckExact(object)) {
    // An element's __float__ may change the list: read its length at every step and
    // keep the element alive while it converts, as the list iterator would.
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      BorrowedRef item = PyList_GET_ITEM(object.get(), i);
      if (PyFloat_Check(item)) {
        out.push_back(PyFloat_AS_DOUBLE(item.get()));
        continue;
      }
      OwnedRef held = OwnedRef::share(item);
      out.push_back(to_double(item));
    }
    return out;
  }
  if (PyTuple_CheckExact(object)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(object);
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(to_double(PyTuple_GET_ITEM(object.get(), i)));
    return out;
  }
  require_sequence(object);
  if (read_double_buffer(object, out)) return out;
  read_iterable(object, out, to_double);
  return out;
}

U64::type U64::convert(BorrowedRef object) {
  unsigned long long value;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    OwnedRef index = checked(PyNumber_Index(object));
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return value;
}

I64::type I64::convert(BorrowedRef object) {
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  return value;
}

namespace {

template <class Narrow>
Narrow narrow_long(BorrowedRef object) {
  long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  if (!std::in_range<Narrow>(value)) {
    throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<Narrow>(value);
}

}  // namespace

I8::type I8::convert(BorrowedRef object) { return narrow_long<std::int8_t>(object); }
U8::type U8::convert(BorrowedRef object) { return narrow_long<std::uint8_t>(object); }

}  // namespace tarq_py
