#pragma once
// An operator's saved form, its states brought up to date first: out of the column form,
// and every absent instrument fed what it owes.

#include "tarq/operator_table.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq::testing {

inline codec::Bytes settled_encoding(const OperatorKind& kind, OperatorStates& ops) {
  if (ops.state) {
    ops.state->settle();
    return encode_operator_state(kind, *ops.state);
  }
  ops.state2->settle();
  return encode_operator_state(kind, *ops.state2);
}

}  // namespace tarq::testing
