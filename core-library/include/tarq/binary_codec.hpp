#pragma once
// The compact binary encoding of every stored structure: operator states, cache records
// and the cache-file payload.
//
//   integers      fixed width, little-endian        bool      one byte, 0 or 1
//   double        IEEE-754 binary64, little-endian  optional  one byte 0 / 1, then the value
//   text          u64 byte length, then UTF-8       enum      u32 variant index
//   sequence      u64 count, then the elements      map       u64 count, then key, value, ...
//   structure     its fields in declaration order (a field_list), no names, no padding
//
// Writing is two passes over the value: encoded_size() computes the exact length, the
// output is allocated once at that size, and write() fills it. Reading goes through a
// bounds-checked Reader that checks every read before it takes it and reports the fault
// with its offset (DecodeError). Counts read from the input never size an allocation
// unchecked: a container reserves room for at most about 1 MiB of elements before they
// arrive, and grows as they do. Bytes after the decoded value are left unread.
//
// Codec<T> gives size / write / read for one type; read decodes into an existing object,
// so a container keeps what its owner set up (a ring keeps its growth bound).

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarq/failure.hpp"
#include "tarq/field_list.hpp"
#include "tarq/ring.hpp"
#include "tarq/vectors.hpp"

namespace tarq::codec {

using ::tarq::UninitialisedAllocator;

// A byte string: encoded data, its length known.
using Bytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// A container reserves room for at most this many bytes of elements before they arrive.
inline constexpr std::size_t kReserveLimitBytes = std::size_t{1} << 20;

template <class T>
constexpr std::size_t reserve_count(std::uint64_t count) noexcept {
  constexpr std::size_t limit = kReserveLimitBytes / sizeof(T) > 0 ? kReserveLimitBytes / sizeof(T) : 1;
  return count < limit ? static_cast<std::size_t>(count) : limit;
}

namespace detail {

// The unsigned integer as wide as T.
template <class T>
using SameWidthUnsigned =
    std::conditional_t<sizeof(T) == 8, std::uint64_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                          std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;

template <class T>
concept FixedWidth = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T>;

// The value of T stored little-endian at p, and its store: the one pair of byte-order
// conversions that every fixed-width read and write goes through.
template <FixedWidth T>
T load_little_endian(const std::uint8_t* p) noexcept {
  using U = SameWidthUnsigned<T>;
  U bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, p, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  }
  return std::bit_cast<T>(bits);
}

template <FixedWidth T>
void store_little_endian(std::uint8_t* p, T value) noexcept {
  using U = SameWidthUnsigned<T>;
  const U bits = std::bit_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &bits, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

}  // namespace detail

// A fault in the input: its description names the fault and ends with its offset.
class DecodeError : public OperationFailure {
 public:
  DecodeError(const std::string& description, std::size_t offset);
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// The offset of the first byte of `text` that is not part of a well-formed UTF-8
// sequence (overlong forms, surrogates and code points above U+10FFFF are refused), or
// npos when it is all well-formed.
std::size_t find_invalid_utf8(std::string_view text) noexcept;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) noexcept : data_(input.data()), size_(input.size()) {}

  std::size_t offset() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return size_ - pos_; }

  // The next n bytes, taken; fails when fewer remain.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > remaining()) end_of_input(n);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return {p, n};
  }

  template <detail::FixedWidth T>
  T fixed() {
    return detail::load_little_endian<T>(take(sizeof(T)).data());
  }

  std::uint64_t u64() { return fixed<std::uint64_t>(); }

  // One byte that must be 0 (false) or 1 (true).
  bool boolean();
  // The presence byte of an optional value: 0 absent, 1 present.
  bool optional_tag();
  // A u32 variant index below `count`.
  std::uint32_t variant_index(std::uint32_t count);
  // A u64 length, then that many bytes of well-formed UTF-8.
  std::string text();
  // A u64 length, then that many bytes, as they are.
  Bytes byte_string();

  // Fails with the end-of-input fault, before anything is built, when `count` elements of
  // at least `min_size` encoded bytes each cannot fit in what remains.
  void expect_elements(std::uint64_t count, std::size_t min_size) {
    if (min_size != 0 && count > remaining() / min_size) end_of_input_for(count, min_size);
  }

 private:
  [[noreturn]] void end_of_input(std::size_t wanted) const;
  [[noreturn]] void end_of_input_for(std::uint64_t count, std::size_t min_size) const;

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Writes into a buffer sized by the size pass. A write beyond it means the two passes
// disagree, a fault of this program: it throws std::logic_error rather than overrun.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) noexcept : data_(out.data()), size_(out.size()) {}

  std::size_t offset() const noexcept { return pos_; }
  bool full() const noexcept { return pos_ == size_; }

  void raw(const void* bytes, std::size_t n) {
    if (n > size_ - pos_) overrun();
    if (n != 0) std::memcpy(data_ + pos_, bytes, n);
    pos_ += n;
  }

  template <detail::FixedWidth T>
  void fixed(T value) {
    detail::store_little_endian(claim(sizeof(T)), value);
  }

  // The next n bytes of the output, to be filled by the caller (one bounds check for a
  // run of fixed-size values).
  std::uint8_t* claim(std::size_t n) {
    if (n > size_ - pos_) overrun();
    std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  void u64(std::uint64_t value) { fixed(value); }
  void text(std::string_view s) {
    u64(s.size());
    raw(s.data(), s.size());
  }

 private:
  [[noreturn]] static void overrun();

  std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The number of variants of an enumeration stored by its index; specialised next to
// each enumeration that is stored.
template <class E>
struct EnumVariants;

template <class T, class = void>
struct Codec;

template <class T>
concept Encodable = requires(const T& v, T& m, Writer& w, Reader& r) {
  { Codec<T>::size(v) } -> std::same_as<std::size_t>;
  Codec<T>::write(w, v);
  Codec<T>::read(r, m);
};

// The encoded size of every value of T when it is the same for all (0: it varies).
template <class T>
constexpr std::size_t fixed_size_v = Codec<T>::fixed_size;

// The least number of bytes that one value of T takes.
template <class T>
constexpr std::size_t min_size_v = Codec<T>::min_size;

// Fixed-size values whose every bit pattern reads back (integers, doubles and structures
// of them): runs of them are read without a check per element.
template <class T>
constexpr bool plain_v = Codec<T>::plain;

// Writes a fixed-size value at p and advances p; the caller has claimed the room.
template <class T>
void store(std::uint8_t*& p, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    *p++ = value ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    store(p, static_cast<std::uint32_t>(value));
  } else if constexpr (detail::FixedWidth<T>) {
    detail::store_little_endian(p, value);
    p += sizeof(T);
  } else {
    for_each_field(value, [&](const auto& field) { store(p, field); });
  }
}

// Reads a plain value at p and advances p; the caller has taken the bytes.
template <class T>
void load(const std::uint8_t*& p, T& value) {
  static_assert(plain_v<T>);
  if constexpr (detail::FixedWidth<T>) {
    value = detail::load_little_endian<T>(p);
    p += sizeof(T);
  } else {
    for_each_field(value, [&](auto& field) { load(p, field); });
  }
}

template <class T>
std::size_t encoded_size(const T& value) {
  return Codec<T>::size(value);
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
void read(Reader& r, T& value) {
  Codec<T>::read(r, value);
}

// The encoding of `value`, in a buffer allocated once at its exact size.
template <class T>
Bytes encode(const T& value) {
  Bytes out(encoded_size(value));
  Writer w(out);
  write(w, value);
  if (!w.full()) throw std::logic_error("encoder wrote less than its size pass computed");
  return out;
}

// ---- Scalars -------------------------------------------------------------------------------

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr std::size_t fixed_size = sizeof(T);
  static constexpr std::size_t min_size = sizeof(T);
  static constexpr bool plain = true;
  static std::size_t size(const T&) noexcept { return sizeof(T); }
  static void write(Writer& w, T v) { w.fixed(v); }
  static void read(Reader& r, T& v) { v = r.fixed<T>(); }
};

template <>
struct Codec<bool> {
  static constexpr std::size_t fixed_size = 1;
  static constexpr std::size_t min_size = 1;
  static constexpr bool plain = false;
  static std::size_t size(bool) noexcept { return 1; }
  static void write(Writer& w, bool v) { w.fixed<std::uint8_t>(v ? 1 : 0); }
  static void read(Reader& r, bool& v) { v = r.boolean(); }
};

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static constexpr std::size_t fixed_size = 4;
  static constexpr std::size_t min_size = 4;
  static constexpr bool plain = false;
  static std::size_t size(E) noexcept { return 4; }
  static void write(Writer& w, E v) { w.fixed(static_cast<std::uint32_t>(v)); }
  static void read(Reader& r, E& v) { v = static_cast<E>(r.variant_index(EnumVariants<E>::count)); }
};

// ---- Text and byte strings -----------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 8;
  static constexpr bool plain = false;
  static std::size_t size(const std::string& s) noexcept { return 8 + s.size(); }
  static void write(Writer& w, const std::string& s) { w.text(s); }
  static void read(Reader& r, std::string& s) { s = r.text(); }
};

template <>
struct Codec<Bytes> {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 8;
  static constexpr bool plain = false;
  static std::size_t size(const Bytes& b) noexcept { return 8 + b.size(); }
  static void write(Writer& w, const Bytes& b) {
    w.u64(b.size());
    w.raw(b.data(), b.size());
  }
  static void read(Reader& r, Bytes& b) { b = r.byte_string(); }
};

// ---- Structures ----------------------------------------------------------------------------

namespace detail {
template <class M>
struct member_of;
template <class C, class F>
struct member_of<F C::*> {
  using type = F;
};
template <class T, class... M>
constexpr std::size_t fields_fixed_size(std::tuple<M...>) {
  const std::size_t sizes[] = {fixed_size_v<std::remove_cv_t<typename member_of<M>::type>>...};
  std::size_t total = 0;
  for (std::size_t s : sizes) {
    if (s == 0) return 0;
    total += s;
  }
  return total;
}
template <class T, class... M>
constexpr std::size_t fields_min_size(std::tuple<M...>) {
  return (std::size_t{0} + ... + min_size_v<std::remove_cv_t<typename member_of<M>::type>>);
}
template <class T, class... M>
constexpr bool fields_plain(std::tuple<M...>) {
  return (true && ... && plain_v<std::remove_cv_t<typename member_of<M>::type>>);
}
}  // namespace detail

template <HasFieldList T>
struct Codec<T> {
  static constexpr std::size_t fixed_size = detail::fields_fixed_size<T>(T::field_list());
  static constexpr std::size_t min_size = detail::fields_min_size<T>(T::field_list());
  static constexpr bool plain = detail::fields_plain<T>(T::field_list());
  static std::size_t size(const T& v) {
    if constexpr (fixed_size != 0) {
      return fixed_size;
    } else {
      std::size_t n = 0;
      for_each_field(v, [&](const auto& field) { n += encoded_size(field); });
      return n;
    }
  }
  static void write(Writer& w, const T& v) {
    for_each_field(v, [&](const auto& field) { codec::write(w, field); });
  }
  static void read(Reader& r, T& v) {
    for_each_field(v, [&](auto& field) { codec::read(r, field); });
  }
};

// ---- Containers ----------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 1;
  static constexpr bool plain = false;
  static std::size_t size(const std::optional<T>& v) { return 1 + (v ? encoded_size(*v) : 0); }
  static void write(Writer& w, const std::optional<T>& v) {
    w.fixed<std::uint8_t>(v ? 1 : 0);
    if (v) codec::write(w, *v);
  }
  static void read(Reader& r, std::optional<T>& v) {
    if (r.optional_tag()) {
      v.emplace();
      codec::read(r, *v);
    } else {
      v.reset();
    }
  }
};

// The elements of a sequence, oldest first.
template <class T, class Allocator, class F>
void for_each_element(const std::vector<T, Allocator>& v, F&& f) {
  for (const T& e : v) f(e);
}
template <class T, class F>
void for_each_element(const Ring<T>& ring, F&& f) {
  ring.for_each(f);
}

// A sequence (a vector, or a ring as a queue): u64 count, then the elements in order,
// oldest first wherever a ring's front stands. Reading appends at the back; a ring
// keeps the growth bound its owner gave it.
template <class Seq, class T>
struct SequenceCodec {
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 8;
  static constexpr bool plain = false;
  static std::size_t size(const Seq& seq) {
    if constexpr (fixed_size_v<T> != 0) {
      return 8 + seq.size() * fixed_size_v<T>;
    } else {
      std::size_t n = 8;
      for_each_element(seq, [&](const T& e) { n += encoded_size(e); });
      return n;
    }
  }
  static void write(Writer& w, const Seq& seq) {
    w.u64(seq.size());
    if constexpr (fixed_size_v<T> != 0) {
      std::uint8_t* p = w.claim(seq.size() * fixed_size_v<T>);
      for_each_element(seq, [&](const T& e) { store(p, e); });
    } else {
      for_each_element(seq, [&](const T& e) { codec::write(w, e); });
    }
  }
  static void read(Reader& r, Seq& seq) {
    const std::uint64_t count = r.u64();
    r.expect_elements(count, min_size_v<T>);
    seq.clear();
    seq.reserve(reserve_count<T>(count));
    if constexpr (plain_v<T>) {
      const std::uint8_t* p = r.take(static_cast<std::size_t>(count) * fixed_size_v<T>).data();
      for (std::uint64_t i = 0; i < count; ++i) {
        T e{};
        load(p, e);
        seq.push_back(e);
      }
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        T e{};
        codec::read(r, e);
        seq.push_back(std::move(e));
      }
    }
  }
};

template <class T, class Allocator>
struct Codec<std::vector<T, Allocator>> : SequenceCodec<std::vector<T, Allocator>, T> {};

template <class T>
struct Codec<Ring<T>> : SequenceCodec<Ring<T>, T> {};

// A map from text: u64 count, then key and value per entry in the map's iteration order.
// Reading inserts in the order read; a key read before is replaced.
template <class V>
struct Codec<std::unordered_map<std::string, V>> {
  using Map = std::unordered_map<std::string, V>;
  static constexpr std::size_t fixed_size = 0;
  static constexpr std::size_t min_size = 8;
  static constexpr bool plain = false;
  static std::size_t size(const Map& map) {
    std::size_t n = 8;
    for (const auto& [key, value] : map) n += 8 + key.size() + encoded_size(value);
    return n;
  }
  static void write(Writer& w, const Map& map) {
    w.u64(map.size());
    for (const auto& [key, value] : map) {
      w.text(key);
      codec::write(w, value);
    }
  }
  static void read(Reader& r, Map& map) {
    const std::uint64_t count = r.u64();
    r.expect_elements(count, 8 + min_size_v<V>);
    map.clear();
    // A node of the map holds the pair and about two pointers of bookkeeping.
    struct MapNode {
      std::pair<const std::string, V> entry;
      void* links[2];
    };
    map.reserve(reserve_count<MapNode>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string key = r.text();
      V value{};
      codec::read(r, value);
      map.insert_or_assign(std::move(key), std::move(value));
    }
  }
};

}  // namespace tarq::codec
