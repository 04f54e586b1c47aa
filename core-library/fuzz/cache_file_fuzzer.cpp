// libFuzzer entry over the cache-file loader: the size field, the LZ4 block, the payload
// map and, for every record, the operator decoders.
//
// Every input must either be refused with a Failure of the core or read completely; any
// other exception, a sanitizer report or a crash is a finding. A decoded operator must
// also survive its own round trip: encoding it, decoding that and encoding again gives
// the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarq/cache_file.hpp"
#include "tarq/failure.hpp"
#include "tarq/node_snapshot.hpp"
#include "tarq/operator_table.hpp"
#include "tarq/state_encoding.hpp"

namespace {

using tarq::OperatorKind;
using tarq::OperatorSlot;
using tarq::OperatorStates;
using tarq::codec::Bytes;

Bytes encode(const OperatorKind& kind, const OperatorStates& ops) {
  return ops.state ? tarq::encode_operator_state(kind, *ops.state) : tarq::encode_operator_state(kind, *ops.state2);
}

void check_round_trip(const OperatorKind& kind, const OperatorStates& ops) {
  const Bytes once = encode(kind, ops);
  const Bytes twice = encode(kind, tarq::decode_operator_state(kind, once));
  if (once != twice) std::abort();
}

// The decoder that a restore picks (the node type the record names), then every decoder
// of each slot on the same bytes.
void exercise(const std::string& key, const tarq::Cache& record) {
  if (const auto tag = tarq::node_tag_from_name(record.kind_name)) {
    try {
      const tarq::PreparedRestore prepared = tarq::prepare_node_restore(*tag, key, record);
      if (const OperatorKind* kind = tarq::operator_kind_for(*tag)) {
        if (prepared.operators.state || prepared.operators.state2) check_round_trip(*kind, prepared.operators);
      }
    } catch (const tarq::Failure&) {
    }
  }
  for (const OperatorKind& kind : tarq::operator_kinds()) {
    if (!tarq::has_state_encoding(kind)) continue;
    const auto& bytes = kind.slot == OperatorSlot::state ? record.state : record.state2;
    if (!bytes) continue;
    try {
      check_round_trip(kind, tarq::decode_operator_state(kind, *bytes));
    } catch (const tarq::Failure&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarq::CacheMap records;
  try {
    records = tarq::parse_cache_file(std::span(data, size));
  } catch (const tarq::Failure&) {
    return 0;
  }
  for (const auto& [key, record] : records) exercise(key, record);
  return 0;
}
