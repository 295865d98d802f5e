#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "proto/command/event/data/event.h"
#include "util/conv/bytes.h"
#include "util/err/error.h"
#include "util/log/log.h"

// The extended event log: each entry is a header {ID, Mask, Size} and
// sub-records {Mask, Size, data} of several kinds (time, device and code;
// user; attendance key; job code; image; temperature). A read asks for the
// kinds it needs and keeps the entries that carry its own kind; a paging loop
// repeats the read from the last entry's id until it has what the caller
// asked for.
namespace relvane::proto::command::event {

// Sub-record kinds.
inline constexpr std::uint32_t kExtInfo = 0x1;
inline constexpr std::uint32_t kExtUserID = 0x2;
inline constexpr std::uint32_t kExtTNAKey = 0x40;
inline constexpr std::uint32_t kExtJobCode = 0x80;
inline constexpr std::uint32_t kExtImage = 0x100;
inline constexpr std::uint32_t kExtTemperature = 0x200;

// One page of an extended log read: the records that carry the read's own
// kind, in reply order, how many raw records the reply held, and the id of
// the last of them (0 when there was none).
template <typename R>
struct Page {
  std::vector<R> Records;
  std::uint32_t RawCount = 0;
  std::uint32_t LastID = 0;
};

// The four reads differ only in these: the record, the sub-record kind of
// their own, the page size, and the texts of a failed read and of a record
// that cannot be read.
template <typename R, std::uint32_t Own, std::uint32_t PageSize>
struct LogKind {
  using Record = R;
  static constexpr std::uint32_t kOwn = Own;
  static constexpr std::uint32_t kPageSize = PageSize;
};
struct ImageLogKind : LogKind<data::VL2ImageEvent, kExtImage, 1024> {
  static constexpr const char* kGetMsg = "Cannot get image log";
  static constexpr const char* kConvertMsg = "Cannot convert the image event";
};
struct JobCodeLogKind : LogKind<data::VL2JobCodeEvent, kExtJobCode, 4096> {
  static constexpr const char* kGetMsg = "Cannot get job code log";
  static constexpr const char* kConvertMsg = "Cannot convert the job code event";
};
struct TNALogKind : LogKind<data::VL2TNAEvent, kExtTNAKey, 4096> {
  static constexpr const char* kGetMsg = "Cannot get TNA log";
  static constexpr const char* kConvertMsg = "Cannot convert the tna event";
};
struct TemperatureLogKind : LogKind<data::VL2TemperatureEvent, kExtTemperature, 4096> {
  static constexpr const char* kGetMsg = "Cannot get temperature log";
  static constexpr const char* kConvertMsg = "Cannot convert the temperature event";
};

// The kinds a read of this log asks for: its own, the user and the extended
// information.
template <typename Kind>
constexpr std::uint16_t RequestKinds() {
  return static_cast<std::uint16_t>(Kind::kOwn | kExtUserID | kExtInfo);
}

// The whole reply of one page, record by record. A record that cannot be
// read fails the page with "Cannot convert the <kind> event" in front of the
// reason.
util::err::Result<Page<data::VL2ImageEvent>> ParseImageLog(util::conv::ByteSpan payload);
util::err::Result<Page<data::VL2JobCodeEvent>> ParseJobCodeLog(util::conv::ByteSpan payload);
util::err::Result<Page<data::VL2TNAEvent>> ParseTNALog(util::conv::ByteSpan payload);
util::err::Result<Page<data::VL2TemperatureEvent>> ParseTemperatureLog(util::conv::ByteSpan payload);

// A paging loop stops after this many pages even when the device keeps
// sending full pages.
inline constexpr std::uint32_t kMaxPages = 65536;

// The paging loop over a page reader read(start, count): counts of pageSize
// for small maxima, the maximum itself otherwise (0 reads once with 0). It
// goes on from the last id of each full page until it has maxNum records, and
// stops at a page that is not full, at a page whose last id does not pass the
// start it was asked from (a device that does not advance), or after
// kMaxPages pages. Returns at most maxNum records (all when it is 0). A page
// that fails fails the whole read, wrapped once more in getMsg.
template <typename R>
util::err::Result<std::vector<R>> PageThrough(
    std::uint32_t startID, std::uint32_t maxNum, std::uint32_t pageSize, const char* getMsg,
    const std::function<util::err::Result<Page<R>>(std::uint32_t start, std::uint32_t count)>& read,
    const util::log::Entry& log, const std::function<void(std::uint32_t, const Page<R>&)>& onPage = {}) {
  const std::uint32_t count = (maxNum > 0 && maxNum < pageSize) ? pageSize : maxNum;
  std::uint32_t next = startID == 0 ? 0 : startID - 1;
  std::vector<R> result;
  for (std::uint32_t pages = 1;; ++pages) {
    auto page = read(next, count);
    if (!page) {
      auto e = util::err::Wrap(getMsg, page.error());
      log.Failure(e);
      return std::unexpected(e);
    }
    if (onPage) onPage(next, *page);
    result.insert(result.end(), std::make_move_iterator(page->Records.begin()),
                  std::make_move_iterator(page->Records.end()));
    if (page->RawCount == 0 || maxNum == 0 || page->RawCount < count) break;
    if (result.size() >= maxNum) {
      util::log::TraceLogger.Printf("Reach the maxNumOfLog: {} {}", result.size(), maxNum);
      break;
    }
    if (page->LastID <= next) {
      log.Warnf("The device does not advance past {}: stop reading", next);
      break;
    }
    if (pages >= kMaxPages) {
      log.Warnf("Stop reading after {} pages", pages);
      break;
    }
    next = page->LastID;
  }
  if (maxNum != 0 && result.size() > maxNum) result.resize(maxNum);
  return result;
}

}  // namespace relvane::proto::command::event
