#pragma once

// Request values into device record fields: whole, or not at all.
//
// A value that a device field cannot hold would reach the device as its low
// bits or its first bytes: another port, user, group or password than the
// client named, answered with OK. Every narrowing from a request into a record
// goes through this file; the request is then refused with InvalidArgument
// before any device is contacted.
//
//   Checked in;
//   in.Set(rec.Port, "serverPort", config.serverport());        // "Too large serverPort: 70000 > 65535"
//   in.SetID(rec.UserID, "User ID", user.userid());             // exact: "User ID is too long <id>: 40 > 32",
//                                                               // "User ID holds a zero byte: u1\0x",
//                                                               // "User ID is empty", "... only white space"
//   in.SetText(rec.ServerAddr, "Server address", c.serveraddr()); // trimmed, then whole or refused
//   in.SetSecret(rec.Password, "userPW", config.userpw());      // "userPW is too long: 40 > 32"
//   in.SetLabel(rec.Name, user.name());                         // cut at a character boundary
//   const auto n = in.Count("access levels", g.levelids(), data::kMaxEntries);
//   return std::move(in).Finish(std::move(rec));                // the record, or the first failure
//
// The first failure is the one reported; later calls still run but change
// nothing that is reported, so a conversion reads straight through.
//
// The build compiles the service layer with -Wconversion as an error and
// refuses explicit casts to narrow integer types in it (cmake/check_narrowing),
// so a narrowing that does not pass through here does not build.

#include <algorithm>
#include <array>
#include <compare>
#include <concepts>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "gateway/service/range.h"
#include "util/conv/quote.h"
#include "util/conv/text.h"
#include "util/err/error.h"
#include "util/record/record.h"

namespace relvane::gateway::service {

// Integers and enumerations: what a device field or a request number can be.
template <typename T>
concept Number = std::integral<T> || std::is_enum_v<T>;

// The integer a number stands for (an enumeration's underlying value).
template <Number T>
constexpr auto AsInteger(T value) {
  if constexpr (std::is_enum_v<T>)
    return std::to_underlying(value);
  else
    return value;
}

template <Number T>
using IntegerOf = decltype(AsInteger(std::declval<T>()));

// The one narrowing of a request number into a device field type: the value
// itself when the field holds it, else "Too large <what>: <value> > <max>"
// ("Too small ... < <min>" below the field's range).
template <Number Field, Number V>
util::err::Result<Field> Narrow(std::string_view what, V value) {
  const auto v = AsInteger(value);
  if (auto st = Fits<IntegerOf<Field>>(what, v); !st) return util::err::Fail(st.error());
  return static_cast<Field>(static_cast<IntegerOf<Field>>(v));
}

// A number checked against an explicit upper bound below its field's range
// (a count the device takes up to a capacity, a port of a protocol): the text
// is the one of a field that is too narrow, "Too large <what>: <value> > <max>".
template <Number V>
util::err::Status AtMost(std::string_view what, V value, std::uint64_t max) {
  const auto v = AsInteger(value);
  if (std::cmp_greater(v, max)) return util::err::Fail(util::err::Errorf("Too large {}: {} > {}", what, v, max));
  return {};
}

// A list of `n` entries into an array of `capacity`: "Too many <what>: <n> > <capacity>".
inline util::err::Status CountFits(std::string_view what, std::size_t n, std::size_t capacity) {
  if (n > capacity) return util::err::Fail(util::err::Errorf("Too many {}: {} > {}", what, n, capacity));
  return {};
}

// Texts go into device fields through util::conv::FieldText, which gives
// the exact bytes a field will hold (Checked::SetText, SetSecret, SetLabel
// below copy them): the width check, the copy and every comparison use that
// one result.

// A list whose entries name device records by a key (a user id, a mode, a
// state): the device keeps one record per key, so of two different entries
// naming one record only one would be written. Such a list is refused,
// "<what> <key> is given twice"; two equal entries are one entry, written
// the same way twice. `same(a, b)` compares two entries of one key. A key
// of text is quoted (util::conv::Quote), one of bytes (BytesKey) shown as
// its decimal list (util::conv::QuoteBytes): a huge key never makes a huge
// message.
//
// NamedOnceAt is the same over entries 0..n-1 named by their index, for a
// list whose entries are compared in more than one form (a request entry
// and its conversions).

// A key of raw bytes (a card id): compared byte for byte, named by its bytes.
struct BytesKey {
  std::string bytes;
  auto operator<=>(const BytesKey&) const = default;
};

// A key as a message names it.
template <typename Key>
std::string KeyText(const Key& key) {
  if constexpr (std::is_same_v<Key, BytesKey>)
    return util::conv::QuoteBytes(key.bytes);
  else if constexpr (std::is_convertible_v<const Key&, std::string_view>)
    return util::conv::Quote(key);
  else
    return fmt::format("{}", key);
}

template <typename KeyOf, typename Same>
util::err::Status NamedOnceAt(std::string_view what, std::size_t n, KeyOf keyOf, Same same) {
  using Key = std::decay_t<decltype(keyOf(std::size_t{0}))>;
  std::map<Key, std::size_t> seen;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, added] = seen.emplace(keyOf(i), i);
    if (!added && !same(it->second, i))
      return util::err::Fail(util::err::Errorf("{} {} is given twice", what, KeyText(it->first)));
  }
  return {};
}
template <typename Items, typename KeyOf, typename Same>
util::err::Status NamedOnce(std::string_view what, const Items& items, KeyOf keyOf, Same same) {
  const auto at = [&](std::size_t i) -> decltype(auto) { return std::begin(items)[static_cast<std::ptrdiff_t>(i)]; };
  return NamedOnceAt(
      what, static_cast<std::size_t>(std::size(items)), [&](std::size_t i) { return keyOf(at(i)); },
      [&](std::size_t i, std::size_t j) { return same(at(i), at(j)); });
}

namespace detail {
template <typename T>
struct Unwrapped {
  using type = T;
};
template <typename T, typename E>
struct Unwrapped<std::expected<T, E>> {
  using type = T;
};
}  // namespace detail

// The record a conversion gives: its value, when it may fail.
template <typename Convert, typename Entry>
using RecordOf =
    typename detail::Unwrapped<std::remove_cvref_t<std::invoke_result_t<Convert&, const Entry&>>>::type;

// The one way a request list of records becomes device records: each entry
// converted in order (the first refusal is the answer), then the list named
// once by the records' key (NamedOnce), two entries of one key compared as
// the records the device would get, so that entries the device would take
// for one record are one entry or a refusal.
//
//   auto doors = RecordsOnce("Door", req.doors(), convertToVL2Door,
//                            [](const data::VL2Door& d) { return d.DoorID; });   // "Door 7 is given twice"
template <typename List, typename Convert, typename KeyOf>
auto RecordsOnce(std::string_view what, const List& list, Convert convert, KeyOf keyOf)
    -> util::err::Result<std::vector<RecordOf<Convert, decltype(*std::begin(list))>>> {
  using R = RecordOf<Convert, decltype(*std::begin(list))>;
  std::vector<R> out;
  out.reserve(static_cast<std::size_t>(std::size(list)));
  for (const auto& entry : list) {
    auto r = convert(entry);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, R>) {
      out.push_back(std::move(r));
    } else {
      if (!r) return util::err::Fail(r.error());
      out.push_back(std::move(*r));
    }
  }
  if (auto st = NamedOnce(what, out, keyOf, [](const R& a, const R& b) { return a == b; }); !st)
    return util::err::Fail(st.error());
  return out;
}

// Raw bytes (a key, a template, a card number) into a field of `width`
// bytes: whole or refused. The bytes are no text and may be a secret, so
// they never appear in the error. "<what> is too long: <bytes> > <width>".
inline util::err::Status BytesFit(std::string_view what, std::size_t n, std::size_t width) {
  if (n <= width) return {};
  return util::err::Fail(util::err::Errorf("{} is too long: {} > {}", what, n, width));
}

// Entry `i` of a protobuf list, which takes an int index: `i` is below the
// list's size, which is an int, so the index is whole.
template <typename List>
decltype(auto) At(const List& list, std::size_t i) {
  return list[static_cast<int>(i)];
}

// Writes request values into a record, keeping the first failure.
class Checked {
 public:
  // field = value, when the field's type holds the value whole.
  template <Number Field, Number V>
  void Set(Field& field, std::string_view what, V value) {
    auto narrowed = Narrow<Field>(what, value);
    if (!narrowed) {
      Keep(narrowed.error());
      return;
    }
    field = *narrowed;
  }

  // field = value, when the value is at most `max` (and fits the field).
  template <Number Field, Number V>
  void SetAtMost(Field& field, std::string_view what, V value, std::uint64_t max) {
    if (auto st = AtMost(what, value, max); !st) {
      Keep(st.error());
      return;
    }
    Set(field, what, value);
  }

  // A key naming a record (a user id): stored exactly as given, or refused
  // (empty, only white space, a zero byte inside, longer than the field).
  template <std::size_t N>
  void SetID(util::record::FixedText<N>& field, std::string_view what, std::string_view id) {
    Put(field, util::conv::FieldText(what, id, N, util::conv::FieldKind::kID));
  }

  // An address or login: stored whole (trimmed) or refused.
  template <std::size_t N>
  void SetText(util::record::FixedText<N>& field, std::string_view what, std::string_view text) {
    Put(field, util::conv::FieldText(what, text, N, util::conv::FieldKind::kName));
  }

  // A password or key: as SetText, without the text in the error.
  template <std::size_t N>
  void SetSecret(util::record::FixedText<N>& field, std::string_view what, std::string_view text) {
    Put(field, util::conv::FieldText(what, text, N, util::conv::FieldKind::kSecret));
  }

  // Raw bytes from the start of the field, the rest zero: whole or refused.
  template <std::size_t N>
  void SetBytes(std::array<std::uint8_t, N>& field, std::string_view what, std::string_view bytes) {
    if (auto st = BytesFit(what, bytes.size(), N); !st) {
      Keep(st.error());
      return;
    }
    field = {};
    // The bound is repeated where the copy can see it: g++ 12 does not carry
    // BytesFit's check into the inlined copy and warns of an overflow
    // (-Wstringop-overflow) in release builds.
    std::copy_n(bytes.begin(), std::min(bytes.size(), N), field.begin());
  }

  // A display name or another label: up to a zero byte, cut at a character
  // boundary, never refused.
  template <std::size_t N>
  void SetLabel(util::record::FixedText<N>& field, std::string_view text) {
    Put(field, util::conv::FieldText("label", text, N, util::conv::FieldKind::kLabel));
  }

  // How many entries of `list` go into an array of `capacity`: all of them,
  // or none and the failure "Too many <what>: <n> > <capacity>".
  template <typename List>
  std::size_t Count(std::string_view what, const List& list, std::size_t capacity) {
    const auto n = static_cast<std::size_t>(list.size());
    if (auto st = CountFits(what, n, capacity); !st) {
      Keep(st.error());
      return 0;
    }
    return n;
  }

  // Any other check of the request, in its place in the order.
  void Check(const util::err::Status& st) {
    if (!st) Keep(st.error());
  }

  bool ok() const { return !failure_; }

  // OK, or the first failure.
  util::err::Status Status() const {
    if (failure_) return util::err::Fail(*failure_);
    return {};
  }

  // The record, or the first failure.
  template <typename R>
  util::err::Result<R> Finish(R record) && {
    if (failure_) return util::err::Fail(std::move(*failure_));
    return record;
  }

 private:
  template <std::size_t N>
  void Put(util::record::FixedText<N>& field, const util::err::Result<std::string_view>& held) {
    if (!held) {
      Keep(held.error());
      return;
    }
    field.Assign(*held);
  }

  void Keep(const util::err::Error& e) {
    if (!failure_) failure_ = e;
  }

  std::optional<util::err::Error> failure_;
};

}  // namespace relvane::gateway::service
