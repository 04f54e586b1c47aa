#pragma once
// The ways the tick of a column form can run: scalar on every processor, AVX2 where the
// processor has it. Both give the same bits; the choice is made once per process.

namespace tarq {

enum class ColumnPath { scalar, avx2 };

bool column_path_supported(ColumnPath path) noexcept;

inline ColumnPath best_column_path() noexcept {
  return column_path_supported(ColumnPath::avx2) ? ColumnPath::avx2 : ColumnPath::scalar;
}

}  // namespace tarq
