// libFuzzer entry over the cache-file loader: the size field, the LZ4 block, the payload
// map and, for every record, the operator decoders.
//
// Every input must either be refused with a Failure of the core or read completely; any
// other exception, a sanitizer report or a crash is a finding. A decoded operator must
// also survive its own round trip (encoding it, decoding that and encoding again gives
// the same bytes), and the next ticks of a restored operator, whatever its decoded
// fields hold, may fail but must not misbehave.

#include <algorithm>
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

// Three ticks over (some of) the record's instruments and one new one; the second tick
// is all NaN, the third leaves the last instrument out.
void advance(OperatorStates& ops, const tarq::InstrumentList& instruments) {
  tarq::InstrumentList names(instruments.begin(), instruments.begin() + std::min<std::size_t>(instruments.size(), 16));
  names.push_back("new");
  tarq::ValueVector x(names.size()), y(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    x[i] = static_cast<double>(i % 5) - 1.5;
    y[i] = static_cast<double>(i % 3) + 0.25;
  }
  for (int tick = 0; tick < 3; ++tick) {
    if (tick == 1) x.assign(x.size(), tarq::kNaN);
    if (tick == 2) names.pop_back();
    const tarq::SharedInstruments list = tarq::share_instruments(names);
    try {
      if (ops.state) static_cast<void>(ops.state->compute(list, x));
      if (ops.state2) static_cast<void>(ops.state2->compute(list, x, y));
    } catch (const tarq::Failure&) {
    }
  }
  // The encoder reads the states, so they leave the column form the ticks may have left
  // them in.
  if (ops.state) ops.state->leave_columns();
  if (ops.state2) ops.state2->leave_columns();
}

// The decoder that a restore picks (the node type the record names), then every decoder
// of each slot on the same bytes.
void exercise(const std::string& key, const tarq::Cache& record) {
  if (const auto tag = tarq::node_tag_from_name(record.kind_name)) {
    try {
      tarq::PreparedRestore prepared = tarq::prepare_node_restore(*tag, key, record);
      if (const OperatorKind* kind = tarq::operator_kind_for(*tag)) {
        if (prepared.operators.state || prepared.operators.state2) {
          check_round_trip(*kind, prepared.operators);
          advance(prepared.operators, record.instruments);
        }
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
