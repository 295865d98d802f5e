#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/err/error.h"

namespace relvane::util::conv {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The bytes of a string (a protobuf bytes field), viewed without a copy.
inline ByteSpan AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

namespace detail {
template <typename T, bool = std::is_enum_v<T>>
struct WireInt { using type = std::make_unsigned_t<T>; };
template <typename T>
struct WireInt<T, true> { using type = std::make_unsigned_t<std::underlying_type_t<T>>; };
}  // namespace detail

inline const char* kEOF = "EOF";
inline const char* kUnexpectedEOF = "unexpected EOF";

// Appends packed little-endian values to a byte buffer. Device records are
// written field by field with it, never by casting structs.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  ByteWriter& Put(T value) {
    using U = typename detail::WireInt<T>::type;
    auto v = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& U8(std::uint8_t v) { return Put(v); }
  ByteWriter& U16(std::uint16_t v) { return Put(v); }
  ByteWriter& U32(std::uint32_t v) { return Put(v); }
  ByteWriter& U64(std::uint64_t v) { return Put(v); }
  ByteWriter& I8(std::int8_t v) { return Put(v); }
  ByteWriter& I16(std::int16_t v) { return Put(v); }
  ByteWriter& I32(std::int32_t v) { return Put(v); }
  ByteWriter& I64(std::int64_t v) { return Put(v); }
  ByteWriter& Bool(bool v) { return Put<std::uint8_t>(v ? 1 : 0); }
  ByteWriter& Raw(ByteSpan bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteWriter& Raw(const void* data, std::size_t n) {
    auto p = static_cast<const std::uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return *this;
  }
  // Exactly n bytes: the source cut or zero-padded.
  ByteWriter& Fixed(ByteSpan bytes, std::size_t n) {
    std::size_t k = bytes.size() < n ? bytes.size() : n;
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k));
    buf_.insert(buf_.end(), n - k, 0);
    return *this;
  }
  ByteWriter& Zeros(std::size_t n) {
    buf_.insert(buf_.end(), n, 0);
    return *this;
  }
  template <std::size_t N>
  ByteWriter& Array(const std::array<std::uint8_t, N>& a) {
    return Raw(a.data(), N);
  }

  // Room for n more bytes, zero-filled, for a writer that fills it in place.
  std::uint8_t* Extend(std::size_t n) {
    std::size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }

  std::size_t Size() const { return buf_.size(); }
  const Bytes& Data() const& { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads packed little-endian values. A read with nothing left fails with
// "EOF", a read that finds only part of its bytes with "unexpected EOF".
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }

  // Checks that n bytes are left, with the texts a whole-record read gives.
  err::Status Need(std::size_t n) const {
    if (n == 0 || Remaining() >= n) return {};
    if (Remaining() == 0) return err::Fail(kEOF);
    return err::Fail(kUnexpectedEOF);
  }

  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  err::Result<T> Get() {
    using U = typename detail::WireInt<T>::type;
    if (auto st = Need(sizeof(U)); !st) return std::unexpected(st.error());
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(data_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return static_cast<T>(v);
  }
  err::Result<std::uint8_t> U8() { return Get<std::uint8_t>(); }
  err::Result<std::uint16_t> U16() { return Get<std::uint16_t>(); }
  err::Result<std::uint32_t> U32() { return Get<std::uint32_t>(); }
  err::Result<std::uint64_t> U64() { return Get<std::uint64_t>(); }
  err::Result<std::int8_t> I8() { return Get<std::int8_t>(); }
  err::Result<std::int16_t> I16() { return Get<std::int16_t>(); }
  err::Result<std::int32_t> I32() { return Get<std::int32_t>(); }
  err::Result<std::int64_t> I64() { return Get<std::int64_t>(); }
  err::Result<bool> Bool() {
    auto v = U8();
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }
  // A view of the next n bytes.
  err::Result<ByteSpan> Raw(std::size_t n) {
    if (auto st = Need(n); !st) return std::unexpected(st.error());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <std::size_t N>
  err::Status Array(std::array<std::uint8_t, N>& out) {
    auto s = Raw(N);
    if (!s) return std::unexpected(s.error());
    std::memcpy(out.data(), s->data(), N);
    return {};
  }
  err::Status Skip(std::size_t n) {
    auto s = Raw(n);
    if (!s) return std::unexpected(s.error());
    return {};
  }
  // The unread bytes in place, and a step over bytes a caller has checked
  // with Need and read through Cursor.
  const std::uint8_t* Cursor() const { return data_.data() + pos_; }
  void Advance(std::size_t n) { pos_ += n < Remaining() ? n : Remaining(); }

  ByteSpan Rest() {
    auto s = data_.subspan(pos_);
    pos_ = data_.size();
    return s;
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace relvane::util::conv
