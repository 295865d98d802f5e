/*
 * Builds edge values for the fields of a protobuf message and drives each through a write and a
 * read. Number, Name, ID, Label and Bytes return lists of Edge, whose closures hold a field path
 * and a value; Run applies each edge to a fresh copy of the case's item. The closures reach the
 * field through Locate, which walks the path by reflection and creates what is absent on the way.
 * A refused edge ends after the check that the device got nothing; a kept one is compared, as a
 * whole message, with what the read returns.
 */
#include "tests/support/round_trip.h"

#include <charconv>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace relvane::test::round_trip {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

// The field a path ends in: its message, its descriptor and, for a list, the
// entry (-1 for a single field).
struct Leaf {
  Message* msg = nullptr;
  // Null when the path could not be resolved. The test failure is already recorded by then, so
  // callers just return.
  const FieldDescriptor* field = nullptr;
  int index = -1;
};

// Walks one path part per pass: "doors[2].name" first grows the list to three entries and steps
// into the last, then ends at "name" with index -1. It changes the message even when the caller
// only wants to look.
Leaf Locate(Message& m, std::string_view path) {
  Message* cur = &m;
  while (true) {
    const auto dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    int index = -1;
    if (auto open = part.find('['); open != std::string_view::npos) {
      // Takes the digits between the brackets: for "ids[12]" open is 3 and the size 7, so two
      // characters from position 4.
      const auto digits = part.substr(open + 1, part.size() - open - 2);
      std::from_chars(digits.data(), digits.data() + digits.size(), index);
      part = part.substr(0, open);
    }
    const FieldDescriptor* fd = cur->GetDescriptor()->FindFieldByName(std::string(part));
    if (!fd) {
      ADD_FAILURE() << "no field " << part << " in " << cur->GetDescriptor()->full_name();
      return {};
    }
    const Reflection* r = cur->GetReflection();
    // A list named without an index means its first entry, so a list leaf never carries -1 into
    // the SetRepeated calls.
    if (fd->is_repeated() && index < 0) index = 0;
    if (dot == std::string_view::npos) {
      if (fd->is_repeated() && fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        // The SetRepeated calls need an existing entry, so the list is filled with default values
        // up to the index; index 2 on an empty list adds three.
        while (r->FieldSize(*cur, fd) <= index) {
          switch (fd->cpp_type()) {
            case FieldDescriptor::CPPTYPE_STRING: r->AddString(cur, fd, ""); break;
            case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(cur, fd, 0); break;
            case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(cur, fd, 0); break;
            case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(cur, fd, 0); break;
            case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(cur, fd, 0); break;
            case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(cur, fd, 0); break;
            case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(cur, fd, false); break;
            default: ADD_FAILURE() << "unsupported list " << fd->full_name(); return {};
          }
        }
      }
      return {cur, fd, index};
    }
    if (fd->is_repeated()) {
      while (r->FieldSize(*cur, fd) <= index) r->AddMessage(cur, fd);
      cur = r->MutableRepeatedMessage(cur, fd, index);
    } else {
      cur = r->MutableMessage(cur, fd);
    }
    path.remove_prefix(dot + 1);
  }
}

// The range of the request field's own type.
std::pair<std::int64_t, std::int64_t> RangeOf(const FieldDescriptor* fd) {
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    // An enum counts as a plain 32-bit number, so numbers without a declared name can be sent too.
    case FieldDescriptor::CPPTYPE_ENUM:
      return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case FieldDescriptor::CPPTYPE_UINT32: return {0, std::numeric_limits<std::uint32_t>::max()};
    // Edge values travel as int64, so the upper half of uint64 is out of reach and the range stops
    // at the int64 maximum.
    case FieldDescriptor::CPPTYPE_UINT64: return {0, std::numeric_limits<std::int64_t>::max()};
    // With a range of 0 to 1 only the largest value is run: 2 and -1 do not fit a bool and are
    // skipped.
    case FieldDescriptor::CPPTYPE_BOOL: return {0, 1};
    default: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

MessagePtr Clone(const Message& m) {
  MessagePtr out(m.New());
  out->CopyFrom(m);
  return out;
}

std::string Repeat(std::size_t n, char c) { return std::string(n, c); }

const std::string kE = "\xC3\xA9";  // é, two bytes

}  // namespace

bool Holds(const Message& m, std::string_view path, std::int64_t value) {
  // Locate adds missing entries and submessages, so it works on a copy and leaves the caller's
  // item as it was.
  MessagePtr scratch = Clone(m);
  const Leaf leaf = Locate(*scratch, path);
  if (!leaf.field) return false;
  const auto [lo, hi] = RangeOf(leaf.field);
  return value >= lo && value <= hi;
}

void SetNumber(Message& m, std::string_view path, std::int64_t value) {
  const Leaf leaf = Locate(m, path);
  if (!leaf.field) return;
  const Reflection* r = leaf.msg->GetReflection();
  const bool list = leaf.field->is_repeated();
  switch (leaf.field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      // The cast would wrap a value outside the field's type; number edges are protected from that
      // by their applies check, which RunEdge consults before set.
      const auto v = static_cast<std::int32_t>(value);
      list ? r->SetRepeatedInt32(leaf.msg, leaf.field, leaf.index, v) : r->SetInt32(leaf.msg, leaf.field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto v = static_cast<std::uint32_t>(value);
      list ? r->SetRepeatedUInt32(leaf.msg, leaf.field, leaf.index, v) : r->SetUInt32(leaf.msg, leaf.field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64:
      list ? r->SetRepeatedInt64(leaf.msg, leaf.field, leaf.index, value) : r->SetInt64(leaf.msg, leaf.field, value);
      break;
    case FieldDescriptor::CPPTYPE_UINT64: {
      const auto v = static_cast<std::uint64_t>(value);
      list ? r->SetRepeatedUInt64(leaf.msg, leaf.field, leaf.index, v) : r->SetUInt64(leaf.msg, leaf.field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto v = static_cast<int>(value);
      list ? r->SetRepeatedEnumValue(leaf.msg, leaf.field, leaf.index, v)
           : r->SetEnumValue(leaf.msg, leaf.field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      list ? r->SetRepeatedBool(leaf.msg, leaf.field, leaf.index, value != 0)
           : r->SetBool(leaf.msg, leaf.field, value != 0);
      break;
    default: ADD_FAILURE() << leaf.field->full_name() << " is no number";
  }
}

void SetText(Message& m, std::string_view path, const std::string& value) {
  const Leaf leaf = Locate(m, path);
  if (!leaf.field) return;
  if (leaf.field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    ADD_FAILURE() << leaf.field->full_name() << " is no text";
    return;
  }
  const Reflection* r = leaf.msg->GetReflection();
  if (leaf.field->is_repeated())
    r->SetRepeatedString(leaf.msg, leaf.field, leaf.index, value);
  else
    r->SetString(leaf.msg, leaf.field, value);
}

Edge RefusedText(std::string name, std::string path, std::string value) {
  // The closure captures copies, because the edge outlives this call's arguments. A refused edge
  // needs no expected form: RunEdge returns before it would use one.
  return {std::move(name), [path, value](Message& m) { SetText(m, path, value); }, true, nullptr};
}

Edge KeptText(std::string name, std::string path, std::string value, std::string held) {
  // The expected form is made by writing held over the sent value, so every other field must come
  // back as it was sent.
  return {std::move(name), [path, value](Message& m) { SetText(m, path, value); }, false,
          [path, held](Message& m) { SetText(m, path, held); }};
}

Edge RefusedNumber(std::string name, std::string path, std::int64_t value) {
  // Without the last closure, -1 for a uint32 field would be cast to 4294967295 and test another
  // value than the one named.
  return {std::move(name), [path, value](Message& m) { SetNumber(m, path, value); }, true, nullptr,
          [path, value](const Message& m) { return Holds(m, path, value); }};
}

Edge KeptNumber(std::string name, std::string path, std::int64_t value, std::int64_t held) {
  return {std::move(name), [path, value](Message& m) { SetNumber(m, path, value); }, false,
          [path, held](Message& m) { SetNumber(m, path, held); },
          [path, value](const Message& m) { return Holds(m, path, value); }};
}

// For 0 to 65535 this gives 65535 kept, 65536 refused and -1 refused; a lower bound of zero gets
// no kept edge of its own.
Edges Number(std::string path, std::int64_t lo, std::int64_t hi) {
  Edges out{KeptNumber(path + " largest", path, hi, hi)};
  if (lo != 0) out.push_back(KeptNumber(path + " smallest", path, lo, lo));
  // The bounds are tested before the step past them, as hi + 1 or lo - 1 would overflow at the
  // ends of int64.
  if (hi < std::numeric_limits<std::int64_t>::max())
    out.push_back(RefusedNumber(path + " one past the largest", path, hi + 1));
  if (lo > std::numeric_limits<std::int64_t>::min())
    out.push_back(RefusedNumber(path + " one below the smallest", path, lo - 1));
  return out;
}

// The white space edge is longer than the width but still kept, so trimming has to come before the
// width check; its tail is U+3000, three bytes in UTF-8. The explicit length 3 keeps the zero byte
// in the string. For width 8 the cut character edge is seven letters and a two-byte one, nine
// bytes in all.
Edges Name(std::string path, std::size_t width) {
  const std::string full = Repeat(width, 'n');
  Edges out{
      KeptText(path + " of the width", path, full, full),
      RefusedText(path + " one byte past the width", path, full + "n"),
      KeptText(path + " with white space around it", path, "\t " + full + "\xE3\x80\x80", full),
      RefusedText(path + " with a zero byte inside", path, std::string("n\0n", 3)),
      RefusedText(path + " whose last character is cut by the width", path, Repeat(width - 1, 'n') + kE),
  };
  if (width >= 2) {
    std::string fits;
    // Only whole characters are added: width 5 gives two of them, four bytes.
    for (std::size_t i = 0; i + 2 <= width; i += 2) fits += kE;
    out.push_back(KeptText(path + " of two-byte characters", path, fits, fits));
  }
  return out;
}

// The spaced id has two bytes of white space in front and three behind, hence width - 5 letters
// between them; the width must be at least 5, or the unsigned subtraction wraps.
std::vector<std::string> IDsKept(std::size_t width) {
  std::string fits;
  for (std::size_t i = 0; i + 2 <= width; i += 2) fits += kE;
  // Blanks at both ends, other white space among them: the whole width.
  std::string spaced = "\t " + Repeat(width - 5, 'n') + "\xE3\x80\x80";
  return {Repeat(width, 'n'), std::move(spaced), std::move(fits)};
}

// Unlike a name, an id is not trimmed: a full id plus one blank is too long and refused, and white
// space within the width must come back. The kept values come from IDsKept, so records prepared
// from that list match these edges.
Edges ID(std::string path, std::size_t width) {
  const auto kept = IDsKept(width);
  return {
      KeptText(path + " of the width", path, kept[0], kept[0]),
      KeptText(path + " with white space at both ends, as it is", path, kept[1], kept[1]),
      KeptText(path + " of two-byte characters", path, kept[2], kept[2]),
      RefusedText(path + " one byte past the width", path, kept[0] + "n"),
      RefusedText(path + " one byte past the width once its blank counts", path, kept[0] + " "),
      RefusedText(path + " with a zero byte inside", path, std::string("n\0n", 3)),
      RefusedText(path + " whose last character is cut by the width", path, Repeat(width - 1, 'n') + kE),
      RefusedText(path + " empty", path, ""),
      RefusedText(path + " of blanks", path, "   "),
      RefusedText(path + " of other white space", path, "\t\xE3\x80\x80"),
      // What a read lists for bytes that are not UTF-8 addresses nothing.
      RefusedText(path + " holding U+FFFD", path, "n\xEF\xBF\xBD"),
  };
}

// No label is refused here: too long a text comes back shortened. For width 8, seven letters and a
// two-byte character come back as the seven letters, since half a character may not be kept.
Edges Label(std::string path, std::size_t width) {
  const std::string full = Repeat(width, 'l');
  return {
      KeptText(path + " of the width", path, full, full),
      KeptText(path + " one byte past the width", path, full + "l", full),
      KeptText(path + " with white space around it", path, " \t" + full + "  ", full),
      KeptText(path + " with a zero byte inside", path, std::string("ab\0cd", 5), "ab"),
      KeptText(path + " whose last character is cut by the width", path, Repeat(width - 1, 'l') + kE,
               Repeat(width - 1, 'l')),
  };
}

Edges Bytes(std::string path, std::size_t width, bool padded) {
  auto held = [width, padded](std::string b) {
    // The values given here are never longer than the width, so resize only adds zeros: four bytes
    // at width 8 gain four.
    if (padded) b.resize(width, '\0');
    return b;
  };
  const std::string full = Repeat(width, '\x01');
  // The length 4 keeps the embedded zero byte, and substr shortens the value for fields narrower
  // than that.
  const std::string spaced = std::string(" \0b\t", 4).substr(0, width);
  return {
      KeptText(path + " of the width", path, full, held(full)),
      RefusedText(path + " one byte past the width", path, full + "\x01"),
      KeptText(path + " of white space and zero bytes, as they are", path, spaced, held(spaced)),
  };
}

Edges Join(std::initializer_list<Edges> parts) {
  Edges out;
  // Edges stay in the order of the parts, which is also the order Run writes them in.
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::size_t Received(const tools::devsim::Device& dev) {
  std::size_t n = 0;
  for (const auto& r : dev.Requests())
    if (r.header.Command != tools::devsim::cmd::kKeepAlive) ++n;
  return n;
}

namespace {

void RunEdge(const Case& c, const Edge& e) {
  // Asks the untouched base item, before anything is cleared or sent, so a skipped edge leaves the
  // device alone.
  if (e.applies && !e.applies(*c.item)) return;
  SCOPED_TRACE(e.name);
  MessagePtr item = Clone(*c.item);
  if (e.set) e.set(*item);
  // Must come before the write: requests of earlier edges, their reads included, would otherwise
  // count against a refused value.
  c.dev->ClearLog();
  const grpc::Status st = c.write(*item);
  if (e.refused) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << st.error_message() << "\nsent: " << item->ShortDebugString();
    EXPECT_EQ(Received(*c.dev), 0u) << "the device received a request for a refused value";
    return;
  }
  // A failed assertion leaves only this function, so Run goes on with the next edge.
  ASSERT_TRUE(st.ok()) << st.error_message() << "\nsent: " << item->ShortDebugString();
  MessagePtr expected = Clone(*item);
  if (e.expect) e.expect(*expected);
  // The read gets the expected item rather than the sent one, because the edge may have changed
  // the key the item is found by.
  MessagePtr got = c.read(*expected);
  ASSERT_TRUE(got) << "nothing read back for " << expected->ShortDebugString();
  google::protobuf::util::MessageDifferencer diff;
  std::string report;
  // The report has to be attached before Compare, which fills it.
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(*expected, *got)) << "sent: " << item->ShortDebugString()
                                             << "\nexpected: " << expected->ShortDebugString()
                                             << "\nread: " << got->ShortDebugString() << "\n" << report;
}

}  // namespace

void Run(const Case& c) {
  SCOPED_TRACE(c.name);
  // The base item goes first, with no change and no expected form: if it fails, failures of the
  // edges may come from the item and not from their values.
  RunEdge(c, Edge{"as it is", nullptr, false, nullptr});
  for (const auto& e : c.edges) RunEdge(c, e);
}

}  // namespace relvane::test::round_trip
