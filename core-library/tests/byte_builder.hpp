/*
 * Builds expected byte strings by appending fields in the order a test names them. Integers and
 * doubles go in little-endian, texts and byte strings go in as a u64 length followed by their
 * bytes, and raw bytes go in as they are. Every appender returns the builder, so calls chain, and
 * bytes() returns a copy of everything written so far.
 */
#pragma once
// Expected encodings written out field by field, for golden-byte tests:
//   Bytes expected = ByteBuilder().u64(1).text("A").f64(1.5).bytes();

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/binary_codec.hpp"

namespace tarq::testing {

class ByteBuilder {
 public:
  ByteBuilder& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteBuilder& i8(std::int8_t v) { return u8(static_cast<std::uint8_t>(v)); }
  ByteBuilder& u32(std::uint32_t v) { return little(v, 4); }
  ByteBuilder& u64(std::uint64_t v) { return little(v, 8); }
  // The double's bit pattern is written, so NaN payloads and -0.0 come out exactly.
  ByteBuilder& f64(double v) { return little(std::bit_cast<std::uint64_t>(v), 8); }
  ByteBuilder& text(std::string_view s) {
    u64(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  ByteBuilder& raw(const codec::Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // A u64 length, then the bytes.
  ByteBuilder& byte_string(const codec::Bytes& b) {
    u64(b.size());
    return raw(b);
  }
  codec::Bytes bytes() const { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  // Writes the low n bytes of v, least significant first; for u32 the upper four bytes are
  // dropped.
  ByteBuilder& little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  codec::Bytes out_;
};

}  // namespace tarq::testing
