#pragma once

// Device records described once.
//
// A record is a plain struct with a size constant and one field list:
//
//   struct VL2Signal {
//     static constexpr std::size_t kSize = 12;
//     std::uint32_t SignalID = 0;
//     std::uint16_t Count = 0;
//     ...
//     static constexpr auto Fields() {
//       using namespace util::record;
//       return FieldList{Field("SignalID", &VL2Signal::SignalID), Field("Count", &VL2Signal::Count), ...};
//     }
//     bool operator==(const VL2Signal&) const = default;
//   };
//
// From the list alone come the packed little-endian wire form (Encode,
// Decode), the wire size (checked at compile time against kSize) and the two
// printed forms ("{}" values in braces, "{:+}" each value after its name).
// docs/records.md tells how to add one.
//
// The member's C++ type says how it travels:
//   integers, enums, bool     little-endian, sizeof bytes (bool: one byte)
//   std::array<uint8_t, N>    N bytes as they are
//   FixedText<N>              N bytes of text (see below)
//   a described struct        its own fields, nested
//   std::array<T, N>          N times T, T any of the above
//   std::vector<T>            as many T as its CountOf entry says (variable part)
// and the field list adds what the type cannot say:
//   Field(name, &R::m)          an ordinary field
//   SecretField(name, &R::m)    travels, never printed (keys)
//   ReservedField(name, &R::m)  kept and written back, not printed
//   Pad<N>{}                    N bytes with no member: zeros out, skipped in
//   CountOf<C, Cap>(name, &R::v)  the number of items of the vector v, as an
//                               integer of type C; a decoded count above Cap
//                               fails instead of reading on
// (The names differ from common field names on purpose: inside the struct a
// member called Reserved or Count would hide a function of that name.)

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/conv/bytes.h"
#include "util/conv/text.h"
#include "util/conv/value_format.h"
#include "util/err/error.h"

namespace relvane::util::record {

using conv::ByteReader;
using conv::Bytes;
using conv::ByteSpan;
using conv::ByteWriter;

// ---- member types with a meaning beyond their bytes ----

// A fixed-width text field. It keeps the bytes exactly as they travel, so a
// record read and written back is unchanged; Text() and SetText() apply the
// shared rules: in, up to the first zero byte as valid UTF-8; out, trimmed,
// cut at a character boundary and zero-filled.
//
// A request's text goes in through conv::FieldText, which gives the exact
// bytes the field is to hold, and Assign, which copies them; Held() gives
// them back unchanged, for comparing ids byte for byte as the device does.
template <std::size_t N>
struct FixedText : std::array<std::uint8_t, N> {
  std::string Text() const { return conv::TrimBufToString(ByteSpan(this->data(), N)); }
  void SetText(std::string_view text) {
    Bytes b = conv::TrimStringToByte(text, N);
    std::copy(b.begin(), b.end(), this->begin());
  }
  // Exactly these bytes (at most N), the rest zero.
  void Assign(std::string_view bytes) {
    this->fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), N), this->begin());
  }
  // The bytes before the first zero byte, as they are.
  std::string_view Held() const {
    const std::string_view all(reinterpret_cast<const char*>(this->data()), N);
    return all.substr(0, std::min(all.find('\0'), N));
  }
  static FixedText Of(std::string_view text) {
    FixedText t;
    t.SetText(text);
    return t;
  }
  bool operator==(const FixedText&) const = default;
};

// ---- field descriptors ----

enum class Print : std::uint8_t { Yes, No };

template <typename R, typename M>
struct MemberField {
  using Type = M;
  const char* name;
  M R::*ptr;
  Print print = Print::Yes;
};

template <typename R, typename M>
constexpr MemberField<R, M> Field(const char* name, M R::*ptr) {
  return {name, ptr, Print::Yes};
}
template <typename R, typename M>
constexpr MemberField<R, M> SecretField(const char* name, M R::*ptr) {
  return {name, ptr, Print::No};
}
template <typename R, typename M>
constexpr MemberField<R, M> ReservedField(const char* name, M R::*ptr) {
  return {name, ptr, Print::No};
}

template <std::size_t N>
struct Pad {};

template <typename C, std::size_t Cap, typename R, typename V>
struct CountField {
  const char* name;
  V R::*ptr;
};
template <typename C, std::size_t Cap, typename R, typename E>
constexpr CountField<C, Cap, R, std::vector<E>> CountOf(const char* name, std::vector<E> R::*ptr) {
  static_assert(std::is_integral_v<C>, "a count travels as an integer");
  return {name, ptr};
}

// ---- the field list ----

// What a record's Fields() returns: its descriptors, in wire order. A plain
// holder rather than a std::tuple: a tuple's constructors check every
// element against every other way of building a tuple, and with some 150
// records of up to 60 fields each that check cost every unit that includes
// a record header seconds of compile time; this one is built by one
// unconstrained constructor.
namespace detail {
template <std::size_t I, typename F>
struct FieldSlot {
  F field;
};
template <typename Seq, typename... Fs>
struct FieldSlots;
template <std::size_t... I, typename... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr explicit FieldSlots(Fs... fs) : FieldSlot<I, Fs>{fs}... {}
};
template <std::size_t I, typename F>
constexpr const F& SlotOf(const FieldSlot<I, F>& slot) {
  return slot.field;
}
}  // namespace detail

template <typename... Fs>
struct FieldList : detail::FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr std::size_t kCount = sizeof...(Fs);
  constexpr FieldList(Fs... fs) : detail::FieldSlots<std::index_sequence_for<Fs...>, Fs...>(fs...) {}
};
template <typename... Fs>
FieldList(Fs...) -> FieldList<Fs...>;

// The I-th descriptor of a list, and its type.
template <std::size_t I, typename... Fs>
constexpr const auto& FieldAt(const FieldList<Fs...>& list) {
  return detail::SlotOf<I>(list);
}
template <std::size_t I, typename List>
using FieldTypeAt = std::remove_cvref_t<decltype(FieldAt<I>(std::declval<const List&>()))>;

// f(descriptor) for every descriptor of the list, in order.
template <typename... Fs, typename F>
constexpr void ForEachField(const FieldList<Fs...>& list, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(FieldAt<I>(list)), ...); }(std::index_sequence_for<Fs...>{});
}

// ---- what a record is ----

template <typename T>
concept Described = requires { T::Fields(); };

template <typename T>
concept Record = Described<T> && requires {
  { T::kSize } -> std::convertible_to<std::size_t>;
};

// A list of record types: every record file ends with one (`Records`), so
// that tests can walk all of them.
template <typename... Ts>
struct List {
  static constexpr std::size_t kCount = sizeof...(Ts);
};

namespace detail {
template <typename... Ls>
struct ConcatImpl;
template <>
struct ConcatImpl<> {
  using type = List<>;
};
template <typename... As>
struct ConcatImpl<List<As...>> {
  using type = List<As...>;
};
template <typename... As, typename... Bs, typename... Rest>
struct ConcatImpl<List<As...>, List<Bs...>, Rest...> {
  using type = typename ConcatImpl<List<As..., Bs...>, Rest...>::type;
};
}  // namespace detail

template <typename... Ls>
using Concat = typename detail::ConcatImpl<Ls...>::type;

// Calls f(Type<R>{}) for every record R of a list, in order:
//   ForEach(AllRecords{}, [&]<typename R>(Type<R>) { ... Decode<R>(bytes) ... });
template <typename T>
struct Type {
  using type = T;
};
template <typename... Ts, typename F>
void ForEach(List<Ts...>, F&& f) {
  (f(Type<Ts>{}), ...);
}

// ---- the wire form of each member type ----

namespace detail {

template <typename T>
concept Scalar = std::is_integral_v<T> || std::is_enum_v<T>;

template <typename T>
struct Unsigned {
  using type = std::make_unsigned_t<T>;
};
template <typename T>
  requires std::is_enum_v<T>
struct Unsigned<T> {
  using type = std::make_unsigned_t<std::underlying_type_t<T>>;
};
template <>
struct Unsigned<bool> {
  using type = std::uint8_t;
};

template <typename U>
inline void StoreLE(std::uint8_t* p, U v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof(U));
}
template <typename U>
inline U LoadLE(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
  return v;
}

}  // namespace detail

// Wire<M>: kFixed (bytes that do not depend on the value), kVariable,
// Size(v), Put (unchecked, into room already made), Get (unchecked, from
// bytes already checked; fixed types only) and Read (checked). Put and Get
// return the position after the value.
template <typename M>
struct Wire;

template <detail::Scalar M>
struct Wire<M> {
  using U = typename detail::Unsigned<M>::type;
  static constexpr std::size_t kFixed = sizeof(U);
  static constexpr bool kVariable = false;
  static std::size_t Size(const M&) { return kFixed; }
  static std::uint8_t* Put(std::uint8_t* p, const M& v) {
    detail::StoreLE<U>(p, static_cast<U>(v));
    return p + kFixed;
  }
  static const std::uint8_t* Get(const std::uint8_t* p, M& v) {
    if constexpr (std::is_same_v<M, bool>) {
      v = *p != 0;
    } else {
      v = static_cast<M>(detail::LoadLE<U>(p));
    }
    return p + kFixed;
  }
};

template <std::size_t N>
struct Wire<std::array<std::uint8_t, N>> {
  static constexpr std::size_t kFixed = N;
  static constexpr bool kVariable = false;
  static std::size_t Size(const std::array<std::uint8_t, N>&) { return N; }
  static std::uint8_t* Put(std::uint8_t* p, const std::array<std::uint8_t, N>& v) {
    std::memcpy(p, v.data(), N);
    return p + N;
  }
  static const std::uint8_t* Get(const std::uint8_t* p, std::array<std::uint8_t, N>& v) {
    std::memcpy(v.data(), p, N);
    return p + N;
  }
};

template <std::size_t N>
struct Wire<FixedText<N>> : Wire<std::array<std::uint8_t, N>> {};

template <typename E, std::size_t N>
  requires(!std::is_same_v<E, std::uint8_t>)
struct Wire<std::array<E, N>> {
  static_assert(!Wire<E>::kVariable, "an array holds fixed-size items");
  static constexpr std::size_t kFixed = N * Wire<E>::kFixed;
  static constexpr bool kVariable = false;
  static std::size_t Size(const std::array<E, N>&) { return kFixed; }
  static std::uint8_t* Put(std::uint8_t* p, const std::array<E, N>& v) {
    for (const auto& e : v) p = Wire<E>::Put(p, e);
    return p;
  }
  static const std::uint8_t* Get(const std::uint8_t* p, std::array<E, N>& v) {
    for (auto& e : v) p = Wire<E>::Get(p, e);
    return p;
  }
};

// The items of a variable part; how many is the business of its CountOf entry.
template <typename E>
struct Wire<std::vector<E>> {
  static_assert(!Wire<E>::kVariable, "a list holds fixed-size items");
  static constexpr std::size_t kFixed = 0;
  static constexpr bool kVariable = true;
  static std::size_t Size(const std::vector<E>& v) { return v.size() * Wire<E>::kFixed; }
  static std::uint8_t* Put(std::uint8_t* p, const std::vector<E>& v) {
    for (const auto& e : v) p = Wire<E>::Put(p, e);
    return p;
  }
  static err::Status Read(ByteReader& r, std::vector<E>& v) {
    if (auto st = r.Need(v.size() * Wire<E>::kFixed); !st) return st;
    const std::uint8_t* p = r.Cursor();
    for (auto& e : v) p = Wire<E>::Get(p, e);
    r.Advance(v.size() * Wire<E>::kFixed);
    return {};
  }
};

namespace detail {

// One entry of a field list: its wire size and its put, get and read.
template <typename F>
struct Entry;

template <typename R, typename M>
struct Entry<MemberField<R, M>> {
  using W = Wire<M>;
  static constexpr std::size_t kFixed = W::kFixed;
  static constexpr bool kVariable = W::kVariable;
  template <typename T>
  static std::size_t Size(const MemberField<R, M>& f, const T& rec) {
    return W::Size(rec.*f.ptr);
  }
  template <typename T>
  static std::uint8_t* Put(const MemberField<R, M>& f, std::uint8_t* p, const T& rec) {
    return W::Put(p, rec.*f.ptr);
  }
  template <typename T>
  static const std::uint8_t* Get(const MemberField<R, M>& f, const std::uint8_t* p, T& rec) {
    return W::Get(p, rec.*f.ptr);
  }
  template <typename T>
  static err::Status Read(const MemberField<R, M>& f, ByteReader& r, T& rec) {
    if constexpr (kVariable) {
      return W::Read(r, rec.*f.ptr);
    } else {
      if (auto st = r.Need(kFixed); !st) return st;
      W::Get(r.Cursor(), rec.*f.ptr);
      r.Advance(kFixed);
      return {};
    }
  }
};

template <std::size_t N>
struct Entry<Pad<N>> {
  static constexpr std::size_t kFixed = N;
  static constexpr bool kVariable = false;
  template <typename T>
  static std::size_t Size(const Pad<N>&, const T&) {
    return N;
  }
  template <typename T>
  static std::uint8_t* Put(const Pad<N>&, std::uint8_t* p, const T&) {
    std::memset(p, 0, N);
    return p + N;
  }
  template <typename T>
  static const std::uint8_t* Get(const Pad<N>&, const std::uint8_t* p, T&) {
    return p + N;
  }
  template <typename T>
  static err::Status Read(const Pad<N>&, ByteReader& r, T&) {
    return r.Skip(N);
  }
};

template <typename C, std::size_t Cap, typename R, typename V>
struct Entry<CountField<C, Cap, R, V>> {
  using F = CountField<C, Cap, R, V>;
  static_assert(Cap <= std::numeric_limits<C>::max(), "the capacity must fit the count's type");
  static constexpr std::size_t kFixed = sizeof(C);
  static constexpr bool kVariable = false;
  template <typename T>
  static std::size_t Size(const F&, const T&) {
    return kFixed;
  }
  template <typename T>
  static std::uint8_t* Put(const F& f, std::uint8_t* p, const T& rec) {
    return Wire<C>::Put(p, static_cast<C>((rec.*f.ptr).size()));
  }
  template <typename T>
  static err::Status Read(const F& f, ByteReader& r, T& rec) {
    auto n = r.Get<C>();
    if (!n) return std::unexpected(n.error());
    if (static_cast<std::uint64_t>(*n) > Cap)
      return err::Fail(fmt::format("{} {} is over the capacity of {}", f.name, static_cast<std::uint64_t>(*n), Cap));
    (rec.*f.ptr).resize(static_cast<std::size_t>(*n));
    return {};
  }
};

template <typename T>
using FieldsOf = decltype(T::Fields());

template <typename List>
struct Sum;
template <typename... Fs>
struct Sum<FieldList<Fs...>> {
  static constexpr std::size_t kFixed = (std::size_t{0} + ... + Entry<Fs>::kFixed);
  static constexpr bool kVariable = (false || ... || Entry<Fs>::kVariable);
};

template <typename R, std::size_t FieldsAddUpTo, std::size_t KSize>
constexpr bool kSizeMatches = FieldsAddUpTo == KSize;

// The list of R as a constant, so that every member pointer in it is known
// at compile time and each field compiles to a plain load or store.
template <typename R>
inline constexpr FieldsOf<R> kFieldsOf = R::Fields();
template <typename R, std::size_t I>
using EntryAt = Entry<FieldTypeAt<I, FieldsOf<R>>>;
template <typename R>
inline constexpr auto kIndexOf = std::make_index_sequence<FieldsOf<R>::kCount>{};

}  // namespace detail

template <Record R>
struct Wire<R> {
  static constexpr std::size_t kFixed = detail::Sum<detail::FieldsOf<R>>::kFixed;
  static constexpr bool kVariable = detail::Sum<detail::FieldsOf<R>>::kVariable;
  // The field list must add up to the record's size constant (for a record
  // with a variable part: the size with no items).
  static_assert(detail::kSizeMatches<R, kFixed, R::kSize>, "the fields of a record do not add up to its kSize");

  static std::size_t Size(const R& v) {
    if constexpr (!kVariable) {
      return kFixed;
    } else {
      return SizeAll(v, detail::kIndexOf<R>);
    }
  }
  static std::uint8_t* Put(std::uint8_t* p, const R& v) { return PutAll(p, v, detail::kIndexOf<R>); }
  static const std::uint8_t* Get(const std::uint8_t* p, R& v)
    requires(!kVariable)
  {
    return GetAll(p, v, detail::kIndexOf<R>);
  }
  static err::Status Read(ByteReader& r, R& v) {
    // The fixed part first, whole: "EOF" for nothing, "unexpected EOF" for
    // part of it, as a single read of the record would say.
    if (auto st = r.Need(kFixed); !st) return st;
    if constexpr (!kVariable) {
      Get(r.Cursor(), v);
      r.Advance(kFixed);
      return {};
    } else {
      const std::size_t start = r.Position();
      err::Status st;
      ReadAll(r, v, st, detail::kIndexOf<R>);
      // Input that ends inside the record ends it unexpectedly, wherever.
      if (!st && r.Position() > start && st.error().Text() == conv::kEOF) return err::Fail(conv::kUnexpectedEOF);
      return st;
    }
  }

 private:
  // One fold over the field list each; the list is a constant, so every
  // field compiles to a load or store at a known member.
  template <std::size_t... I>
  static std::size_t SizeAll(const R& v, std::index_sequence<I...>) {
    return (std::size_t{0} + ... + detail::EntryAt<R, I>::Size(FieldAt<I>(detail::kFieldsOf<R>), v));
  }
  template <std::size_t... I>
  static std::uint8_t* PutAll(std::uint8_t* p, const R& v, std::index_sequence<I...>) {
    ((p = detail::EntryAt<R, I>::Put(FieldAt<I>(detail::kFieldsOf<R>), p, v)), ...);
    return p;
  }
  template <std::size_t... I>
  static const std::uint8_t* GetAll(const std::uint8_t* p, R& v, std::index_sequence<I...>) {
    ((p = detail::EntryAt<R, I>::Get(FieldAt<I>(detail::kFieldsOf<R>), p, v)), ...);
    return p;
  }
  template <std::size_t... I>
  static void ReadAll(ByteReader& r, R& v, err::Status& st, std::index_sequence<I...>) {
    ((st ? (st = detail::EntryAt<R, I>::Read(FieldAt<I>(detail::kFieldsOf<R>), r, v), 0) : 0), ...);
  }

};

// ---- the codec ----

// Bytes of the record when it has no variable part; the compile-time size.
template <Record R>
constexpr std::size_t FixedSize() {
  return Wire<R>::kFixed;
}

template <Record R>
std::size_t WireSize(const R& v) {
  return Wire<R>::Size(v);
}

// Appends the record's wire form.
template <Record R>
void EncodeTo(ByteWriter& w, const R& v) {
  Wire<R>::Put(w.Extend(Wire<R>::Size(v)), v);
}

template <Record R>
Bytes Encode(const R& v) {
  Bytes out(Wire<R>::Size(v));
  Wire<R>::Put(out.data(), v);
  return out;
}

// The wire form straight into or out of memory the caller has checked holds
// FixedSize<R>() bytes: for hot paths with their own bounds (packet headers).
template <Record R>
  requires(!Wire<R>::kVariable)
void Store(std::uint8_t* out, const R& v) {
  Wire<R>::Put(out, v);
}
template <Record R>
  requires(!Wire<R>::kVariable)
R Load(const std::uint8_t* in) {
  R v{};
  Wire<R>::Get(in, v);
  return v;
}

// Reads one record at the reader's position. A short input fails with "EOF"
// (nothing left) or "unexpected EOF" (part of it); bytes after the record
// stay for the next read.
template <Record R>
err::Status DecodeFrom(ByteReader& r, R& out) {
  return Wire<R>::Read(r, out);
}

// The record at the start of the bytes; bytes after it are ignored.
template <Record R>
err::Result<R> Decode(ByteSpan in) {
  ByteReader r(in);
  R out{};
  if (auto st = Wire<R>::Read(r, out); !st) return std::unexpected(st.error());
  return out;
}

// Items one after the other, as a variable part the caller assembles (after
// a header, up to a count it knows): n items, or as many as fit.
template <Record R>
void EncodeItems(ByteWriter& w, std::span<const R> items) {
  for (const auto& v : items) EncodeTo(w, v);
}
template <Record R>
err::Result<std::vector<R>> DecodeItems(ByteReader& r, std::size_t n) {
  static_assert(!Wire<R>::kVariable, "items have a fixed size");
  if (auto st = r.Need(n * Wire<R>::kFixed); !st) return std::unexpected(st.error());
  std::vector<R> out(n);
  const std::uint8_t* p = r.Cursor();
  for (auto& v : out) p = Wire<R>::Get(p, v);
  r.Advance(n * Wire<R>::kFixed);
  return out;
}

// The used entries of a fixed array whose count is another field: a count
// read from a device is trusted only up to the array's capacity.
template <typename E, std::size_t N, typename C>
std::span<const E> Used(const std::array<E, N>& items, C count) {
  return std::span<const E>(items.data(), std::min<std::size_t>(static_cast<std::size_t>(count), N));
}

// ---- tagged unions ----

// A member record that the tag value Tag selects.
template <auto Tag, Record M>
struct Case {
  static constexpr auto kTag = Tag;
  using Member = M;
};

// A type code and a fixed byte area whose meaning the code selects. The
// record keeps the code and the area as they travel (so a code this side
// does not know survives a read and write); the union turns the area into
// the member the code names, and a member back into code and area.
template <std::size_t N, typename... Cases>
struct Union {
  using Area = std::array<std::uint8_t, N>;
  using Variant = std::variant<typename Cases::Member...>;
  static_assert(((Wire<typename Cases::Member>::kFixed <= N) && ...), "every member fits in the area");
  static_assert((!Wire<typename Cases::Member>::kVariable && ...), "members have a fixed size");

  // The member for the code, or nothing for a code without one. Bytes of the
  // area after the member are not read.
  template <typename Tag>
  static std::optional<Variant> Get(Tag tag, const Area& area) {
    std::optional<Variant> out;
    (void)((static_cast<std::uint64_t>(tag) == static_cast<std::uint64_t>(Cases::kTag)
                ? (out.emplace(std::in_place_type<typename Cases::Member>, Read<typename Cases::Member>(area)), true)
                : false) ||
           ...);
    return out;
  }

  // The code of a member and the area holding it, zero after the member.
  template <typename M>
  static constexpr auto TagOf() {
    static_assert((std::is_same_v<M, typename Cases::Member> || ...), "not a member of this union");
    std::uint64_t tag = 0;
    (void)((std::is_same_v<M, typename Cases::Member> ? (tag = static_cast<std::uint64_t>(Cases::kTag), true)
                                                     : false) ||
           ...);
    return tag;
  }
  // Sets a record's code and area to hold the member.
  template <typename M, typename Tag>
  static void Set(const M& member, Tag& tag, Area& area) {
    tag = static_cast<Tag>(TagOf<M>());
    area = AreaOf(member);
  }
  template <typename M>
  static Area AreaOf(const M& member) {
    (void)TagOf<M>();
    Area a{};
    Wire<M>::Put(a.data(), member);
    return a;
  }

 private:
  template <typename M>
  static M Read(const Area& area) {
    M m{};
    Wire<M>::Get(area.data(), m);
    return m;
  }
};

// ---- the printed forms ----

namespace detail {

template <typename T>
struct IsStdArray : std::false_type {};
template <typename E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {};

template <typename Out, typename M>
Out PrintValue(Out out, const M& v, bool names);

template <typename Out, typename Seq>
Out PrintSeq(Out out, const Seq& s, bool names) {
  *out++ = '[';
  bool first = true;
  for (const auto& e : s) {
    if (!first) *out++ = ' ';
    first = false;
    out = PrintValue(out, e, names);
  }
  *out++ = ']';
  return out;
}

template <typename Out, typename R>
Out PrintRecord(Out out, const R& v, bool names) {
  *out++ = '{';
  bool first = true;
  auto one = [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (requires { f.print; }) {
      if (f.print == Print::No) return;
    }
    if constexpr (!requires { f.name; }) {
      return;  // padding
    } else {
      if (!first) *out++ = ' ';
      first = false;
      if (names) out = fmt::format_to(out, "{}:", f.name);
      if constexpr (requires { typename Entry<F>::W; }) {
        out = PrintValue(out, v.*f.ptr, names);
      } else {
        out = fmt::format_to(out, "{}", (v.*f.ptr).size());  // a count
      }
    }
  };
  ForEachField(R::Fields(), one);
  *out++ = '}';
  return out;
}

template <typename Out, typename M>
Out PrintValue(Out out, const M& v, bool names) {
  if constexpr (Described<M>) {
    return PrintRecord(out, v, names);
  } else if constexpr (std::is_same_v<M, bool>) {
    return fmt::format_to(out, "{}", v);
  } else if constexpr (std::is_enum_v<M>) {
    // An enumeration with a printed form of its own prints by it, any other
    // by its number.
    if constexpr (std::is_default_constructible_v<fmt::formatter<M>>) {
      return fmt::format_to(out, "{}", v);
    } else {
      return fmt::format_to(out, "{}", static_cast<std::underlying_type_t<M>>(v));
    }
  } else if constexpr (std::is_integral_v<M>) {
    return fmt::format_to(out, "{}", v);
  } else if constexpr (IsVector<M>::value || IsStdArray<M>::value || requires { typename M::value_type; }) {
    return PrintSeq(out, v, names);
  } else {
    static_assert(sizeof(M) == 0, "no printed form for this member type");
    return out;
  }
}

}  // namespace detail

// The two printed forms, also reached through fmt ("{}" and "{:+}").
template <Described R>
std::string Values(const R& v) {
  std::string s;
  detail::PrintRecord(std::back_inserter(s), v, false);
  return s;
}
template <Described R>
std::string NamedValues(const R& v) {
  std::string s;
  detail::PrintRecord(std::back_inserter(s), v, true);
  return s;
}

}  // namespace relvane::util::record

// Every described struct prints through the shared formatter base.
template <relvane::util::record::Described R>
struct fmt::formatter<R> : ::relvane::util::conv::ValueFormatter {
  template <typename Ctx>
  auto format(const R& v, Ctx& ctx) const {
    return ::relvane::util::record::detail::PrintRecord(ctx.out(), v, with_names);
  }
};
