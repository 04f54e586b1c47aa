// libFuzzer entry over the cache-file loader: the size field, the LZ4 block, the payload
// map and, for every record, the operator decoders.
//
// Every input must either be refused with a Failure of the core or read completely; any
// other exception, a sanitizer report or a crash is a finding. A decoded operator must
// also survive its own round trip (encoding it, decoding that and encoding again gives
// the same bytes), and the next ticks of a restored operator, whatever its decoded
// fields hold, may fail but must not misbehave: over a stable list they run in the
// column form where the states fit it, and must give what the states' own updates give.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>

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

// The outcome of one tick: the outputs, or the message of the failure.
struct Outcome {
  tarq::ValueVector out;
  std::string failure;
};

Outcome compute(OperatorStates& ops, const tarq::SharedInstruments& list, const tarq::ValueVector& x,
                const tarq::ValueVector& y) {
  Outcome o;
  try {
    if (ops.state) o.out = ops.state->compute(list, x);
    if (ops.state2) o.out = ops.state2->compute(list, x, y);
  } catch (const tarq::Failure& e) {
    o.failure = e.what();
  }
  return o;
}

bool same_bits(const tarq::ValueVector& a, const tarq::ValueVector& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Ticks over (some of) the record's instruments and one new one. Most run over one list,
// so that from its second tick on the states move into their column form where they fit
// it: a tick of finite values, one all NaN, one with infinities, one whose inputs are
// shorter than the list (the states come back out), one more over the list (they go in
// again); the last tick's list leaves the new instrument out, so the columns are written
// back and that instrument is fed as absent. A twin of the operator runs the same ticks
// over a fresh copy of every list, which never takes the column form: the outputs, the
// failures and the states encoded at the end must be the same, bit for bit.
void advance(const OperatorKind& kind, OperatorStates& ops, const tarq::InstrumentList& instruments) {
  OperatorStates twin = tarq::decode_operator_state(kind, encode(kind, ops));
  tarq::InstrumentList names(instruments.begin(), instruments.begin() + std::min<std::size_t>(instruments.size(), 16));
  names.push_back("new");
  const tarq::SharedInstruments one = tarq::share_instruments(names);
  constexpr int kTicks = 6;
  for (int tick = 0; tick < kTicks; ++tick) {
    const bool last = tick == kTicks - 1;
    const std::size_t n = names.size() - (tick == 3 || last ? 1 : 0);
    tarq::ValueVector x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<double>((i + static_cast<std::size_t>(tick)) % 5);
      x[i] = tick == 1 ? tarq::kNaN : k - 1.5;
      y[i] = k * 0.75 + 0.25;
    }
    if (tick == 2) {
      x[0] = std::numeric_limits<double>::infinity();
      y[n - 1] = -std::numeric_limits<double>::infinity();
    }
    tarq::InstrumentList listed(names.begin(), names.end() - (last ? 1 : 0));
    const tarq::SharedInstruments list = last ? tarq::share_instruments(listed) : one;
    const Outcome a = compute(ops, list, x, y);
    const Outcome b = compute(twin, tarq::share_instruments(listed), x, y);
    if (a.failure != b.failure || !same_bits(a.out, b.out)) std::abort();
  }
  // The encoder reads the states, so they leave the column form the ticks may have left
  // them in and are fed what they owe.
  for (OperatorStates* o : {&ops, &twin}) {
    if (o->state) o->state->settle();
    if (o->state2) o->state2->settle();
  }
  if (encode(kind, ops) != encode(kind, twin)) std::abort();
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
          advance(*kind, prepared.operators, record.instruments);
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
