#pragma once
// The two interfaces of streaming operator states. A streaming node owns exactly one
// operator, advanced once per tick by compute() under the node's mutex.
//   RollingOperator  : one input  (held in Node::state)
//   RollingOperator2 : two inputs (held in Node::state2)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarq/vectors.hpp"

namespace tarq {

// One static instance per concrete operator type; its address is the type's identity,
// so a type needs no central registration to get one.
struct OperatorTypeTag {
  std::string_view name;  // e.g. "RollingMeanSum"
};
using OperatorTypeId = const OperatorTypeTag*;

inline constexpr std::string_view kOperatorTypeNamePrefix = "tarq_lib::core::eval::rolling_op::";

// Operations shared by both interfaces. A concrete type T declares
//   static constexpr OperatorTypeTag type_tag{"T"};
// and as_any<T>() / as_any_mut<T>() give the typed view when the identity matches.
template <class Self>
class OperatorIdentity {
 public:
  template <class T>
  const T* as_any() const noexcept {
    if constexpr (std::is_base_of_v<Self, T>) {
      const Self& self = static_cast<const Self&>(*this);
      return self.type_id() == &T::type_tag ? static_cast<const T*>(&self) : nullptr;
    } else {
      return nullptr;  // a type of the other interface
    }
  }
  template <class T>
  T* as_any_mut() noexcept {
    if constexpr (std::is_base_of_v<Self, T>) {
      Self& self = static_cast<Self&>(*this);
      return self.type_id() == &T::type_tag ? static_cast<T*>(&self) : nullptr;
    } else {
      return nullptr;
    }
  }
  std::string type_name() const {
    const Self& self = static_cast<const Self&>(*this);
    return std::string(kOperatorTypeNamePrefix) + std::string(self.type_id()->name);
  }
};

class RollingOperator : public OperatorIdentity<RollingOperator> {
 public:
  virtual ~RollingOperator() = default;
  virtual OperatorTypeId type_id() const noexcept = 0;
  // Advances every instrument by one tick and returns the node's new values; the
  // arguments are only read. `instruments` is the input's shared list (kept by the
  // operator to recognise the same list on the next tick).
  virtual ValueVector compute(const SharedInstruments& instruments, std::span<const double> values) = 0;
  // Look-back length in ticks.
  virtual std::uint64_t lookback() const noexcept = 0;
  // Moves the states out of the column form that compute() may have left them in. Fails
  // with Failure, the states staying whole in the form, when there is no memory to
  // write them back.
  virtual void leave_columns() = 0;
  // Leaves the column form and feeds every state the ticks it is owed (an absent
  // instrument's NaN feeds are made when it is next looked at), so that the states can
  // be read (encoded, inspected). Fails as leave_columns() does.
  virtual void settle() = 0;
};

class RollingOperator2 : public OperatorIdentity<RollingOperator2> {
 public:
  virtual ~RollingOperator2() = default;
  virtual OperatorTypeId type_id() const noexcept = 0;
  // values: the node's first input, values2: its second; instruments: the first's list.
  virtual ValueVector compute(const SharedInstruments& instruments, std::span<const double> values,
                              std::span<const double> values2) = 0;
  virtual std::uint64_t lookback() const noexcept = 0;
  virtual void leave_columns() = 0;
  virtual void settle() = 0;
};

}  // namespace tarq
