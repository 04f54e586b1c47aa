// Writes the fuzzer's seed corpus: one valid cache file per streaming node type (its
// operator advanced over a short stream with instruments coming and going), one file
// holding all of them, and one with a node that holds no operator.
//
//   cache_file_seeds <directory>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/streaming_types.hpp"
#include "tarq/cache_file.hpp"
#include "tarq/kernels.hpp"
#include "tarq/node.hpp"
#include "tarq/node_snapshot.hpp"
#include "tarq/operator_table.hpp"

namespace {

using namespace tarq;
using testing::StreamingType;
using testing::streaming_types;


// A small deterministic stream: lists that change, NaN and infinities among the values.
// Each list is the same object for a few ticks, so the saved states have also been
// through the column forms and back.
void advance(OperatorStates& ops) {
  const std::vector<std::string> names = {"a", "b", "\xC3\xA9t\xC3\xA9", "ccc", "d"};
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  SharedInstruments shared;
  for (int tick = 0; tick < 30; ++tick) {
    if (tick % 4 == 0) {
      InstrumentList list;
      for (const std::string& n : names) {
        if (next() % 4 != 0) list.push_back(n);
      }
      shared = share_instruments(std::move(list));
    }
    ValueVector x, y;
    for (std::size_t i = 0; i < shared->size(); ++i) {
      const std::uint64_t r = next() % 20;
      x.push_back(r == 0 ? kNaN : r == 1 ? 1.0 / 0.0 : static_cast<double>(next() % 1000) / 7.0 - 50.0);
      y.push_back(static_cast<double>(next() % 1000) / 3.0);
    }
    if (ops.state) {
      static_cast<void>(ops.state->compute(shared, x));
    } else {
      static_cast<void>(ops.state2->compute(shared, x, y));
    }
  }
}

std::string key_of(int i) {
  char text[41];
  std::snprintf(text, sizeof text, "%040x", 0x5eed0000 + i);
  return text;
}

void write_file(const std::string& path, const CacheMap& records) {
  const codec::Bytes bytes = compress_cache_payload(encode_cache_payload(records));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  CacheMap all;
  int i = 0;
  for (const StreamingType& t : streaming_types()) {
    const OperatorKind& kind = *operator_kind_for(t.type.tag());
    Node node = Node::new_(t.type, share_instruments({"a", "b"}), share_values({1.5, kNaN}));
    OperatorStates ops = kind.make(t.type);
    try {
      advance(ops);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: kept its state before the failure (%s)\n", t.name, e.what());
    }
    node.state = std::move(ops.state);
    node.state2 = std::move(ops.state2);
    try {
      CacheMap one;
      one[key_of(i)] = snapshot_node_state(node);
      all[key_of(i)] = one[key_of(i)];
      write_file(dir + "/" + t.name + ".cache", one);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: no seed (%s)\n", t.name, e.what());
    }
    ++i;
  }
  write_file(dir + "/all.cache", all);
  Node add = Node::new_(NodeType(NodeTag::add, BinaryKernel{&kernel_add}), share_instruments({"x"}),
                        share_values({-0.0}));
  write_file(dir + "/add.cache", CacheMap{{key_of(99), snapshot_node_state(add)}});
  write_file(dir + "/empty.cache", {});
  return 0;
}
