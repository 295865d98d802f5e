#pragma once

// Write calls driven with edge values and read back through their matching
// read call. A case is one write call: the item it writes (one door, one
// configuration, one user...), how to write an item and how to read the same
// item back, and the edges of its fields. Every edge value must either be
// refused (InvalidArgument, and the device receives nothing) or come back
// through the read equal to what was sent, in the form its field keeps:
//
//   Case c{"Door.Add", dev, Item<qnex::door::DoorInfo>("doorID: 7 name: \"front\""),
//          [&](const Message& item) { ... AddRequest with item ... },
//          [&](const Message& expected) { ... GetList, the door of expected's id ... },
//          Edges({Label("name", 48), Number("autoLockTimeout", 0, 65535)})};
//   Run(c);
//
// The edges of a field come from what the device field is: a number of a
// range, an id (a key: held exactly as given, white space and all; refused
// empty, blank, past its width or with a zero byte inside), a name (address,
// login: held whole and trimmed, refused past its width or with a zero byte
// inside), a secret (the same), a label (trimmed, ended at a zero byte, cut
// to its width at a character boundary) or bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "tests/support/call.h"
#include "tools/devsim/device.h"

namespace relvane::test::round_trip {

using google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;

// The item a text describes (protobuf text form).
template <typename M>
std::shared_ptr<const Message> Item(std::string_view text = "") {
  return std::make_shared<const M>(FromText<M>(text));
}

// One edge value of one field and what it must come to.
struct Edge {
  std::string name;
  std::function<void(Message&)> set;     // puts the value into the item
  bool refused = false;                  // InvalidArgument, nothing sent
  std::function<void(Message&)> expect;  // kept: the item as read back (none: as sent)
  // Whether the request can carry the value at all (none: it can).
  std::function<bool(const Message&)> applies = nullptr;
};
using Edges = std::vector<Edge>;

// Paths name a field from the item: names joined by ".", a list entry as
// "name[i]" (created when the item has fewer).
void SetNumber(Message& m, std::string_view path, std::int64_t value);
void SetText(Message& m, std::string_view path, const std::string& value);
// Whether the field's own type can hold the value (a uint32 field cannot
// hold -1): an edge the request cannot carry is no edge.
bool Holds(const Message& m, std::string_view path, std::int64_t value);

// A number the device keeps in [lo, hi]: lo and hi come back, one past either
// end is refused (where the request's field can carry it).
Edges Number(std::string path, std::int64_t lo, std::int64_t hi);
// An id of `width` bytes: kept exactly, white space and all. The ids it
// keeps are IDsKept(width), for a write that needs its record to exist.
Edges ID(std::string path, std::size_t width);
std::vector<std::string> IDsKept(std::size_t width);
// An address or login of `width` bytes, and a secret (its value is read
// back where the read returns it).
Edges Name(std::string path, std::size_t width);
// A label of `width` bytes.
Edges Label(std::string path, std::size_t width);
// Raw bytes of `width` bytes; `padded`: they read back zero-filled to the
// width.
Edges Bytes(std::string path, std::size_t width, bool padded);
// One value of a field: refused, or kept as `held`.
Edge RefusedText(std::string name, std::string path, std::string value);
Edge KeptText(std::string name, std::string path, std::string value, std::string held);
Edge RefusedNumber(std::string name, std::string path, std::int64_t value);
Edge KeptNumber(std::string name, std::string path, std::int64_t value, std::int64_t held);

Edges Join(std::initializer_list<Edges> parts);

struct Case {
  std::string name;
  tools::devsim::Device* dev;
  std::shared_ptr<const Message> item;  // the base item: written and read back unchanged
  std::function<grpc::Status(const Message& item)> write;
  // The item the read gives back for `expected` (found by its key), or none.
  std::function<MessagePtr(const Message& expected)> read;
  Edges edges;
};

// The base item, then every edge: each written on its own, then read back or
// checked to have reached nothing.
void Run(const Case& c);

// The requests a device received, keep-alives left out.
std::size_t Received(const tools::devsim::Device& dev);

}  // namespace relvane::test::round_trip
