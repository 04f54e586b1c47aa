#pragma once
// The ways the tick of a column form can run: scalar on every processor, or on vector
// lanes (four doubles with AVX2 on x86-64, where the processor has it; two with NEON on
// aarch64, where every processor has it). Both give the same bits. This is the one
// place that decides, once per process; a build configured without vector paths
// (TARQ_VECTOR_PATHS off) supports the scalar path only.

namespace tarq {

enum class ColumnPath { scalar, vector };

bool column_path_supported(ColumnPath path) noexcept;

inline ColumnPath best_column_path() noexcept {
  return column_path_supported(ColumnPath::vector) ? ColumnPath::vector : ColumnPath::scalar;
}

}  // namespace tarq
