#pragma once

// The request forms and reply reading of commands on a device's table of
// fixed-size records (access groups and levels, doors, lifts, schedules...):
//
//   add      Code 0, TotalNo 1, Param1 = number of records, the records back to back
//   get      Code 1 (every record), TotalNo 1, no payload; the reply fragments
//            joined are read as consecutive records
//   delete   Code 0, TotalNo 1, Param1 = number of ids, the ids as uint32
//            (an empty list goes out as this form with nothing in it)
//   all      Code 1, TotalNo 0, no payload: every record of the table
//
// A multi-device command encodes its records or ids once and shares the
// payload among the devices' requests.

#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proto/command/exchange/exchange.h"
#include "proto/command/multi/multi.h"
#include "proto/command/timeouts.h"
#include "proto/packet/packet.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/log/log.h"
#include "util/record/record.h"

namespace relvane::proto::command::table {

using packet::Payload;
using packet::SimplePacket;
using Command = packet::cmd::Command;

// ---- payloads ----

template <util::record::Record R>
Payload Records(std::span<const R> records) {
  util::conv::ByteWriter w(records.size() * util::record::FixedSize<R>());
  util::record::EncodeItems<R>(w, records);
  return Payload(w.Take());
}

// Values of one integer type, little-endian, in order.
template <typename T>
Payload Values(std::span<const T> values) {
  util::conv::ByteWriter w(values.size() * sizeof(T));
  for (T v : values) w.Put(v);
  return Payload(w.Take());
}
inline Payload Ids(std::span<const std::uint32_t> ids) { return Values(ids); }

// ---- requests ----

// A request of the list form: Code, TotalNo 1, Param1, the payload.
SimplePacket List(std::uint32_t deviceID, Command cmd, std::uint16_t code, std::uint32_t param1, Payload payload = {});
// Adds `count` records (the payload).
SimplePacket Add(std::uint32_t deviceID, Command cmd, std::size_t count, Payload records);
// Reads every record.
SimplePacket Get(std::uint32_t deviceID, Command cmd);
// Deletes the ids (Param1 = their number; the payload holds them).
SimplePacket Delete(std::uint32_t deviceID, Command cmd, std::size_t count, Payload ids);
// Deletes every record.
SimplePacket All(std::uint32_t deviceID, Command cmd);

// ---- replies ----

// The joined reply of a get: consecutive records from the start while bytes
// remain. A tail shorter than a record fails the whole reading with
// "unexpected EOF" (the records before it are dropped).
template <util::record::Record R>
util::err::Result<std::vector<R>> DecodeList(util::conv::ByteSpan data) {
  std::vector<R> out;
  out.reserve(data.size() / util::record::FixedSize<R>());
  util::conv::ByteReader r(data);
  while (!r.Empty()) {
    R rec{};
    if (auto st = util::record::DecodeFrom(r, rec); !st) return std::unexpected(st.error());
    out.push_back(rec);
  }
  return out;
}

// `context` wrapped around `cause`, logged at error level on the connection's entry.
std::unexpected<util::err::Error> FailLogged(const exchange::ConnPtr& conn, std::string_view context,
                                             util::err::Error cause);

// The texts of one table's get: the context of a failed exchange ("Cannot get
// door") and of a reply that is not a whole number of records ("Invalid door
// list data").
struct GetTexts {
  std::string_view cannotGet;
  std::string_view invalidData;
};

// Sends the get request and reads the reply's records; either failure is
// wrapped with its text and logged at error level on the connection's entry.
template <util::record::Record R>
util::err::Result<std::vector<R>> GetList(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn,
                                          const SimplePacket& request, std::int64_t timeoutMs, GetTexts texts) {
  auto reply = async.HandleData(conn, request, timeoutMs);
  if (!reply) return FailLogged(conn, texts.cannotGet, reply.error());
  auto records = DecodeList<R>(reply->Data);
  if (!records) return FailLogged(conn, texts.invalidData, records.error());
  return records;
}

// ---- whole commands, with the command time-out read at each call ----
// The single-device forms return the exchange's error unchanged; the
// multi-device forms give one entry per failed device. They send whatever
// they are given: an empty list goes out as the form with nothing in it.

using command::CmdTimeout;

template <util::record::Record R>
util::err::Status AddRecords(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn, std::uint32_t deviceID,
                             Command cmd, std::span<const R> records) {
  return async.Run(conn, Add(deviceID, cmd, records.size(), Records(records)), CmdTimeout());
}
template <util::record::Record R>
multi::DeviceErrors AddRecordsMulti(exchange::AsyncCmdHandler& async, const multi::ConnMap& conns, Command cmd,
                                    std::span<const R> records) {
  // One payload shared by every device's request.
  auto payload = Records(records);
  return multi::FanOut(conns, multi::Exchange(async, CmdTimeout(),
                                              [&](std::uint32_t id) { return Add(id, cmd, records.size(), payload); }));
}

util::err::Status DeleteIds(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn, std::uint32_t deviceID,
                            Command cmd, std::span<const std::uint32_t> ids);
multi::DeviceErrors DeleteIdsMulti(exchange::AsyncCmdHandler& async, const multi::ConnMap& conns, Command cmd,
                                   std::span<const std::uint32_t> ids);
util::err::Status DeleteAll(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn, std::uint32_t deviceID,
                            Command cmd);
multi::DeviceErrors DeleteAllMulti(exchange::AsyncCmdHandler& async, const multi::ConnMap& conns, Command cmd);

// One kind of table a handler keeps on devices: its commands, the texts of
// its get, and the line a read logs on the connection's entry ("{}" is the
// number of records read).
struct Kind {
  Command add;
  Command get;
  Command del;
  GetTexts texts;
  std::string_view listLog;
  util::log::Level listLevel = util::log::Level::Debug;
};

// Every record of the kind's table on one device; the log line names the
// caller's position.
template <util::record::Record R>
util::err::Result<std::vector<R>> GetAll(exchange::AsyncCmdHandler& async, const exchange::ConnPtr& conn,
                                         std::uint32_t deviceID, const Kind& kind,
                                         const std::source_location& loc = std::source_location::current()) {
  auto records = GetList<R>(async, conn, Get(deviceID, kind.get), CmdTimeout(), kind.texts);
  if (records) conn->Log().Log(kind.listLevel, fmt::format(fmt::runtime(kind.listLog), records->size()), loc);
  return records;
}

}  // namespace relvane::proto::command::table
