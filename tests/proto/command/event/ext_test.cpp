// The extended log: the parser of one page, record by record, and the
// paging loop over pages.

#include "proto/command/event/ext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/command/event/event.h"
#include "proto/packet/cmd/cmd.h"

namespace relvane::proto::command::event {
namespace {

using data::EventCode;
using util::conv::Bytes;
using util::conv::ByteWriter;

// Builds raw extended-log pages byte by byte and feeds them to the image, job code, attendance and
// temperature parsers, checking which records they select and which error text a cut or lying size
// gives. The paging tests replace the device with a scripted callable, so the loop's choice of
// start, count and stopping point can be read from the requests it made. The last tests check the
// headers and payloads of the event requests and the decoding of plain event replies. The byte
// helpers build on each other: a frame helper makes one Sub, Ext wraps frames into a record, and
// Cat joins records into a page.
struct Sub {
  std::uint32_t mask;
  Bytes data;
  std::optional<std::uint32_t> size;  // the frame's Size when it lies
};

// One raw record: header {id, mask 0, size of the frames} and the frames;
// `size` overrides the header's Size.
Bytes Ext(std::uint32_t id, const std::vector<Sub>& subs, std::optional<std::uint32_t> size = std::nullopt) {
  ByteWriter frames;
  for (const auto& s : subs) {
    // A frame's Size counts its data only, not the 8 bytes of mask and Size before it. An override
    // changes the number written but not the bytes that follow, which is how a test makes a frame
    // lie.
    frames.U32(s.mask).U32(s.size.value_or(static_cast<std::uint32_t>(s.data.size()))).Raw(s.data);
  }
  ByteWriter w;
  // The record's Size counts whole frames, their 8-byte headers included, but not its own 12
  // bytes. One frame with a 4-byte value gives Size 12 and a record of 24 bytes.
  w.U32(id).U32(0).U32(size.value_or(static_cast<std::uint32_t>(frames.Size()))).Raw(frames.Data());
  return w.Take();
}

// A page is its records back to back with nothing between them, so a parser finds the next record
// only through the sizes of the one before.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Sub Info(std::uint32_t ts, std::uint32_t dev, std::uint16_t code) {
  return {kExtInfo, util::record::Encode(data::VL2EventExtInfo{ts, dev, static_cast<EventCode>(code)})};
}
Sub User(const std::string& id) {
  // The user ID field has a fixed width of 32 bytes, padded with zeros. The id must fit in it,
  // because the copy goes by the id's own length.
  Bytes b(32, 0);
  std::copy(id.begin(), id.end(), b.begin());
  return {kExtUserID, b};
}
Sub U32(std::uint32_t mask, std::uint32_t v) { return {mask, ByteWriter().U32(v).Take()}; }
Sub Key(std::uint8_t k) { return {kExtTNAKey, Bytes{k}}; }
Sub Image(Bytes b) { return {kExtImage, std::move(b)}; }

TEST(ExtLogParser, SelectsTheRecordsOfItsKind) {
  const Bytes payload = Cat({
      Ext(11, {Info(100, 7, 0x1000), User("u1"), Image({1, 2, 3})}),
      Ext(12, {User("u2"), Image({})}),                               // no info: zero time, device, code
      Ext(13, {Info(101, 7, 0x1000), U32(kExtJobCode, 55)}),          // another kind only
      Ext(14, {Info(102, 7, 0x4504), Key(0), U32(kExtTemperature, 365)}),
      Ext(15, {Info(103, 7, 0x3201), Key(4), U32(kExtJobCode, 9)}),
      Ext(16, {}),                                                     // nothing at all
  });

  auto img = ParseImageLog(payload);
  ASSERT_TRUE(img) << img.error().Text();
  // RawCount and LastID cover every record of the page, selected or not: 16 has no frames and
  // still sets LastID. The paging loop goes on from these two values, so they must not depend on
  // the kind asked for.
  EXPECT_EQ(img->RawCount, 6u);
  EXPECT_EQ(img->LastID, 16u);
  ASSERT_EQ(img->Records.size(), 2u);
  EXPECT_EQ(img->Records[0].ID, 11u);
  EXPECT_EQ(img->Records[0].Timestamp, 100u);
  EXPECT_EQ(img->Records[0].DeviceID, 7u);
  EXPECT_EQ(img->Records[0].UserID.Text(), "u1");
  EXPECT_EQ(img->Records[0].Image, (Bytes{1, 2, 3}));
  EXPECT_EQ(img->Records[1].ID, 12u);
  EXPECT_EQ(img->Records[1].Timestamp, 0u);
  EXPECT_EQ(data::Value(img->Records[1].Code), 0u);
  // An image frame with no bytes still selects its record; what counts is that the frame is there,
  // not that it holds data.
  EXPECT_TRUE(img->Records[1].Image.empty());

  // Record 15 carries both a key and a job code, so it turns up in this log and in the attendance
  // log below.
  auto jobs = ParseJobCodeLog(payload);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->Records.size(), 2u);
  EXPECT_EQ(jobs->Records[0].ID, 13u);
  EXPECT_EQ(jobs->Records[0].JobCode, 55u);
  EXPECT_EQ(jobs->Records[1].JobCode, 9u);

  auto tna = ParseTNALog(payload);
  ASSERT_TRUE(tna) << tna.error().Text();
  // Record 14 has a key frame whose value is 0, which counts the same as having no key frame, so
  // only record 15 with key 4 is left.
  ASSERT_EQ(tna->Records.size(), 1u) << "key 0 and no key are not attendance entries";
  EXPECT_EQ(tna->Records[0].ID, 15u);
  EXPECT_EQ(tna->Records[0].TNAKey, 4);
  EXPECT_EQ(data::Value(tna->Records[0].Code), 0x3201);

  auto temp = ParseTemperatureLog(payload);
  ASSERT_TRUE(temp) << temp.error().Text();
  ASSERT_EQ(temp->Records.size(), 1u);
  EXPECT_EQ(temp->Records[0].Temperature, 365u);

  auto empty = ParseImageLog({});
  // An empty page is a valid result with zero counts, not an error.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->RawCount, 0u);
  EXPECT_EQ(empty->LastID, 0u);
}

TEST(ExtLogParser, SizesOfAnyValue) {
  // A foreign kind whose Size runs past the data is skipped to the end.
  auto p = ParseImageLog(Ext(1, {User("a"), Sub{kExtJobCode, {1, 2, 3, 4}, 0x7FFFFFFF}}));
  // The record's Size is 52 (a 40-byte user frame and 12 bytes of job code frame), while the job
  // code frame claims 0x7FFFFFFF. The image parser does not need that data, so running out while
  // skipping it is no failure.
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->RawCount, 1u);
  // A header Size smaller than the frames ends the record early: the rest
  // is read as the next record.
  auto early = ParseTemperatureLog(Cat({Ext(2, {U32(kExtTemperature, 1)}, 12), Ext(3, {U32(kExtTemperature, 2)})}));
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ(early->RawCount, 2u);
  // A Size that wraps the 32-bit count keeps reading frames until the data
  // ends, then fails; it never loops.
  auto wrap = ParseImageLog(Ext(4, {Sub{0x8000, {}, 0xFFFFFFF8}}, 16));
  // The frame's 8 header bytes plus 0xFFFFFFF8 make 2^32, which is 0 in 32 bits. The count
  // therefore stays below the record's 16, another frame header is expected, and no data is left
  // for it.
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().Text(), "Cannot convert the image event: Cannot unmarshall the sub header: EOF");
}

TEST(ExtLogParser, ShortRecordsFailWithTheirReason) {
  struct Case {
    const char* name;
    Bytes payload;
    int kind;  // 0 image, 1 job code, 2 TNA, 3 temperature
    std::string want;
  };
  // Offsets used by the cuts: record header 0-12, info frame 12-32 (8 of header, 12 of data), user
  // ID frame 32-72, image frame 72-84. Changing a frame here moves the numbers in the cases below.
  const Bytes rec = Ext(1, {Info(1, 2, 0x1000), User("abc"), Image({9, 9, 9, 9})});
  // The cut leaves the sizes already written untouched, so the record still promises 72 bytes of
  // frames. A cut where a field begins ends in "EOF" and one inside a field in "unexpected EOF",
  // except that a partly present user ID or image gives its message with no suffix.
  auto cut = [&](std::size_t n) { return Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(n)); };
  const Case cases[] = {
      {"header cut", cut(5), 0, "Cannot convert the image event: Cannot unmarshall VL2EventExtHeader: unexpected EOF"},
      {"frames promised, none there", cut(12), 0, "Cannot convert the image event: Cannot unmarshall the sub header: EOF"},
      {"frame cut", cut(15), 0, "Cannot convert the image event: Cannot unmarshall the sub header: unexpected EOF"},
      {"info cut", cut(25), 0, "Cannot convert the image event: Cannot unmarshall the ext info: unexpected EOF"},
      {"info missing", cut(20), 0, "Cannot convert the image event: Cannot unmarshall the ext info: EOF"},
      {"user id cut", cut(32 + 8 + 10), 0, "Cannot convert the image event: Cannot read user ID"},
      {"user id missing", cut(32 + 8), 0, "Cannot convert the image event: Cannot read user ID: EOF"},
      {"image cut", cut(rec.size() - 1), 0, "Cannot convert the image event: Cannot read image"},
      {"image missing", cut(rec.size() - 4), 0, "Cannot convert the image event: Cannot read image: EOF"},
      {"image larger than the reply", Ext(1, {Sub{kExtImage, {1}, 0xFFFFFFF0}}), 0,
       "Cannot convert the image event: Cannot read image"},
      {"job code cut", Ext(1, {Sub{kExtJobCode, {1, 2}, 4}}), 1,
       "Cannot convert the job code event: Cannot unmarshall the job code: unexpected EOF"},
      {"key missing", Ext(1, {Sub{kExtTNAKey, {}, 1}}), 2, "Cannot convert the tna event: Cannot unmarshall the TNA key: EOF"},
      {"temperature cut", Ext(1, {Sub{kExtTemperature, {1}, 4}}), 3,
       "Cannot convert the temperature event: Cannot unmarshall the temperature: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as success and changes only when the parser fails, so a case that parses by mistake
    // is caught by the assertion after the switch.
    util::err::Status st;
    // The parsers return different result types, so each branch carries over just the error.
    switch (c.kind) {
      case 0: {
        auto r = ParseImageLog(c.payload);
        if (!r) st = std::unexpected(r.error());
        break;
      }
      case 1: {
        auto r = ParseJobCodeLog(c.payload);
        if (!r) st = std::unexpected(r.error());
        break;
      }
      case 2: {
        auto r = ParseTNALog(c.payload);
        if (!r) st = std::unexpected(r.error());
        break;
      }
      default: {
        auto r = ParseTemperatureLog(c.payload);
        if (!r) st = std::unexpected(r.error());
        break;
      }
    }
    // This has to stop the test, since the next line reads an error that exists only on failure.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

// A scripted device for the paging loop: one page per request, in order.
struct Script {
  struct Answer {
    std::uint32_t raw = 0;
    std::uint32_t selected = 0;
    std::uint32_t lastID = 0;
    bool fail = false;
  };
  std::vector<Answer> answers;
  // The start and count of each request in order, noted before the answer is chosen, so failed and
  // surplus requests are recorded too.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
  int nextRecord = 0;

  util::err::Result<Page<int>> operator()(std::uint32_t start, std::uint32_t count) {
    asked.emplace_back(start, count);
    // A request beyond the script gets an empty page, which ends the loop; the surplus then shows
    // up as a mismatch in the recorded requests.
    if (asked.size() > answers.size()) return Page<int>{};
    const auto& a = answers[asked.size() - 1];
    if (a.fail) return std::unexpected(util::err::Error("Cannot get TNA log", util::err::Error("Timeout")));
    Page<int> p;
    // Numbers run on across pages, so a record's value equals its index in the joined result and
    // any reordering shows.
    for (std::uint32_t i = 0; i < a.selected; ++i) p.Records.push_back(nextRecord++);
    p.RawCount = a.raw;
    p.LastID = a.lastID;
    return p;
  }
};

TEST(ExtLogPaging, RequestsAndStops) {
  using Asked = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::uint32_t start, max, pageSize;
    std::vector<Script::Answer> answers;
    Asked want;
    std::size_t records;
  };
  const std::uint32_t kAll = 0xFFFFFFFF;
  // A start above 0 is sent as start - 1 (500 asks from 499), and each later request starts at the
  // previous page's LastID. The count is the larger of maximum and page size, but 0 stays 0. The
  // loop ends on a page shorter than the count, on enough records, or when LastID is not above the
  // start.
  const Case cases[] = {
      {"small maximum asks for a page, a short page ends", 0, 10, 4096, {{4096, 3, 5000}, {200, 4, 5200}},
       {{0, 4096}, {5000, 4096}}, 7},
      {"start 1 reads from the beginning", 1, 10, 1024, {{5, 1, 5}}, {{0, 1024}}, 1},
      {"start 500", 500, 10, 1024, {{5, 1, 505}}, {{499, 1024}}, 1},
      {"maximum 0 asks once with 0", 7, 0, 4096, {{9000, 9000, 9000}}, {{6, 0}}, 9000},
      {"a maximum above the page asks for itself", 0, 5000, 4096, {{5000, 5000, 5000}}, {{0, 5000}}, 5000},
      {"largest maximum", 0, kAll, 4096, {{10, 10, 10}}, {{0, kAll}}, 10},
      {"the maximum reached stops and cuts", 0, 10, 4096, {{4096, 12, 4096}}, {{0, 4096}}, 10},
      {"an empty page stops", 0, 10, 4096, {{4096, 2, 4096}, {0, 0, 0}}, {{0, 4096}, {4096, 4096}}, 2},
      {"more raw records than asked go on", 0, 10, 1024, {{2000, 1, 2000}, {3, 1, 2003}},
       {{0, 1024}, {2000, 1024}}, 2},
      {"a device that does not advance stops", 100, 10, 1024, {{1024, 0, 99}}, {{99, 1024}}, 0},
      {"the same id again stops", 0, 10, 1024, {{1024, 1, 50}, {1024, 1, 50}}, {{0, 1024}, {50, 1024}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.answers, {}, 0};
    // Passed by reference so that the requests are recorded in this object, where the checks below
    // read them.
    auto r = PageThrough<int>(c.start, c.max, c.pageSize, "Cannot get TNA log", std::ref(s), util::log::Entry());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(s.asked, c.want);
    // The result is cut to the maximum (12 selected records become 10), while a repeated LastID
    // still keeps the records of the page that brought it.
    EXPECT_EQ(r->size(), c.records);
    for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], static_cast<int>(i)) << "records in page order";
  }
}

TEST(ExtLogPaging, AFailedPageFailsTheRead) {
  // The first page is full and yields 3 of the 10 records, so a second request is needed. Its
  // failure discards those 3 instead of returning a partial log.
  Script s{{{4096, 3, 4096}, {0, 0, 0, true}}, {}, 0};
  auto r = PageThrough<int>(0, 10, 4096, "Cannot get TNA log", std::ref(s), util::log::Entry());
  ASSERT_FALSE(r);
  // The prefix appears twice because the page's own error already carries it and the loop wraps it
  // once more.
  EXPECT_EQ(r.error().Text(), "Cannot get TNA log: Cannot get TNA log: Timeout");
}

TEST(ExtLogPaging, ADeviceThatAlwaysAdvancesIsCut) {
  std::uint32_t calls = 0;
  auto endless = [&](std::uint32_t start, std::uint32_t count) -> util::err::Result<Page<int>> {
    ++calls;
    // Each page is full, advances and selects nothing, so none of the usual stopping rules applies
    // and only the page limit ends the loop. The read still succeeds.
    return Page<int>{{}, count, start + count};
  };
  auto r = PageThrough<int>(0, 10, 1024, "Cannot get image log", endless, util::log::Entry());
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, kMaxPages);
}

TEST(EventRequests, HeaderFieldsAndPayload) {
  namespace cmd = proto::packet::cmd;
  struct Case {
    const char* name;
    proto::packet::SimplePacket p;
    cmd::Command command;
    std::uint16_t code;
    std::uint32_t param1, param2;
    std::size_t payload;
  };
  std::vector<data::VL2EventFilter> three(3);
  three[1].UserID = data::VL2UserID::Of("x");
  // The plain log requests turn start 100 into 99 and leave 0 at 0. The extended request sends its
  // start of 10 unchanged, because the paging loop has already made that step.
  const Case cases[] = {
      {"log from 0", request::GetLog(5, 0, 0), cmd::VL2_CMD_GET_LOG, 0, 0, 0, 0},
      {"log from 1", request::GetLog(5, 1, 7), cmd::VL2_CMD_GET_LOG, 0, 0, 7, 0},
      {"log from 100", request::GetLog(5, 100, 0xFFFFFFFF), cmd::VL2_CMD_GET_LOG, 0, 99, 0xFFFFFFFF, 0},
      {"three filters", request::GetLogWithFilter(5, 100, 3, three), cmd::VL2_CMD_SEARCH_LOG, 0, 99, 3, 132},
      {"no filter", request::GetLogWithFilter(5, 0, 3, {}), cmd::VL2_CMD_SEARCH_LOG, 0, 0, 3, 0},
      {"clear", request::ClearLog(5), cmd::VL2_CMD_CLEAR_LOG, 0, 0, 0, 0},
      {"monitoring on", request::EnableMonitoring(5), cmd::VL2_CMD_START_LOG_MON, 0, 0, 1, 0},
      {"monitoring off", request::DisableMonitoring(5), cmd::VL2_CMD_STOP_LOG_MON, 0, 0, 0, 0},
      {"extended page", request::GetLogExt(5, RequestKinds<ImageLogKind>(), 10, 1024), cmd::VL2_CMD_GET_LOG_EXT,
       0x103, 10, 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& h = c.p.Header;
    EXPECT_EQ(h.DeviceID, 5u);
    EXPECT_EQ(h.Command, c.command);
    EXPECT_EQ(h.Code, c.code);
    EXPECT_EQ(h.Param1, c.param1);
    EXPECT_EQ(h.Param2, c.param2);
    EXPECT_EQ(h.TotalNo, 1);
    EXPECT_EQ(h.PayloadSize, c.payload);
    EXPECT_EQ(c.p.Data().size(), c.payload);
  }
  auto p = request::GetLogWithFilter(5, 0, 0, three);
  // Byte 44 is the first byte of the second filter, the one given a user ID, so a filter's record
  // begins with that field; three filters make the 132 bytes expected above.
  EXPECT_EQ(p.Data()[44], 'x') << "filters in list order, 44 bytes each";
  // The four kinds share the bits 0x03 and add one bit of their own: 0x100, 0x80, 0x40 or 0x200.
  EXPECT_EQ(RequestKinds<JobCodeLogKind>(), 0x83);
  EXPECT_EQ(RequestKinds<TNALogKind>(), 0x43);
  EXPECT_EQ(RequestKinds<TemperatureLogKind>(), 0x203);
}

TEST(EventReplies, WholeRecordsUpToTheMaximum) {
  Bytes payload;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto b = util::record::Encode(data::VL2Event{.ID = id});
    payload.insert(payload.end(), b.begin(), b.end());
  }
  payload.push_back(0xAA);  // a remainder carries no record
  struct Case {
    std::uint32_t max;
    std::size_t want;
  };
  // A maximum of 0 means no limit. 0x80000000 must act as a large number and not as a negative
  // one, so all three events come back.
  for (auto c : {Case{0, 3}, Case{2, 2}, Case{3, 3}, Case{0xFFFFFFFF, 3}, Case{0x80000000, 3}}) {
    auto ev = DecodeEvents(payload, c.max);
    ASSERT_EQ(ev.size(), c.want) << c.max;
    for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].ID, i + 1);
  }
  EXPECT_TRUE(DecodeEvents({}, 0).empty());
}

}  // namespace
}  // namespace relvane::proto::command::event
