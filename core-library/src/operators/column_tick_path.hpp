#pragma once
// The choice of the way a column form's tick runs, made in one place for every family.

#include "tarq/column_path.hpp"

namespace tarq {

// Runs the tick t on the vector lanes, vector(t), where `path` asks for them and the
// processor has them, and on one double at a time, scalar(t), otherwise. A build
// without vector paths (TARQ_VECTOR_PATHS 0) never calls `vector`: given as a generic
// lambda, it is then not even instantiated, and names no vector unit's function.
template <class Tick, class Vector, class Scalar>
[[gnu::always_inline]] inline void run_column_tick(ColumnPath path, const Tick& t, Vector&& vector,
                                                   Scalar&& scalar) {
#if TARQ_VECTOR_PATHS
  if (path == ColumnPath::vector && column_path_supported(ColumnPath::vector)) {
    vector(t);
    return;
  }
#else
  static_cast<void>(path);
  static_cast<void>(vector);
#endif
  scalar(t);
}

}  // namespace tarq
