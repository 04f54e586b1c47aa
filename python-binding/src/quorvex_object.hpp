#pragma once
// The Python class Quorvex: a factor engine (tarq::FactorEngine), the float objects of
// its recent results, and a borrow flag.

#include "borrow.hpp"
#include "float_recycler.hpp"
#include "tarq/engine.hpp"

namespace tarq_py {

struct EngineValue {
  tarq::FactorEngine engine;
  FloatRecycler floats;  // reused by the results of compute()
};

struct EngineClass {
  using Value = EngineValue;
  static constexpr const char* name = "Quorvex";
  // Null until the class has been created.
  static PyTypeObject* type() noexcept;
};

// The class object "builtins.Quorvex", created on first use; a new reference.
OwnedRef quorvex_type_object();

}  // namespace tarq_py
