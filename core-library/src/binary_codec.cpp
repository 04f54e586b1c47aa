/*
 * Implements the out-of-line parts of the binary codec: the DecodeError that carries its byte
 * offset, a UTF-8 validator, and the Reader's checked reads of bools, optional tags, variant
 * indices, texts and byte strings. Each checked read notes its position before reading, so a
 * failure points at the offending byte rather than past it. Short input is reported by the
 * Reader's end-of-input raisers, and a writer that outgrows its size pass by Writer::overrun.
 */
#include "tarq/binary_codec.hpp"

#include <stdexcept>

namespace tarq::codec {

// The offset is both appended to the message and kept, so a caller can read it without parsing the
// text.
DecodeError::DecodeError(const std::string& description, std::size_t offset)
    : OperationFailure(description + " at offset " + std::to_string(offset)), offset_(offset) {}

// Returns the position of the lead byte of the first invalid or truncated sequence, or npos when
// the whole text is valid; an empty text is valid.
std::size_t find_invalid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A byte with its top bit set ends the fast path, and the byte-by-byte code below then
      // handles it.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte (which rules out
    // overlong forms, surrogates and code points above U+10FFFF); later bytes are
    // plain continuation bytes.
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // Any other lead byte fails at its own position, including a stray continuation byte.
      return i;
    }
    // A truncated sequence fails at its lead byte: for the two bytes E2 82, length is 3, so k = 2
    // reaches n and 0 is returned.
    if (i + 1 >= n || s[i + 1] < low || s[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

void Reader::end_of_input(std::size_t wanted) const {
  throw DecodeError("unexpected end of input: " + std::to_string(wanted) + " bytes needed, " +
                        std::to_string(remaining()) + " left",
                    pos_);
}

void Reader::end_of_input_for(std::uint64_t count, std::size_t min_size) const {
  throw DecodeError("unexpected end of input: " + std::to_string(count) + " elements of at least " +
                        std::to_string(min_size) + " bytes each cannot fit in the " + std::to_string(remaining()) +
                        " bytes left",
                    pos_);
}

bool Reader::boolean() {
  // Taken before the read, so the error names the byte that was read, not the one after it.
  const std::size_t at = pos_;
  const std::uint8_t b = fixed<std::uint8_t>();
  if (b > 1) throw DecodeError("invalid bool: " + std::to_string(b), at);
  return b == 1;
}

bool Reader::optional_tag() {
  const std::size_t at = pos_;
  const std::uint8_t b = fixed<std::uint8_t>();
  if (b > 1) throw DecodeError("invalid optional tag: " + std::to_string(b), at);
  return b == 1;
}

std::uint32_t Reader::variant_index(std::uint32_t count) {
  const std::size_t at = pos_;
  const std::uint32_t index = fixed<std::uint32_t>();
  if (index >= count) {
    throw DecodeError("invalid value: variant index " + std::to_string(index) + ", expected 0 to " +
                          std::to_string(count - 1),
                      at);
  }
  return index;
}

std::string Reader::text() {
  const std::uint64_t length = u64();
  // Checked before take() so that the error reports the length the text asked for.
  if (length > remaining()) end_of_input(static_cast<std::size_t>(length));
  const std::size_t start = pos_;
  const std::span<const std::uint8_t> bytes = take(static_cast<std::size_t>(length));
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t bad = find_invalid_utf8(view);
  // The reported offset is absolute: the text's start in the input plus the bad byte's position
  // within the text.
  if (bad != std::string_view::npos) {
    throw DecodeError("invalid UTF-8: byte " + std::to_string(bad) + " of a text of " + std::to_string(length) +
                          " bytes",
                      start + bad);
  }
  return std::string(view);
}

Bytes Reader::byte_string() {
  const std::uint64_t length = u64();
  if (length > remaining()) end_of_input(static_cast<std::size_t>(length));
  const std::span<const std::uint8_t> bytes = take(static_cast<std::size_t>(length));
  return Bytes(bytes.begin(), bytes.end());
}

// Raised as std::logic_error rather than DecodeError, since it means the size and write passes
// disagree, not that the input is bad.
void Writer::overrun() { throw std::logic_error("encoder wrote past the size its size pass computed"); }

}  // namespace tarq::codec
