#pragma once
// The Python class Quorvex: a factor engine (tarq::FactorEngine) and a borrow flag.

#include "borrow.hpp"
#include "tarq/engine.hpp"

namespace tarq_py {

struct EngineClass {
  using Value = tarq::FactorEngine;
  static constexpr const char* name = "Quorvex";
  // Null until the class has been created.
  static PyTypeObject* type() noexcept;
};

// The class object "builtins.Quorvex", created on first use; a new reference.
OwnedRef quorvex_type_object();

}  // namespace tarq_py
