#pragma once
// Python objects that hold a C++ value, and the borrows that guard it.
//
// A BindingObject is the instance layout of every class of the module: the interpreter's
// header, the C++ value (constructed in tp_new or wrap, destroyed in tp_dealloc), and a
// borrow flag. The flag guards Python-level aliasing: 0 free, n > 0 held by n shared
// borrows, -1 held by one exclusive borrow. It is changed only atomically.
//
// A Class descriptor names the Python class and knows its type object:
//   struct NodeClass { using Value = tarq::NodeRef; static constexpr const char* name = "Node";
//                      static PyTypeObject* type() noexcept; };

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "errors.hpp"
#include "owned_ref.hpp"

namespace tarq_py {

template <class T>
struct BindingObject {
  PyObject ob_base;
  T value;
  std::atomic<std::int64_t> borrow_flag;
};

template <class Class>
using InstanceOf = BindingObject<typename Class::Value>;

template <class Class>
InstanceOf<Class>* instance_cast(BorrowedRef object) noexcept {
  return reinterpret_cast<InstanceOf<Class>*>(object.get());
}

// A new instance of `type` (the class or, through tp_new, the type called) holding
// `value`, its borrow flag free. If the allocation fails, `value` is released.
template <class Class>
OwnedRef new_instance(PyTypeObject* type, typename Class::Value value) {
  OwnedRef object = checked(type->tp_alloc(type, 0));
  InstanceOf<Class>* self = instance_cast<Class>(object.get());
  std::construct_at(&self->value, std::move(value));
  std::construct_at(&self->borrow_flag, 0);
  return object;
}

// The tp_dealloc of every class: destroys the C++ value, frees the object and releases
// the reference to its heap type that tp_alloc took.
template <class Class>
void dealloc_instance(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  std::destroy_at(&instance_cast<Class>(object)->value);
  type->tp_free(object);
  Py_DECREF(type);
}

template <class Class>
bool is_instance(BorrowedRef object) noexcept {
  PyTypeObject* type = Class::type();
  return type != nullptr && PyObject_TypeCheck(object, type);
}

// A shared borrow: any number may be held at once, none while an exclusive one is. It
// keeps the object alive until the borrow ends.
template <class Class>
class SharedBorrow {
 public:
  // Empty when the object is not an instance of the class or is exclusively borrowed;
  // sets no Python error.
  static std::optional<SharedBorrow> try_take(BorrowedRef object) noexcept {
    if (!is_instance<Class>(object)) return std::nullopt;
    std::atomic<std::int64_t>& flag = instance_cast<Class>(object)->borrow_flag;
    std::int64_t current = flag.load(std::memory_order_relaxed);
    do {
      if (current < 0) return std::nullopt;
    } while (!flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
    return SharedBorrow(object);
  }

  static SharedBorrow take(BorrowedRef object) {
    if (std::optional<SharedBorrow> borrow = try_take(object)) return std::move(*borrow);
    if (!is_instance<Class>(object)) {
      throw_error(PyExc_TypeError, cannot_convert_message(object, Class::name));
    }
    throw_error(PyExc_RuntimeError, "Already mutably borrowed");
  }

  SharedBorrow(SharedBorrow&& other) noexcept = default;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (object_) instance_cast<Class>(object_.get())->borrow_flag.fetch_sub(1, std::memory_order_release);
  }

  const typename Class::Value& get() const noexcept { return instance_cast<Class>(object_.get())->value; }

 private:
  explicit SharedBorrow(BorrowedRef object) noexcept : object_(OwnedRef::share(object)) {}
  OwnedRef object_;
};

// The exclusive borrow: taken only when no borrow of any kind is held.
template <class Class>
class ExclusiveBorrow {
 public:
  static ExclusiveBorrow take(BorrowedRef object) {
    if (!is_instance<Class>(object)) {
      throw_error(PyExc_TypeError, cannot_convert_message(object, Class::name));
    }
    std::int64_t expected = 0;
    if (!instance_cast<Class>(object)->borrow_flag.compare_exchange_strong(
            expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      throw_error(PyExc_RuntimeError, "Already borrowed");
    }
    return ExclusiveBorrow(object);
  }

  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept = default;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (object_) instance_cast<Class>(object_.get())->borrow_flag.store(0, std::memory_order_release);
  }

  typename Class::Value& get() const noexcept { return instance_cast<Class>(object_.get())->value; }

 private:
  explicit ExclusiveBorrow(BorrowedRef object) noexcept : object_(OwnedRef::share(object)) {}
  OwnedRef object_;
};

}  // namespace tarq_py
