#include "tarq/column_path.hpp"

namespace tarq {

bool column_path_supported(ColumnPath path) noexcept {
  if (path == ColumnPath::scalar) return true;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace tarq
