#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "util/conv/bytes.h"
#include "util/err/error.h"

// Small helpers for field-by-field record codecs.
namespace relvane::proto::command::config::data::codec {

using util::conv::ByteReader;
using util::conv::ByteWriter;
using util::err::Status;

template <typename T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
Status Read(ByteReader& r, T& out) {
  auto v = r.Get<T>();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

template <std::size_t N>
Status Read(ByteReader& r, std::array<std::uint8_t, N>& out) {
  return r.Array(out);
}

// Records and arrays of records.
template <typename T>
  requires requires(T t, ByteReader& r) { t.Decode(r); }
Status Read(ByteReader& r, T& out) {
  return out.Decode(r);
}

template <typename T, std::size_t N>
  requires(!std::is_same_v<T, std::uint8_t>)
Status Read(ByteReader& r, std::array<T, N>& out) {
  for (auto& e : out)
    if (auto st = Read(r, e); !st) return st;
  return {};
}

template <typename... T>
Status ReadAll(ByteReader& r, T&... fields) {
  Status st;
  ((st ? (st = Read(r, fields), 0) : 0), ...);
  return st;
}

template <typename T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
void Write(ByteWriter& w, const T& v) {
  w.Put(v);
}

template <std::size_t N>
void Write(ByteWriter& w, const std::array<std::uint8_t, N>& v) {
  w.Array(v);
}

template <typename T>
  requires requires(const T t, ByteWriter& w) { t.Encode(w); }
void Write(ByteWriter& w, const T& v) {
  v.Encode(w);
}

template <typename T, std::size_t N>
  requires(!std::is_same_v<T, std::uint8_t>)
void Write(ByteWriter& w, const std::array<T, N>& v) {
  for (const auto& e : v) Write(w, e);
}

template <typename... T>
void WriteAll(ByteWriter& w, const T&... fields) {
  (Write(w, fields), ...);
}

// A whole record is read only when all of its bytes are there: "EOF" for an
// empty input, "unexpected EOF" for a partial one, like a single read of the
// record's full size.
template <typename... T>
Status ReadRecord(ByteReader& r, std::size_t size, T&... fields) {
  if (auto st = r.Need(size); !st) return st;
  return ReadAll(r, fields...);
}

}  // namespace relvane::proto::command::config::data::codec
