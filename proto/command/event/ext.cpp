/*
 * Reads the extended event logs page by page and turns each reply into typed records. The public
 * reads go through ReadLog or ReadPage, templates whose Kind tag supplies the record type, the
 * sub-record mask, the page size and the error texts. ReadPage does one exchange and hands the
 * reply to ParsePage, which calls ParseRecord until the bytes run out; ReadLog gives ReadPage to
 * PageThrough, which repeats it from the last id. One ByteReader is passed down through all the
 * parsing steps, so each of them must leave it exactly behind the bytes it has dealt with.
 */
#include "proto/command/event/ext.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "proto/command/event/event.h"
#include "proto/command/timeouts.h"
#include "proto/packet/header.h"
#include "proto/settings/settings.h"

namespace relvane::proto::command::event {

using util::conv::ByteReader;
using util::conv::ByteSpan;
using util::err::Error;
using util::err::Result;
using util::err::Status;

namespace {

// A parser error, logged where it arises.
std::unexpected<Error> ParseFail(Error e, std::optional<std::size_t> readLen = std::nullopt) {
  // The length goes into the log entry only; the error handed back carries just its text. Callers
  // that pass such an error on wrap it without calling ParseFail again, so a parse failure is
  // logged once at this level.
  auto entry = readLen ? util::log::WithField("readLen", *readLen) : util::log::Entry();
  entry.Error(e.Text());
  // The text has to be logged before this move, which leaves e without a value to rely on.
  return std::unexpected(std::move(e));
}

// A fixed field of a sub-record: "<what>" in front of the decoding cause.
template <typename T>
Result<T> ReadField(ByteReader& r, const char* what) {
  auto v = r.Get<T>();
  if (!v) return ParseFail(util::err::Wrap(what, v.error()));
  return *v;
}

// Bytes of a variable field: "<what>" with the cause "EOF" when nothing at
// all is left, and without a cause when only some of them are. Checked
// before anything is allocated.
Result<ByteSpan> ReadBytes(ByteReader& r, std::size_t n, const char* what) {
  // Asking for 0 bytes at the end of the data is no failure: it passes both checks and yields an
  // empty span.
  if (n > 0 && r.Empty()) return ParseFail(util::err::Wrap(what, Error(util::conv::kEOF)), 0);
  // With n = 100 and 60 bytes left this fails, logs readLen 60 and leaves the reader where it was.
  // It also guarantees that the unchecked dereference of Raw(n) below has a value.
  if (r.Remaining() < n) return ParseFail(Error(what), r.Remaining());
  return *r.Raw(n);
}

// The kind's own sub-record: read into the record; whether the record is
// selected; the bytes it counts as consumed.
Status ReadOwn(ImageLogKind, ByteReader& r, const packet::PayloadHeader& sub, data::VL2ImageEvent& rec,
               bool& selected, std::uint32_t& consumed) {
  // The length of an image comes from the device, unlike the fixed sizes of the other kinds.
  // ReadBytes compares it with what is left before assign allocates, so a huge sub.Size ends in an
  // error and not in a huge buffer.
  auto img = ReadBytes(r, sub.Size, "Cannot read image");
  if (!img) return std::unexpected(img.error());
  rec.Image.assign(img->begin(), img->end());
  // The 8 is the sub header that ParseRecord has already read: an image of 500 bytes counts as
  // 508. The other kinds count the same way with fixed sums, 12 for a four-byte value and 9 for
  // the one-byte key.
  consumed += sub.Size + 8;
  selected = true;
  return {};
}

Status ReadOwn(JobCodeLogKind, ByteReader& r, const packet::PayloadHeader&, data::VL2JobCodeEvent& rec,
               bool& selected, std::uint32_t& consumed) {
  auto v = ReadField<std::uint32_t>(r, "Cannot unmarshall the job code");
  if (!v) return std::unexpected(v.error());
  rec.JobCode = *v;
  consumed += 12;
  selected = true;
  return {};
}

// Finding the sub-record is not enough to select the entry here, as it is for the other kinds. A
// key of 0 is stored but leaves selected as it was, so an entry whose only key is 0 counts in the
// page's RawCount and is missing from its Records.
Status ReadOwn(TNALogKind, ByteReader& r, const packet::PayloadHeader&, data::VL2TNAEvent& rec, bool& selected,
               std::uint32_t& consumed) {
  auto v = ReadField<std::uint8_t>(r, "Cannot unmarshall the TNA key");
  if (!v) return std::unexpected(v.error());
  rec.TNAKey = *v;
  consumed += 9;
  // Only an entry with a key counts.
  selected = selected || *v != 0;
  return {};
}

Status ReadOwn(TemperatureLogKind, ByteReader& r, const packet::PayloadHeader&,
               data::VL2TemperatureEvent& rec, bool& selected, std::uint32_t& consumed) {
  auto v = ReadField<std::uint32_t>(r, "Cannot unmarshall the temperature");
  if (!v) return std::unexpected(v.error());
  rec.Temperature = *v;
  consumed += 12;
  selected = true;
  return {};
}

// One raw record at the reader's position. `consumed` counts as the device
// counts, in 32 bits; every round reads at least one 8-byte frame, so the
// loop ends with the data whatever the sizes say.
template <typename Kind>
Status ParseRecord(ByteReader& r, typename Kind::Record& rec, bool& selected) {
  data::VL2EventExtHeader hdr;
  if (auto st = util::record::DecodeFrom(r, hdr); !st) {
    return ParseFail(util::err::Wrap("Cannot unmarshall VL2EventExtHeader", st.error()));
  }
  // Clears whatever the caller's record held, so a field whose sub-record does not come stays at
  // its default value.
  rec = {};
  rec.ID = hdr.ID;
  selected = false;
  std::uint32_t consumed = 0;
  // A TNA entry with hdr.Size 69 takes three rounds: the ext info brings consumed to 20, the user
  // ID to 60 and the key to 69, which ends the loop. With hdr.Size 0 no round runs and the record
  // keeps only its ID, unselected.
  while (consumed < hdr.Size) {
    packet::PayloadHeader sub;
    if (auto st = util::record::DecodeFrom(r, sub); !st) {
      return ParseFail(util::err::Wrap("Cannot unmarshall the sub header", st.error()));
    }
    if (sub.Mask == kExtInfo) {
      data::VL2EventExtInfo info;
      if (auto st = util::record::DecodeFrom(r, info); !st) {
        return ParseFail(util::err::Wrap("Cannot unmarshall the ext info", st.error()));
      }
      rec.Timestamp = info.Timestamp;
      rec.DeviceID = info.DeviceID;
      rec.Code = info.Code;
      consumed += 20;
    } else if (sub.Mask == kExtUserID) {
      // The whole of rec.UserID is read and a fixed 40 counted, without consulting sub.Size; the
      // ext info above is handled alike with 20. A change to the size of either structure must
      // change its constant too, or the loop ends at the wrong sub-record.
      auto id = ReadBytes(r, rec.UserID.size(), "Cannot read user ID");
      if (!id) return std::unexpected(id.error());
      std::copy(id->begin(), id->end(), rec.UserID.begin());
      consumed += 40;
    } else if (sub.Mask == Kind::kOwn) {
      // The empty Kind{} tag picks the ReadOwn overload at compile time. Its error returns
      // unwrapped, since ReadField or ReadBytes has already named and logged the cause.
      if (auto st = ReadOwn(Kind{}, r, sub, rec, selected, consumed); !st) return st;
    } else {
      // Another kind: skipped by its size, or to the end of what is left.
      (void)r.Skip(std::min<std::size_t>(sub.Size, r.Remaining()));
      consumed += sub.Size + 8;
    }
  }
  return {};
}

// Nothing of a page survives a bad record: the records read before it are dropped with the error.
// An empty payload is a valid page with RawCount 0, which PageThrough takes as the end of the log.
template <typename Kind>
Result<Page<typename Kind::Record>> ParsePage(ByteSpan payload) {
  Page<typename Kind::Record> page;
  ByteReader r(payload);
  while (!r.Empty()) {
    typename Kind::Record rec;
    bool selected = false;
    if (auto st = ParseRecord<Kind>(r, rec, selected); !st) {
      return std::unexpected(util::err::Wrap(Kind::kConvertMsg, st.error()));
    }
    // Counted for unselected records too. PageThrough compares RawCount with the count it asked
    // for and goes on from LastID, so counting only selected ones would make a full page look
    // short and end the read early.
    ++page.RawCount;
    // Taken before the record may be moved into the page below.
    page.LastID = rec.ID;
    if (selected) page.Records.push_back(std::move(rec));
  }
  return page;
}

// The page logs of each kind.
void LogPageStart(ImageLogKind, std::uint32_t, std::uint32_t) {}
void LogPageStart(JobCodeLogKind, std::uint32_t start, std::uint32_t count) {
  util::log::DebugLogger.Printf("GetJobCodeLogInt: {} {}", start, count);
}
void LogPageStart(TNALogKind, std::uint32_t start, std::uint32_t count) {
  util::log::DebugLogger.Printf("GetTNALogInt: {} {}", start, count);
}
void LogPageStart(TemperatureLogKind, std::uint32_t start, std::uint32_t count) {
  util::log::DebugLogger.Printf("GetTemperatureLogInt: {} {}", start, count);
}

template <typename R>
void LogPageEnd(ImageLogKind, const Page<R>& p) {
  util::log::DebugLogger.Printf("Image event list: {}", p.Records.size());
}
template <typename R>
void LogPageEnd(JobCodeLogKind, const Page<R>& p) {
  // Prints the selected records, the raw records and the last id, in that order: "3 4096 9000" is
  // a page of 4096 entries up to id 9000, of which 3 had a job code.
  util::log::TraceLogger.Printf("Job code event list: {} {} {}", p.Records.size(), p.RawCount, p.LastID);
}
template <typename R>
void LogPageEnd(TNALogKind, const Page<R>& p) {
  util::log::TraceLogger.Printf("TNA event list: {} {} {}", p.Records.size(), p.RawCount, p.LastID);
}
template <typename R>
void LogPageEnd(TemperatureLogKind, const Page<R>& p) {
  util::log::TraceLogger.Printf("Temperature event list: {} {} {}", p.Records.size(), p.RawCount, p.LastID);
}

}  // namespace

Result<Page<data::VL2ImageEvent>> ParseImageLog(ByteSpan payload) { return ParsePage<ImageLogKind>(payload); }
Result<Page<data::VL2JobCodeEvent>> ParseJobCodeLog(ByteSpan payload) { return ParsePage<JobCodeLogKind>(payload); }
Result<Page<data::VL2TNAEvent>> ParseTNALog(ByteSpan payload) { return ParsePage<TNALogKind>(payload); }
Result<Page<data::VL2TemperatureEvent>> ParseTemperatureLog(ByteSpan payload) {
  return ParsePage<TemperatureLogKind>(payload);
}

// ---------------------------------------------------------------- the handler's reads

template <typename Kind>
Result<Page<typename Kind::Record>> DefaultEventHandler::ReadPage(const Conn& conn, std::uint32_t deviceID,
                                                                  std::uint32_t start, std::uint32_t count) {
  LogPageStart(Kind{}, start, count);
  // RequestKinds combines the kind's own mask with the user and ext info masks, 0x43 for the TNA
  // log (0x40, 0x2 and 0x1).
  auto reply =
      asyncHandler_.HandleData(conn, request::GetLogExt(deviceID, RequestKinds<Kind>(), start, count), LongCmdTimeout());
  // Starts as an error only because the result needs some value; both branches below replace it.
  Result<Page<typename Kind::Record>> page = std::unexpected(Error());
  if (reply) {
    page = ParsePage<Kind>(reply->Data);
  } else {
    page = std::unexpected(reply.error());
  }
  if (!page) {
    // An exchange that failed and a reply that could not be parsed get the same text in front
    // here. PageThrough adds it once more, so an error from GetTNALog carries "Cannot get TNA log"
    // twice.
    auto e = util::err::Wrap(Kind::kGetMsg, page.error());
    conn->Log().Failure(e);
    return std::unexpected(e);
  }
  LogPageEnd(Kind{}, *page);
  return page;
}

template <typename Kind>
Result<std::vector<typename Kind::Record>> DefaultEventHandler::ReadLog(
    const Conn& conn, std::uint32_t deviceID, std::uint32_t startID, std::uint32_t maxNum,
    const std::function<bool(const typename Kind::Record&)>& keep) {
  using R = typename Kind::Record;
  // Stays empty for the kinds other than images, and PageThrough skips an empty callback.
  std::function<void(std::uint32_t, const Page<R>&)> onPage;
  if constexpr (std::is_same_v<Kind, ImageLogKind>) {
    onPage = [](std::uint32_t next, const Page<R>& p) {
      util::log::DebugLogger.Printf("Get image log int: {} {} {}", next, p.RawCount, p.Records.size());
    };
  }
  // PageThrough calls the reader before it returns, so capturing the arguments and keep by
  // reference is sound. Since it sees only what keep left, maxNum 10 with 3 matches in a full
  // first page of 4096 leads to a second page.
  return PageThrough<R>(
      startID, maxNum, Kind::kPageSize, Kind::kGetMsg,
      [&](std::uint32_t start, std::uint32_t count) {
        auto page = ReadPage<Kind>(conn, deviceID, start, count);
        // Entries left out still count in the page's raw count and last id,
        // so the paging goes on as it would without the filter.
        if (page && keep) std::erase_if(page->Records, [&](const R& r) { return !keep(r); });
        return page;
      },
      conn->Log(), onPage);
}

Result<std::vector<data::VL2ImageEvent>> DefaultEventHandler::GetImageLog(const Conn& conn, std::uint32_t deviceID,
                                                                          std::uint32_t startID, std::uint32_t maxNum) {
  return ReadLog<ImageLogKind>(conn, deviceID, startID, maxNum);
}
// Reads a single page and sends start as given, whereas GetImageLog turns a start id into the id
// before it: startID 101 there matches start 100 here. The other Int reads differ from their full
// reads in the same way.
Result<Page<data::VL2ImageEvent>> DefaultEventHandler::GetImageLogInt(const Conn& conn, std::uint32_t deviceID,
                                                                      std::uint32_t start, std::uint32_t count) {
  return ReadPage<ImageLogKind>(conn, deviceID, start, count);
}
Result<std::vector<data::VL2JobCodeEvent>> DefaultEventHandler::GetJobCodeLog(const Conn& conn, std::uint32_t deviceID,
                                                                              std::uint32_t startID,
                                                                              std::uint32_t maxNum) {
  return ReadLog<JobCodeLogKind>(conn, deviceID, startID, maxNum);
}
Result<Page<data::VL2JobCodeEvent>> DefaultEventHandler::GetJobCodeLogInt(const Conn& conn, std::uint32_t deviceID,
                                                                          std::uint32_t start, std::uint32_t count) {
  return ReadPage<JobCodeLogKind>(conn, deviceID, start, count);
}
Result<std::vector<data::VL2TNAEvent>> DefaultEventHandler::GetTNALog(const Conn& conn, std::uint32_t deviceID,
                                                                      std::uint32_t startID, std::uint32_t maxNum) {
  return ReadLog<TNALogKind>(conn, deviceID, startID, maxNum);
}
Result<std::vector<data::VL2TNAEvent>> DefaultEventHandler::GetTNALogWhere(const Conn& conn, std::uint32_t deviceID,
                                                                           std::uint32_t startID, std::uint32_t maxNum,
                                                                           const TNAFilter& keep) {
  return ReadLog<TNALogKind>(conn, deviceID, startID, maxNum, keep);
}
Result<Page<data::VL2TNAEvent>> DefaultEventHandler::GetTNALogInt(const Conn& conn, std::uint32_t deviceID,
                                                                  std::uint32_t start, std::uint32_t count) {
  return ReadPage<TNALogKind>(conn, deviceID, start, count);
}
Result<std::vector<data::VL2TemperatureEvent>> DefaultEventHandler::GetTemperatureLog(const Conn& conn,
                                                                                      std::uint32_t deviceID,
                                                                                      std::uint32_t startID,
                                                                                      std::uint32_t maxNum) {
  return ReadLog<TemperatureLogKind>(conn, deviceID, startID, maxNum);
}
Result<Page<data::VL2TemperatureEvent>> DefaultEventHandler::GetTemperatureLogInt(const Conn& conn,
                                                                                  std::uint32_t deviceID,
                                                                                  std::uint32_t start,
                                                                                  std::uint32_t count) {
  return ReadPage<TemperatureLogKind>(conn, deviceID, start, count);
}

}  // namespace relvane::proto::command::event
