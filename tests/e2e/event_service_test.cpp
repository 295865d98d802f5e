// The event service end to end: simulated devices with event logs on the
// gateway's device server, calls and real-time streams through a TLS
// client; what the devices received and what the client got.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/command/event/data/event.h"
#include "proto/packet/cmd/cmd.h"
#include "service/event/event.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "tools/devsim/events.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::event::data::EventCode;
using proto::command::event::data::VL2Event;
using proto::command::event::data::VL2EventConfig;
using proto::command::event::data::VL2EventFilter;
using tools::devsim::Bytes;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;
namespace devsim = tools::devsim;

// Selects the event configuration among a device's stored records. The tests use it with
// ConfigSpace::kNormal to read what SetImageFilter stored and to plant a record of their own.
constexpr std::uint32_t kEventConfigMask = 0x800000;

// Builds a log record whose entity bytes are given one by one. Bytes not given stay zero, and the
// list must fit EntityID. The timestamp follows from the id, so record 1 has 1700000001, which the
// first test expects.
VL2Event Rec(std::uint32_t id, std::uint16_t code, std::initializer_list<std::uint8_t> entity,
             std::uint32_t device = 0, std::uint8_t key = 0, std::uint8_t flag = 0) {
  VL2Event e{.ID = id, .Timestamp = 1700000000 + id, .DeviceID = device, .Code = static_cast<EventCode>(code),
             .TNAKey = key, .Flag = flag};
  std::size_t i = 0;
  for (auto b : entity) e.EntityID[i++] = b;
  return e;
}

// A record whose entity is a user id in text. The text must fit EntityID; a shorter one is
// followed by the zeros Rec left, and one of 32 characters fills the field with no terminator.
VL2Event Text(std::uint32_t id, std::uint16_t code, const std::string& user, std::uint32_t device = 0) {
  VL2Event e = Rec(id, code, {}, device);
  std::copy(user.begin(), user.end(), e.EntityID.begin());
  return e;
}

// Two devices allow tests of filters by device and of calls to several devices where one fails.
// Image filters are mostly tested on the second, log reads on the first.
class EventServiceTest : public ServiceTest<qnex::event::Event> {
 protected:
  // Both devices must be connected before a test starts, since a call to a device without a
  // connection is answered with NOT_FOUND.
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 3001);
    dev2 = ConnectDevice(gw, 3002, 2, true);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

// The log filled at the start serves the whole test: plain reads, a filtered search and then, with
// 1200 more records, the image read. ClearLog empties it near the end, so steps that need records
// belong before that.
TEST_F(EventServiceTest, LogsEntityViewsFiltersAndImages) {
  // The records go straight into the simulated device's log and are not pushed as real-time
  // events.
  auto log = devsim::Events(*dev1);
  log->Add(Rec(1, 0x5000, {1, 0, 0, 0}, 3001));                       // door 1
  log->Add(Text(2, 0x1000, "1234", 3001));                            // a user
  log->Add(Rec(3, 0x1000, {0xFF, 0x31, 0x32, 0x33}, 3001));           // not text
  log->Add(Rec(4, 0x1102, {0xAA, 0xBB}, 3001, 1));                     // card, key 1
  log->Add(Rec(5, 0x3201, {}, 3001, 2, 1));                            // whole code, key 2, image
  log->Add(Rec(6, 0x3F00, {0x44, 0x43, 0x42, 0x41, 1, 0, 0xFF}, 3001));  // input
  log->Add(Rec(7, 0x9801, {9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 2, 0}, 3001));  // intrusion alarm
  log->Add(Rec(8, 0xA000, {5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, 3001));  // interlock

  qnex::event::GetLogRequest req;
  req.set_deviceid(3001);
  qnex::event::GetLogResponse resp;
  // A ClientContext serves one call, hence a new one for each call below, while requests and
  // responses are used again.
  auto ctx = Ctx();
  auto st = stub->GetLog(ctx.get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.events_size(), 8);
  const auto& ev = resp.events();
  // The entity bytes are read as a little-endian number, 1 0 0 0 giving 1. With a door's event
  // code they are not offered as a user id.
  EXPECT_EQ(ev[0].entityid(), 1u);
  EXPECT_EQ(ev[0].userid(), "");
  EXPECT_EQ(ev[0].eventcode(), 0x5000u);
  EXPECT_EQ(ev[0].timestamp(), 1700000001u);
  EXPECT_EQ(ev[0].deviceid(), 3001u);
  // For a user's event the text becomes the user id and the number stays 0, so a client does not
  // see the digits as a meaningless integer.
  EXPECT_EQ(ev[1].entityid(), 0u);
  EXPECT_EQ(ev[1].userid(), "1234");
  // The same event code, but 0xFF is not text. The four bytes are then given as a number, lowest
  // byte first: FF 31 32 33 becomes 0x333231FF.
  EXPECT_EQ(ev[2].entityid(), 0x333231FFu);
  EXPECT_EQ(ev[2].userid(), "");
  // The code is split into main code and subcode: 0x1102 gives 0x1100 and 2.
  EXPECT_EQ(ev[3].eventcode(), 0x1100u);
  EXPECT_EQ(ev[3].subcode(), 2u);
  // Card data is the full 32 bytes of the field, although the record set just the first two.
  EXPECT_EQ(ev[3].carddata().size(), 32u);
  EXPECT_EQ(static_cast<std::uint8_t>(ev[3].carddata()[1]), 0xBB);
  EXPECT_EQ(ev[3].userid(), "");
  EXPECT_EQ(ev[3].tnakey(), qnex::tna::KEY_1);
  // Record 4 has key 1 and flag 0, and counts as changed on the device. Record 5 below has a key
  // too, but its flag 1 turns this off and marks an image instead.
  EXPECT_TRUE(ev[3].changedondevice());
  // This code is not split: 0x3201 stays whole and the subcode is 0.
  EXPECT_EQ(ev[4].eventcode(), 0x3201u);
  EXPECT_EQ(ev[4].subcode(), 0u);
  EXPECT_EQ(ev[4].tnakey(), qnex::tna::KEY_2);
  EXPECT_FALSE(ev[4].changedondevice());
  EXPECT_TRUE(ev[4].hasimage());
  ASSERT_TRUE(ev[5].has_inputinfo());
  // The bytes 44 43 42 41 are the device id, lowest first, and the next one is the port. The value
  // is a signed byte, so 0xFF reads as -1.
  EXPECT_EQ(ev[5].inputinfo().iodeviceid(), 0x41424344u);
  EXPECT_EQ(ev[5].inputinfo().port(), 1u);
  EXPECT_EQ(static_cast<int>(ev[5].inputinfo().value()), -1);
  ASSERT_TRUE(ev[6].has_alarmzoneinfo());
  // The zone id is given as the entity id as well. Door 8, device 7 and port 2 follow it in the
  // record.
  EXPECT_EQ(ev[6].entityid(), 9u);
  EXPECT_EQ(ev[6].alarmzoneinfo().doorid(), 8u);
  EXPECT_EQ(ev[6].alarmzoneinfo().iodeviceid(), 7u);
  EXPECT_EQ(ev[6].alarmzoneinfo().port(), 2u);
  ASSERT_TRUE(ev[7].has_interlockzoneinfo());
  EXPECT_EQ(ev[7].interlockzoneinfo().zoneid(), 5u);
  // After zone 5 the record has the door slots 3, 0 and 7. The empty slot is left out and the
  // doors behind it are kept, so the list is 3 and 7.
  EXPECT_EQ(std::vector<std::uint32_t>(ev[7].interlockzoneinfo().doorids().begin(),
                                       ev[7].interlockzoneinfo().doorids().end()),
            (std::vector<std::uint32_t>{3, 7}));
  // Records read from the log carry no temperature; the real-time test below gets one with a
  // pushed event.
  for (const auto& e : ev) EXPECT_EQ(e.temperature(), 0u);

  // Start id 3 and a maximum: the device is asked from 2.
  dev1->ClearLog();
  req.set_starteventid(3);
  req.set_maxnumoflog(2);
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->GetLog(ctx2.get(), req, &resp).ok());
  ASSERT_EQ(resp.events_size(), 2);
  EXPECT_EQ(resp.events(0).id(), 3u);
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_GET_LOG);
  ASSERT_TRUE(sent);
  // The device returns what comes after the id in Param1, so start id 3 is sent as 2 and event 3
  // is the first one back. Param2 is the maximum number of records.
  EXPECT_EQ(sent->header.Param1, 2u);
  EXPECT_EQ(sent->header.Param2, 2u);

  // Filters reach the device converted, every value whole.
  qnex::event::GetLogWithFilterRequest freq;
  freq.set_deviceid(3001);
  auto* f = freq.add_filters();
  // 32 characters fill the field completely, which shows that no room is lost to a terminator.
  f->set_userid(std::string(32, 'u'));
  f->set_eventcode(0x2345);
  f->set_starttime(10);
  f->set_endtime(20);
  f->set_tnakey(qnex::tna::KEY_16);
  // Filters are alternatives. The first matches no record in the log and the second matches the
  // one of user 1234, so one event comes back; if a record had to pass both, there would be none.
  freq.add_filters()->set_userid("1234");
  qnex::event::GetLogWithFilterResponse fresp;
  auto ctx3 = Ctx();
  st = stub->GetLogWithFilter(ctx3.get(), freq, &fresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(fresp.events_size(), 1);
  EXPECT_EQ(fresp.events(0).userid(), "1234");
  sent = dev1->WaitForCommand(cmd::VL2_CMD_SEARCH_LOG);
  ASSERT_TRUE(sent);
  // Two filters of 44 bytes each. The decode below reads the first of them from the front of the
  // payload.
  ASSERT_EQ(sent->payload.size(), 88u);
  auto first = util::record::Decode<VL2EventFilter>(sent->payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->UserID.Text(), std::string(32, 'u'));
  EXPECT_EQ(proto::command::event::data::Value(first->Code), 0x2345);
  EXPECT_EQ(first->Start, 10u);
  EXPECT_EQ(first->End, 20u);
  EXPECT_EQ(first->TNAKey, 16);

  // Images through the extended read, two pages.
  for (std::uint32_t i = 100; i < 1300; ++i) {
    // Ids 100 to 1299 are added and every 400th gets an image: 400, 800 and 1200. The many records
    // without one force the gateway to read on past the first page.
    devsim::LogEntry e{.Event = Text(i, 0x1000, "img" + std::to_string(i), 3001)};
    if (i % 400 == 0) e.Image = Bytes(2000, static_cast<std::uint8_t>(i));
    log->Add(std::move(e));
  }
  dev1->ClearLog();
  qnex::event::GetImageLogRequest ireq;
  ireq.set_deviceid(3001);
  ireq.set_maxnumoflog(10);
  qnex::event::GetImageLogResponse iresp;
  auto ctx4 = Ctx();
  st = stub->GetImageLog(ctx4.get(), ireq, &iresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Three images although ten were allowed. Record 5 has the image flag but no image bytes, and is
  // not among them.
  ASSERT_EQ(iresp.imageevents_size(), 3);
  EXPECT_EQ(iresp.imageevents(0).id(), 400u);
  EXPECT_EQ(iresp.imageevents(0).userid(), "img400");
  // The image bytes were made from the id cut to one byte, 144 for id 400, so a picture attached
  // to the wrong event would be noticed.
  EXPECT_EQ(iresp.imageevents(0).jpgimage(), std::string(2000, static_cast<char>(400 % 256)));
  EXPECT_EQ(iresp.imageevents(2).id(), 1200u);
  // The exact count relies on the ClearLog of the device's requests above.
  EXPECT_EQ(dev1->Requests(cmd::VL2_CMD_GET_LOG_EXT).size(), 2u);

  // Clearing; unknown devices.
  qnex::event::ClearLogRequest creq;
  creq.set_deviceid(3001);
  qnex::event::ClearLogResponse cresp;
  auto ctx5 = Ctx();
  ASSERT_TRUE(stub->ClearLog(ctx5.get(), creq, &cresp).ok());
  EXPECT_EQ(log->Size(), 0u);
  // The id is the one thing changed in the request. Further down it is set back to 3001, because
  // the next step needs a connected device that reports an error.
  req.set_deviceid(4242);
  auto ctx6 = Ctx();
  st = stub->GetLog(ctx6.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot get connection");

  // A device that fails the read: Internal with the command's text.
  dev1->SetFault(cmd::VL2_CMD_GET_LOG, Fault{.code = devsim::kCodeInvalidParam});
  req.set_deviceid(3001);
  auto ctx7 = Ctx();
  st = stub->GetLog(ctx7.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // Only the start of the message is fixed here; what follows it is left open.
  EXPECT_EQ(st.error_message().rfind("Cannot get log: Cannot receive multiple async packets", 0), 0u)
      << st.error_message();
}

TEST_F(EventServiceTest, ImageFiltersMonitoringAndMultiDeviceCalls) {
  // Sends pairs of event code and schedule id as the device's whole filter list and returns the
  // status, so that refusals can be tested with it as well.
  auto set = [&](std::uint32_t id, std::vector<std::pair<std::uint32_t, std::uint32_t>> filters) {
    qnex::event::SetImageFilterRequest req;
    req.set_deviceid(id);
    for (auto [code, sched] : filters) {
      auto* f = req.add_filters();
      f->set_eventcode(code);
      f->set_scheduleid(sched);
    }
    qnex::event::SetImageFilterResponse resp;
    auto ctx = Ctx();
    return stub->SetImageFilter(ctx.get(), req, &resp);
  };
  auto get = [&](std::uint32_t id, qnex::event::GetImageFilterResponse* resp) {
    qnex::event::GetImageFilterRequest req;
    req.set_deviceid(id);
    auto ctx = Ctx();
    return stub->GetImageFilter(ctx.get(), req, resp);
  };
  ASSERT_TRUE(set(3002, {{0x1234, 5}, {0x5000, 0}}).ok());
  // Looks at the record in the device itself, so a mistake made the same way in writing and
  // reading cannot hide.
  auto rec = util::record::Decode<VL2EventConfig>(*dev2->State().Config(ConfigSpace::kNormal, kEventConfigMask));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->NumImageEventFilter, 2u);
  // A filter stores just the upper byte of the code: 0x1234 is kept as 0x12 and comes back as
  // 0x1200. The subcode is lost on the way.
  EXPECT_EQ(rec->ImageEventFilter[0].MainEventCode, 0x12);
  EXPECT_EQ(rec->ImageEventFilter[0].ScheduleID, 5u);
  qnex::event::GetImageFilterResponse got;
  ASSERT_TRUE(get(3002, &got).ok());
  ASSERT_EQ(got.filters_size(), 2);
  EXPECT_EQ(got.filters(0).eventcode(), 0x1200u);
  EXPECT_EQ(got.filters(0).scheduleid(), 5u);
  EXPECT_EQ(got.filters(1).eventcode(), 0x5000u);

  // An empty list clears the device's filters; 33 are refused before any
  // device is looked up.
  ASSERT_TRUE(set(3002, {}).ok());
  ASSERT_TRUE(get(3002, &got).ok());
  EXPECT_EQ(got.filters_size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many(33, {0x1000, 1});
  // Device 4242 has no connection, so INVALID_ARGUMENT rather than NOT_FOUND shows which check
  // comes first.
  auto st = set(4242, many);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Too many event filters: 33 > 32");

  // A device whose record claims more than 32 filters answers the 32 it has.
  VL2EventConfig wide;
  // The count says 200 while the record has room for 32 filters. It is written directly into the
  // device because the call itself refuses more than 32.
  wide.NumImageEventFilter = 200;
  dev1->State().SetConfig(ConfigSpace::kNormal, kEventConfigMask, util::record::Encode(wide));
  got.Clear();
  ASSERT_TRUE(get(3001, &got).ok());
  EXPECT_EQ(got.filters_size(), 32);

  // Every single/Multi pair follows the multi-device convention.
  using S = qnex::event::Event::Stub;
  // dev1 plays the device that succeeds and dev2 the one that fails. The last pair takes its
  // setter as a generic lambda since the single and the Multi request are different types with the
  // same add_filters.
  CheckPairs({Pair("EnableMonitoring", cmd::VL2_CMD_START_LOG_MON, *stub, &S::EnableMonitoring,
                   &S::EnableMonitoringMulti),
              Pair("DisableMonitoring", cmd::VL2_CMD_STOP_LOG_MON, *stub, &S::DisableMonitoring,
                   &S::DisableMonitoringMulti),
              Pair("ClearLog", cmd::VL2_CMD_CLEAR_LOG, *stub, &S::ClearLog, &S::ClearLogMulti),
              Pair("SetImageFilter", cmd::VL2_CMD_SET_CONFIG, *stub, &S::SetImageFilter, &S::SetImageFilterMulti,
                   [](auto& req) { req.add_filters()->set_eventcode(0x2200); })},
             {.ok = *dev1, .failing = *dev2});
  // The pair above wrote one filter with code 0x2200 to dev1. It must replace the record that
  // claimed 200, count included.
  rec = util::record::Decode<VL2EventConfig>(*dev1->State().Config(ConfigSpace::kNormal, kEventConfigMask));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->NumImageEventFilter, 1u);
  EXPECT_EQ(rec->ImageEventFilter[0].MainEventCode, 0x22);

  // The single switches, and a device that never answers.
  qnex::event::EnableMonitoringRequest on;
  on.set_deviceid(3001);
  qnex::event::EnableMonitoringResponse onResp;
  auto ctx = Ctx();
  ASSERT_TRUE(stub->EnableMonitoring(ctx.get(), on, &onResp).ok());
  // The simulated device's own switch is checked, not just the status of the call, and again after
  // it is turned off.
  EXPECT_TRUE(devsim::Events(*dev1)->Monitoring());
  qnex::event::DisableMonitoringRequest off;
  off.set_deviceid(3001);
  qnex::event::DisableMonitoringResponse offResp;
  auto ctx2 = Ctx();
  ASSERT_TRUE(stub->DisableMonitoring(ctx2.get(), off, &offResp).ok());
  EXPECT_FALSE(devsim::Events(*dev1)->Monitoring());
  // This fault is limited to one command of dev2; its link stays up, so the call fails by timeout
  // and not for want of a connection.
  dev2->SetFault(cmd::VL2_CMD_START_LOG_MON, Fault{.noReply = true});
  on.set_deviceid(3002);
  auto ctx3 = Ctx();
  st = stub->EnableMonitoring(ctx3.get(), on, &onResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Cannot receive multiple async packets: Timeout for receiving async packets");
}

// A client's end of a real-time stream, read on a thread of its own.
class Subscription {
 public:
  // Opens the stream and starts the reading thread. The thread starts in the body, when all
  // members exist, including the mutex declared after it. The two-minute deadline keeps a stream
  // that hangs from blocking the test run for good.
  Subscription(qnex::event::Event::Stub& stub, std::int32_t queueSize, std::vector<std::uint32_t> devices = {},
               std::vector<std::uint32_t> codes = {}) {
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(queueSize);
    for (auto d : devices) req.add_deviceids(d);
    for (auto c : codes) req.add_eventcodes(c);
    ctx_.set_deadline(std::chrono::system_clock::now() + 2min);
    reader_ = stub.SubscribeRealtimeLog(&ctx_, req);
    // Waits until the gateway has answered the call. The tests push events right after
    // construction and count on the subscription being in place by then.
    reader_->WaitForInitialMetadata();
    thread_ = std::thread([this] {
      qnex::event::EventLog e;
      // Read blocks without the lock, which is taken just to store an event. WaitFor and Ended can
      // therefore look at the state while the stream is quiet.
      while (reader_->Read(&e)) {
        std::lock_guard lk(mu_);
        events_.push_back(e);
      }
      // Finish is called after Read has returned false, and it too runs outside the lock. Status
      // and ended_ are then set under one lock, so whoever sees ended_ also sees the final status.
      auto st = reader_->Finish();
      std::lock_guard lk(mu_);
      final_ = st;
      ended_ = true;
    });
  }
  // The cancel makes a blocked Read return false; without it the join could wait until the
  // deadline. Joining here also keeps the thread from using members that are being destroyed.
  ~Subscription() {
    ctx_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy of what has come once there are n events, the stream has ended or the time is
  // up. The result may be shorter or longer than n, so callers check its size.
  std::vector<qnex::event::EventLog> WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    Eventually(
        [&] {
          std::lock_guard lk(mu_);
          return events_.size() >= n || ended_;
        },
        timeout);
    std::lock_guard lk(mu_);
    return events_;
  }
  // Gives the final status, or nothing if the stream is still open when the time is up.
  std::optional<grpc::Status> Ended(std::chrono::milliseconds timeout = 10s) {
    Eventually(
        [&] {
          std::lock_guard lk(mu_);
          return ended_;
        },
        timeout);
    std::lock_guard lk(mu_);
    if (!ended_) return std::nullopt;
    return final_;
  }
  // Asks for the end and does not wait for it; Ended does the waiting.
  void Cancel() { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<qnex::event::EventLog>> reader_;
  std::thread thread_;
  // Guards events_, ended_ and final_, which the reading thread writes and the test reads.
  std::mutex mu_;
  std::vector<qnex::event::EventLog> events_;
  bool ended_ = false;
  grpc::Status final_;
};

TEST_F(EventServiceTest, RealtimeSubscriptions) {
  Subscription all(*stub, 64);
  // Both conditions must hold, and the code is compared by its main part: 0x5003 from 3002 passes.
  // Event 3 has the wrong code and event 4 the wrong device.
  Subscription doorsOf2(*stub, 64, {3002}, {0x5000});
  Subscription quiet(*stub, 0);

  // The last argument is the temperature, 365, which the subscriber must find in the event.
  ASSERT_TRUE(devsim::PushEvent(*dev1, Text(1, 0x1000, "ann", 3001), 365));
  ASSERT_TRUE(devsim::PushEvent(*dev2, Rec(2, 0x5003, {4, 0, 0, 0}, 3002)));
  ASSERT_TRUE(devsim::PushEvent(*dev2, Rec(3, 0x1000, {}, 3002)));
  ASSERT_TRUE(devsim::PushEvent(*dev1, Rec(4, 0x5000, {}, 3001)));

  auto got = all.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  // Events of two devices come over separate links and may arrive in any order, so they are looked
  // up by id and not by position.
  std::map<std::uint32_t, qnex::event::EventLog> byID;
  for (const auto& e : got) byID[e.id()] = e;
  EXPECT_EQ(byID[1].temperature(), 365u);
  EXPECT_EQ(byID[1].userid(), "ann");
  EXPECT_EQ(byID[2].entityid(), 4u);
  EXPECT_EQ(byID[2].subcode(), 3u);
  auto doors = doorsOf2.WaitFor(1);
  ASSERT_EQ(doors.size(), 1u);
  EXPECT_EQ(doors[0].id(), 2u);
  // A negative check has to wait a while. The stream stays open here, so its silence is not that
  // of an ended call.
  EXPECT_TRUE(quiet.WaitFor(1, 300ms).empty()) << "a queue of size 0 delivers nothing";

  // The client ends a subscription, quiet or not: the gateway ends the call
  // and releases the channel.
  quiet.Cancel();
  // The client sees its own cancel as CANCELLED. The gateway notices on its side at its own time,
  // which is why its log is waited for next.
  auto ended = quiet.Ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(gw.WaitForLog("The client has ended the realtime monitoring"));
  all.Cancel();
  ASSERT_TRUE(all.Ended());

  // The remaining subscription still gets what passes its filters.
  ASSERT_TRUE(devsim::PushEvent(*dev2, Rec(5, 0x5001, {}, 3002)));
  doors = doorsOf2.WaitFor(2);
  ASSERT_EQ(doors.size(), 2u);
  // Event 3 went out earlier over the same link as event 5. Finding 5 in second place shows that 3
  // was filtered out and not merely late.
  EXPECT_EQ(doors[1].id(), 5u);

  // A queue size the gateway cannot take ends the call at once.
  for (auto [size, text] : {std::pair{-1, "Cannot make log channel: Invalid queue size: -1"},
                            std::pair{65537, "Cannot make log channel: Queue size 65537 is over the limit of 65536"}}) {
    qnex::event::SubscribeRealtimeLogRequest req;
    req.set_queuesize(size);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub->SubscribeRealtimeLog(&ctx, req);
    qnex::event::EventLog e;
    // No event may come before the end. The status below must be INTERNAL with the given text; a
    // call left open would run into the ten-second deadline and fail the comparison.
    EXPECT_FALSE(reader->Read(&e));
    auto st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), text);
  }
}

// A subscriber that never reads: once the transport's buffers are full its
// stream stalls and its queue drops what does not fit, while the devices'
// links and the other subscribers go on; when it goes away the gateway ends
// the call and releases its channel.
TEST_F(EventServiceTest, ASubscriberThatNeverReadsHoldsUpNobody) {
  qnex::event::SubscribeRealtimeLogRequest req;
  req.set_queuesize(16);
  auto stalled = std::make_unique<grpc::ClientContext>();
  stalled->set_deadline(std::chrono::system_clock::now() + 2min);
  auto reader = stub->SubscribeRealtimeLog(stalled.get(), req);
  // Makes sure the stream is open before events flow. After this nothing is read from it until the
  // cancel.
  reader->WaitForInitialMetadata();
  // Its queue has room for more than the 20000 events sent below, so it can fall behind for a time
  // without losing one.
  Subscription reading(*stub, 65536);

  // More than the transport holds for a reader that takes nothing: about
  // a megabyte of messages with full user identifiers.
  constexpr std::uint32_t kEvents = 20000;
  for (std::uint32_t i = 1; i <= kEvents; ++i) {
    auto user = std::to_string(i);
    // The number is padded to 32 characters, "1" followed by 31 times "u". The user ids alone then
    // come to 640000 bytes.
    ASSERT_TRUE(devsim::PushEvent(*dev1, Text(i, 0x1000, user + std::string(32 - user.size(), 'u'), 3001)));
  }
  // All events must arrive here, although the other stream has long been stuck.
  auto got = reading.WaitFor(kEvents, 60s);
  ASSERT_EQ(got.size(), kEvents);
  // The link still answers commands.
  qnex::event::GetLogRequest lreq;
  // This asks dev1, the device that pushed the events, so the command has to pass over the same
  // busy link.
  lreq.set_deviceid(3001);
  qnex::event::GetLogResponse lresp;
  auto ctx = Ctx();
  EXPECT_TRUE(stub->GetLog(ctx.get(), lreq, &lresp).ok());

  stalled->TryCancel();
  qnex::event::EventLog e;
  // Takes what was already on its way to the client until Read reports the end; Finish can then
  // return the final status.
  while (reader->Read(&e)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Whether the stalled write or the next look at the call notices first,
  // the channel is released.
  EXPECT_TRUE(gw.WaitForLog("Cannot send the event. Close the log channel") ||
              gw.WaitForLog("The client has ended the realtime monitoring", 1s));
}

// Every bounded field of the filters a device is sent (the log search and
// the image filters): the largest value that fits reaches the device exactly,
// the smallest that does not is refused and nothing is sent.
TEST_F(EventServiceTest, BoundedFieldsWholeOrRefused) {
  using S = qnex::event::Event::Stub;
  using F = qnex::event::EventFilter;
  // Puts a valid filter in front and applies the setter to the second one, so a check that looked
  // at the first filter alone would be caught. The inner function runs later and therefore holds
  // its own copy of the setter.
  auto search = [&](auto set) {
    return OnDevice(*stub, &S::GetLogWithFilter, 3001, [=](qnex::event::GetLogWithFilterRequest& r) {
      r.add_filters()->set_userid("1");
      set(*r.add_filters());
    });
  };
  // The second filter as the device got it.
  auto searched = [&] {
    // Waits for the search command and checks that it carried two records. If none came, the
    // decode gets empty input and fails the expectation, and the caller compares an empty filter.
    auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SEARCH_LOG);
    EXPECT_TRUE(sent && sent->payload.size() == 2 * VL2EventFilter::kSize);
    // Skips the first record, so the decode starts at byte 44.
    auto second = util::record::Decode<VL2EventFilter>(
        sent ? Bytes(sent->payload.begin() + VL2EventFilter::kSize, sent->payload.end()) : Bytes{});
    EXPECT_TRUE(second);
    return second ? *second : VL2EventFilter{};
  };
  // Builds a call with one filter for each code, all with schedule id 0. Repeating a code is
  // allowed, which the rows for 32 and 33 filters use.
  auto imageFilters = [&](std::vector<std::uint32_t> codes) {
    return OnDevice(*stub, &S::SetImageFilter, 3002, [=](qnex::event::SetImageFilterRequest& r) {
      for (auto code : codes) r.add_filters()->set_eventcode(code);
    });
  };
  // Reads the stored configuration from dev2, the device that the image filter rows address.
  auto stored = [&] {
    auto rec = util::record::Decode<VL2EventConfig>(*dev2->State().Config(ConfigSpace::kNormal, kEventConfigMask));
    EXPECT_TRUE(rec);
    return rec ? *rec : VL2EventConfig{};
  };
  // The search rows go to dev1 and the image filter rows to dev2, so both are handed over. The
  // user id message quotes the first 32 bytes and then gives the full length, 40. The keys 255 and
  // 256 have no names in the enum; the cast sends the bare number.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"userID", search([](F& f) { f.set_userid(std::string(32, 'u')); }),
       [&] { EXPECT_EQ(searched().UserID.Text(), std::string(32, 'u')); },
       search([](F& f) { f.set_userid(std::string(40, 'u')); }),
       "User ID is too long " + std::string(32, 'u') + "... (40 bytes): 40 > 32"},
      {"eventCode", search([](F& f) { f.set_eventcode(0xFFFF); }),
       [&] { EXPECT_EQ(proto::command::event::data::Value(searched().Code), 0xFFFF); },
       search([](F& f) { f.set_eventcode(0x12345); }), "Too large eventCode: 74565 > 65535"},
      {"TNAKey", search([](F& f) { f.set_tnakey(static_cast<qnex::tna::Key>(255)); }),
       [&] { EXPECT_EQ(searched().TNAKey, 255); },
       search([](F& f) { f.set_tnakey(static_cast<qnex::tna::Key>(256)); }), "Too large TNAKey: 256 > 255"},
      {"image filters", imageFilters(std::vector<std::uint32_t>(32, 0x1300)),
       [&] { EXPECT_EQ(stored().NumImageEventFilter, 32u); }, imageFilters(std::vector<std::uint32_t>(33, 0x1300)),
       "Too many event filters: 33 > 32"},
      {"image filter eventCode", imageFilters({0xFFFF}),
       [&] { EXPECT_EQ(stored().ImageEventFilter[0].MainEventCode, 0xFF); }, imageFilters({0x10000}),
       "Too large eventCode: 65536 > 65535"},
      {"image filter Multi", OnDevices(*stub, &S::SetImageFilterMulti, {3002},
                                       [](qnex::event::SetImageFilterMultiRequest& r) {
                                         // The refused code below is 0x1FE00, or 130560. Its upper
                                         // part is 0x1FE, which cut to a byte is 0xFE, the value
                                         // stored for 0xFE00 here. Without the refusal, the two
                                         // codes would leave the same filter on the device.
                                         r.add_filters()->set_eventcode(0xFE00);
                                       }),
       [&] { EXPECT_EQ(stored().ImageEventFilter[0].MainEventCode, 0xFE); },
       OnDevices(*stub, &S::SetImageFilterMulti, {3002},
                 [](qnex::event::SetImageFilterMultiRequest& r) { r.add_filters()->set_eventcode(0x1FE00); }),
       "Too large eventCode: 130560 > 65535"},
  });
}

}  // namespace
}  // namespace relvane::test
