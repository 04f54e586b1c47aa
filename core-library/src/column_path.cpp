/*
 * Reports whether a column path can run here: scalar always, vector paths only when built in and
 * the processor allows.
 */
#include "tarq/column_path.hpp"

namespace tarq {

bool column_path_supported(ColumnPath path) noexcept {
  if (path == ColumnPath::scalar) return true;
#if !TARQ_VECTOR_PATHS
  return false;
#elif defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

}  // namespace tarq
