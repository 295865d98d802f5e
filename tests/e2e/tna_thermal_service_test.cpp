// The time-and-attendance and thermal services end to end: settings written
// to and read from simulated devices, attendance, job-code and temperature
// logs read through the extended log, the multi-device convention.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/command/event/data/thermal.h"
#include "proto/command/event/data/tna.h"
#include "proto/packet/cmd/cmd.h"
#include "service/thermal/thermal.grpc.pb.h"
#include "service/tna/tna.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "tools/devsim/events.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using proto::command::event::data::EventCode;
using proto::command::event::data::VL2Event;
using proto::command::event::data::VL2FaceConfigExt;
using proto::command::event::data::VL2TNAConfig;
using proto::command::event::data::VL2ThermalCameraConfig;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
namespace cmd = proto::packet::cmd;
namespace devsim = tools::devsim;

// Selects the attendance record. The tests pass it to the simulated device's normal config space
// to fetch the bytes that a SetConfig call stored there.
constexpr std::uint32_t kTNAMask = 0x200000;
// Selects the face extension record, which lives in the extended config space, so it is looked up
// with ConfigSpace::kExtended and not with kNormal.
constexpr std::uint32_t kFaceExtMask = 0x4;
// Selects the thermal camera record in the extended space. A thermal write carries both extended
// records, so its command shows the two masks combined: 0x4 | 0x8 = 0xC.
constexpr std::uint32_t kCameraMask = 0x8;

// Fixture with one gateway, two connected simulated devices and a stub for each service. The
// attendance tests write mainly to device 4001 and the thermal ones to 4002, while the Multi
// checks use both, with 4002 in the failing role.
class SettingsServiceTest : public GatewayTest {
 protected:
  // The base set-up runs first because everything after it uses the gateway. Waiting for both
  // devices matters, since a call made before they are registered could fail for reasons unrelated
  // to the test. A failed ASSERT here keeps the test body from running with null stubs.
  void SetUp() override {
    GatewayTest::SetUp();
    dev1 = ConnectDevice(gw, 4001);
    dev2 = ConnectDevice(gw, 4002, 2, true);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
    tna = qnex::tna::TNA::NewStub(gw.Channel());
    thermal = qnex::thermal::Thermal::NewStub(gw.Channel());
  }

  // Entries 1..n with a key on every 5th, a job code on every 4th and a
  // temperature on every 3rd.
  void FillLog(Device& dev, std::uint32_t n) {
    // The expected ids, keys and times in the tests are worked out from the formulas below, so
    // changing one means recomputing those numbers. Entry 15, for example, gets timestamp 515,
    // user15, key 16 and temperature 3615, but no job code because 15 is not a multiple of 4.
    auto log = devsim::Events(dev);
    for (std::uint32_t i = 1; i <= n; ++i) {
      VL2Event e{.ID = i, .Timestamp = 500 + i, .DeviceID = dev.ID(), .Code = static_cast<EventCode>(0x4503)};
      std::string user = "user" + std::to_string(i);
      // The copy does no bounds check, so the name has to fit EntityID. The longest one used here
      // is user5000, eight characters.
      std::copy(user.begin(), user.end(), e.EntityID.begin());
      devsim::LogEntry entry{.Event = e};
      // The added 1 keeps the key within 1 to 16. A key of zero would mark the entry as not being
      // an attendance entry, and i = 80, where 80 % 16 is 0, would drop out of the attendance log.
      if (i % 5 == 0) entry.TNAKey = static_cast<std::uint8_t>(i % 16 + 1);
      if (i % 4 == 0) entry.JobCode = 1000 + i;
      // The remainder keeps values between 3600 and 3699, so they repeat every hundred ids: entry
      // 3 has 3603 and entry 300 has 3600.
      if (i % 3 == 0) entry.Temperature = 3600 + i % 100;
      log->Add(std::move(entry));
    }
  }

  // Members are destroyed in reverse order and before the base class, so the stubs go first, then
  // the devices, and what the base fixture owns goes last.
  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
  std::unique_ptr<qnex::tna::TNA::Stub> tna;
  std::unique_ptr<qnex::thermal::Thermal::Stub> thermal;
};

// The steps build on each other. The config written first is reused for the Multi check, the 5000
// entries added later serve both log reads, and the fault that silences log reads is set last
// because it would break any read after it.
TEST_F(SettingsServiceTest, AttendanceSettingsAndLogs) {
  qnex::tna::SetConfigRequest set;
  set.set_deviceid(4001);
  auto* c = set.mutable_config();
  c->set_mode(qnex::tna::BY_SCHEDULE);
  c->set_key(qnex::tna::KEY_3);
  c->set_isrequired(true);
  for (std::uint32_t s : {7u, 8u, 9u}) c->add_schedules(s);
  // The blanks around this label are expected to be gone from the stored record, and the
  // 60-character label after it is expected back cut to 48. Overlong label text is shortened,
  // whereas too many labels are refused, as the bounds test checks.
  c->add_labels("  In  ");
  c->add_labels(std::string(60, 'L'));
  qnex::tna::SetConfigResponse setResp;
  // Each call gets its own context, because a gRPC client context must not be reused for a second
  // call.
  auto ctx = Ctx();
  auto st = tna->SetConfig(ctx.get(), set, &setResp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Reads the device's own state rather than asking the gateway, so a mistake made the same way in
  // writing and reading cannot hide itself.
  auto rec = util::record::Decode<VL2TNAConfig>(*dev1->State().Config(ConfigSpace::kNormal, kTNAMask));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->TNAInfo.TNAMode, 2);
  EXPECT_EQ(rec->TNAInfo.TNAKey, 3);
  EXPECT_EQ(rec->TNAInfo.TNARequired, 1);
  EXPECT_EQ(rec->TNAInfo.TNASchedule[2], 9u);
  // Three schedules were sent, so the fourth slot shows that unused slots are written as zero.
  EXPECT_EQ(rec->TNAInfo.TNASchedule[3], 0u);
  EXPECT_EQ(rec->TNAExtInfo.TNALabel[0].Text(), "In");

  qnex::tna::GetConfigRequest get;
  get.set_deviceid(4001);
  qnex::tna::GetConfigResponse got;
  auto ctx2 = Ctx();
  ASSERT_TRUE(tna->GetConfig(ctx2.get(), get, &got).ok());
  EXPECT_EQ(got.config().mode(), qnex::tna::BY_SCHEDULE);
  EXPECT_TRUE(got.config().isrequired());
  // The read returns all 16 slots of the record, not just the three schedules and two labels that
  // were set. A client therefore sees zeros and empty strings for the unused ones.
  ASSERT_EQ(got.config().schedules_size(), 16);
  ASSERT_EQ(got.config().labels_size(), 16);
  EXPECT_EQ(got.config().labels(0), "In");
  EXPECT_EQ(got.config().labels(1), std::string(48, 'L'));
  EXPECT_EQ(got.config().labels(2), "");

  // No settings at all: refused before the device is looked up.
  qnex::tna::SetConfigRequest empty;
  // No device has this id. Getting INVALID_ARGUMENT instead of NOT_FOUND is what proves that the
  // config is checked before the device lookup.
  empty.set_deviceid(4242);
  auto ctx3 = Ctx();
  st = tna->SetConfig(ctx3.get(), empty, &setResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");

  // The single/Multi pair follows the multi-device convention, the config
  // reaching every device.
  const auto config = set.config();
  // The filler is a generic lambda because it is applied to two different message types, the
  // single request and the Multi request, which both have a config field.
  CheckPairs({Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG, *tna, &qnex::tna::TNA::Stub::SetConfig,
                   &qnex::tna::TNA::Stub::SetConfigMulti, [&](auto& req) { *req.mutable_config() = config; })},
             {.ok = *dev1, .failing = *dev2});
  // The first SetConfig went to 4001 alone, so this record can only have reached the second device
  // through the pair check. Comparing encoded bytes covers every field of it at once.
  EXPECT_EQ(*dev2->State().Config(ConfigSpace::kNormal, kTNAMask), util::record::Encode(*rec));
  qnex::tna::SetConfigMultiRequest noConfig;
  noConfig.add_deviceids(4001);
  qnex::tna::SetConfigMultiResponse multiResp;
  auto ctx4 = Ctx();
  st = tna->SetConfigMulti(ctx4.get(), noConfig, &multiResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Logs: the attendance entries (non-zero key) and the job codes, through
  // the extended read.
  FillLog(*dev1, 5000);
  // Keys sit on multiples of 5, so reading from id 11 with a maximum of 3 gives 15, 20 and 25.
  // This request is also the base that each filter case below copies.
  qnex::tna::GetTNALogRequest tr;
  tr.set_deviceid(4001);
  tr.set_starteventid(11);
  tr.set_maxnumoflog(3);
  qnex::tna::GetTNALogResponse tresp;
  auto ctx7 = Ctx();
  st = tna->GetTNALog(ctx7.get(), tr, &tresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(tresp.tnaevents_size(), 3);
  EXPECT_EQ(tresp.tnaevents(0).id(), 15u);
  EXPECT_EQ(tresp.tnaevents(0).userid(), "user15");
  EXPECT_EQ(tresp.tnaevents(0).eventcode(), 0x4503u);
  EXPECT_EQ(tresp.tnaevents(0).subcode(), 0u);
  // Entry 15 has key 15 % 16 + 1 = 16.
  EXPECT_EQ(tresp.tnaevents(0).tnakey(), static_cast<qnex::tna::Key>(15 % 16 + 1));
  // The filter as the event log's: every condition set must hold, an empty
  // one takes anything, user ids compared exactly with the log's; the maximum
  // counts the entries that pass, over as many pages as it takes.
  struct FilterCase {
    // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which case it belongs
    // to.
    std::string name;
    std::function<void(qnex::tna::TNAEventFilter&)> fill;
    // Expected ids in log order, after the start id of 11 and the maximum of 3 have been applied.
    std::vector<std::uint32_t> ids;
  };
  // The ids follow from FillLog. Times 531 to 546 cover ids 31 to 46, whose multiples of 5 are 35,
  // 40 and 45. Key 5 needs i % 16 = 4 and i % 5 = 0, which holds every 80 ids from 20 on: 20, 100,
  // 180. The user20 case is empty because that entry has key 5 and not 6, so user and key must
  // both match, while two user ids in one list are alternatives.
  const std::vector<FilterCase> filters = {
      {"unknown user", [](auto& f) { f.add_userids("nobody"); }, {}},
      {"two users", [](auto& f) { f.add_userids("user25"), f.add_userids("user40"); }, {25, 40}},
      {"a user id with blanks is another user", [](auto& f) { f.add_userids(" user15 "); }, {}},
      {"a user id exactly", [](auto& f) { f.add_userids("user15"); }, {15}},
      {"an empty user id takes any user", [](auto& f) { f.add_userids(""); }, {15, 20, 25}},
      {"time range", [](auto& f) { f.set_starttime(531), f.set_endtime(546); }, {35, 40, 45}},
      {"from a time on", [](auto& f) { f.set_starttime(4990); }, {4490, 4495, 4500}},
      {"key", [](auto& f) { f.add_tnakeys(static_cast<qnex::tna::Key>(5)); }, {20, 100, 180}},
      {"user and key", [](auto& f) { f.add_userids("user20"), f.add_tnakeys(static_cast<qnex::tna::Key>(6)); }, {}},
      {"empty filter", [](auto&) {}, {15, 20, 25}},
  };
  for (const auto& c : filters) {
    SCOPED_TRACE(c.name);
    qnex::tna::GetTNALogRequest fr = tr;
    fr.clear_filter();
    // mutable_filter creates the filter even if the case sets nothing in it, so the last case
    // sends a filter that is present but empty, not a missing one.
    c.fill(*fr.mutable_filter());
    qnex::tna::GetTNALogResponse filtered;
    // Allows more time than the default, since a filter that matches fewer than three entries
    // cannot stop early at the maximum and has to go through the rest of the 5000.
    auto ctx8 = Ctx(30s);
    st = tna->GetTNALog(ctx8.get(), fr, &filtered);
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::vector<std::uint32_t> ids;
    for (const auto& e : filtered.tnaevents()) ids.push_back(e.id());
    // Comparing whole vectors checks order and count as well as the ids. A mismatch lets the
    // remaining cases run, while a failed call above ends the test.
    EXPECT_EQ(ids, c.ids);
  }
  qnex::tna::GetTNALogRequest tooLong = tr;
  // At 33 characters the user id is refused as an argument.
  tooLong.mutable_filter()->add_userids(std::string(33, 'u'));
  qnex::tna::GetTNALogResponse none;
  auto ctx8 = Ctx();
  // Empties the record of received requests, so that the check below sees just what this call
  // caused. The event entries stay, as the job-code read that follows still finds them.
  dev1->ClearLog();
  EXPECT_EQ(tna->GetTNALog(ctx8.get(), tooLong, &none).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(dev1->Requests(cmd::VL2_CMD_GET_LOG_EXT).empty());

  dev1->ClearLog();
  qnex::tna::GetJobCodeLogRequest jr;
  jr.set_deviceid(4001);
  // The maximum is above the 1250 entries that carry a job code (5000 / 4), so it is never reached
  // and the read has to run to the end of the log.
  jr.set_maxnumoflog(5000);
  qnex::tna::GetJobCodeLogResponse jresp;
  auto ctx9 = Ctx(60s);
  ASSERT_TRUE(tna->GetJobCodeLog(ctx9.get(), jr, &jresp).ok());
  ASSERT_EQ(jresp.jobcodeevents_size(), 1250);
  // The first multiple of 4 is entry 4, hence job code 1000 + 4 and timestamp 500 + 4.
  EXPECT_EQ(jresp.jobcodeevents(0).jobcode(), 1004u);
  EXPECT_EQ(jresp.jobcodeevents(0).timestamp(), 504u);
  // A full page of 5000 asks once more from its last id and ends on the
  // empty page.
  auto pages = dev1->Requests(cmd::VL2_CMD_GET_LOG_EXT);
  // Param1 holds the id to continue from: 0 for the first page, then 5000, the last id of that
  // page. A full page cannot tell whether more entries follow, which is why the second request is
  // needed.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].header.Code, 0x83);
  EXPECT_EQ(pages[0].header.Param1, 0u);
  EXPECT_EQ(pages[0].header.Param2, 5000u);
  EXPECT_EQ(pages[1].header.Param1, 5000u);

  // A device that fails the read.
  dev1->SetFault(cmd::VL2_CMD_GET_LOG_EXT, Fault{.noReply = true});
  auto ctx10 = Ctx();
  st = tna->GetJobCodeLog(ctx10.get(), jr, &jresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "Cannot get job code log: Cannot get job code log: Cannot receive multiple async packets: Timeout for "
            "receiving async packets");
}

// Device 4002 holds the settings and the temperature log. Device 4001 gets a canned reply to show
// how a partial answer is read, and later serves as the succeeding device of the pair check.
TEST_F(SettingsServiceTest, ThermalSettingsAndTemperatureLog) {
  qnex::thermal::SetConfigRequest set;
  set.set_deviceid(4002);
  auto* c = set.mutable_config();
  c->set_checkmode(qnex::thermal::SOFT);
  c->set_checkorder(qnex::thermal::WITHOUT_AUTH);
  c->set_temperatureformat(qnex::thermal::CELSIUS);
  c->set_temperaturethresholdhigh(4464);
  c->set_temperaturethresholdlow(3200);
  c->set_audittemperature(true);
  c->set_maskcheckmode(qnex::thermal::HARD);
  c->set_maskdetectionlevel(qnex::thermal::VERY_HIGH);
  auto* cam = c->mutable_camera();
  cam->set_distance(100);
  cam->set_emissionrate(98);
  // A negative value checks that the sign survives both the write and the read back.
  cam->set_compensationtemperature(-10);
  cam->set_usebodycompensation(true);
  auto* roi = cam->mutable_roi();
  roi->set_x(30), roi->set_y(25), roi->set_width(50), roi->set_height(55);
  qnex::thermal::SetConfigResponse setResp;
  auto ctx = Ctx();
  auto st = thermal->SetConfig(ctx.get(), set, &setResp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // One SetConfig request is split over two records on the device, the face extension and the
  // camera, so each is fetched and decoded separately.
  auto face = util::record::Decode<VL2FaceConfigExt>(*dev2->State().Config(ConfigSpace::kExtended, kFaceExtMask));
  auto camera =
      util::record::Decode<VL2ThermalCameraConfig>(*dev2->State().Config(ConfigSpace::kExtended, kCameraMask));
  ASSERT_TRUE(face && camera);
  EXPECT_EQ(face->ThermalThresholdHigh, 4464);
  EXPECT_EQ(face->ThermalCheckMode, 2);
  EXPECT_EQ(face->FaceCheckOrder, 2);
  EXPECT_EQ(camera->CompensationTemperature, -10);
  EXPECT_EQ(camera->ROI.Height, 55);
  auto sent = dev2->WaitForCommand(cmd::VL2_CMD_SET_CONFIG_EX);
  ASSERT_TRUE(sent);
  // Both mask bits in one command, 0x4 | 0x8, show that the two records travel together and not as
  // separate writes.
  EXPECT_EQ(sent->header.Param2, 0xCu);

  qnex::thermal::GetConfigRequest get;
  get.set_deviceid(4002);
  qnex::thermal::GetConfigResponse got;
  auto ctx2 = Ctx();
  ASSERT_TRUE(thermal->GetConfig(ctx2.get(), get, &got).ok());
  EXPECT_EQ(got.config().temperaturethresholdhigh(), 4464u);
  EXPECT_EQ(got.config().temperaturethresholdlow(), 3200u);
  EXPECT_TRUE(got.config().audittemperature());
  EXPECT_EQ(got.config().maskdetectionlevel(), qnex::thermal::VERY_HIGH);
  EXPECT_EQ(got.config().camera().compensationtemperature(), -10);
  EXPECT_EQ(got.config().camera().roi().width(), 50u);

  // A device that answers with the face extension alone: the camera reads
  // as zero.
  VL2FaceConfigExt only;
  // Only the value 1 reads as on, so 2 has to come back as false. A plain non-zero test in the
  // conversion would fail here.
  only.AuditTemperature = 2;  // not 1: off
  // Replaces the simulated device's normal answer to this command. The record is captured by
  // value, so the handler owns its copy.
  dev1->On(cmd::VL2_CMD_GET_CONFIG_EX, [only](const devsim::Request&, devsim::DeviceState&) {
    util::conv::ByteWriter w;
    // The outer pair is the mask and the length of what follows. That length is 8 bytes for the
    // inner mask and size plus the record itself, and it must match the bytes written or the reply
    // is malformed.
    w.U32(kFaceExtMask).U32(8 + VL2FaceConfigExt::kSize).U32(kFaceExtMask).U32(VL2FaceConfigExt::kSize);
    util::record::EncodeTo(w, only);
    return devsim::Reply::WithPayload(w.Take());
  });
  get.set_deviceid(4001);
  auto ctx3 = Ctx();
  ASSERT_TRUE(thermal->GetConfig(ctx3.get(), get, &got).ok());
  EXPECT_FALSE(got.config().audittemperature());
  // The camera and its ROI are present in the answer even though the device sent no camera record,
  // so clients can read them without a presence check and get zeros.
  ASSERT_TRUE(got.config().has_camera());
  ASSERT_TRUE(got.config().camera().has_roi());
  EXPECT_EQ(got.config().camera().distance(), 0u);

  // Refusals come before any device is looked up.
  for (auto [fix, text] : {std::pair<std::function<void(qnex::thermal::SetConfigRequest&)>, const char*>{
                               [](auto& r) { r.clear_config(); }, "Config should not be null"},
                           {[](auto& r) { r.mutable_config()->clear_camera(); }, "Camera config should not be null"},
                           {[](auto& r) { r.mutable_config()->mutable_camera()->clear_roi(); },
                            "Camera ROI should not be null"}}) {
    // Each case starts from a fresh copy of the valid request and removes one part, so the
    // expected message can only come from that part. The original stays intact for the pair check
    // further down.
    auto bad = set;
    // An unknown device again, so that INVALID_ARGUMENT shows the config being checked before the
    // lookup.
    bad.set_deviceid(4242);
    fix(bad);
    auto ctx4 = Ctx();
    st = thermal->SetConfig(ctx4.get(), bad, &setResp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), text);
  }

  const auto config = set.config();
  CheckPairs({Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG_EX, *thermal, &qnex::thermal::Thermal::Stub::SetConfig,
                   &qnex::thermal::Thermal::Stub::SetConfigMulti, [&](auto& req) { *req.mutable_config() = config; })},
             {.ok = *dev1, .failing = *dev2});
  // A valid device id but no config, so the refusal is due to the config alone and carries the
  // same text as the single call.
  qnex::thermal::SetConfigMultiRequest noConfig;
  noConfig.add_deviceids(4001);
  qnex::thermal::SetConfigMultiResponse multiResp;
  auto ctx6 = Ctx();
  st = thermal->SetConfigMulti(ctx6.get(), noConfig, &multiResp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");

  // The temperature log, from start id 0, with no maximum.
  FillLog(*dev2, 300);
  qnex::thermal::GetTemperatureLogRequest lr;
  lr.set_deviceid(4002);
  qnex::thermal::GetTemperatureLogResponse lresp;
  auto ctx7 = Ctx();
  ASSERT_TRUE(thermal->GetTemperatureLog(ctx7.get(), lr, &lresp).ok());
  // Every third of 300 entries has a temperature, which gives 100. The first is id 3 with 3600 +
  // 3, and index 99 is id 300.
  ASSERT_EQ(lresp.temperatureevents_size(), 100);
  EXPECT_EQ(lresp.temperatureevents(0).id(), 3u);
  EXPECT_EQ(lresp.temperatureevents(0).temperature(), 3603u);
  EXPECT_EQ(lresp.temperatureevents(0).eventcode(), 0x4503u);
  EXPECT_EQ(lresp.temperatureevents(99).userid(), "user300");
  // This request has no config to refuse, so the unknown id gets as far as the lookup and yields
  // NOT_FOUND, unlike the settings calls above.
  lr.set_deviceid(4242);
  auto ctx8 = Ctx();
  EXPECT_EQ(thermal->GetTemperatureLog(ctx8.get(), lr, &lresp).error_code(), grpc::StatusCode::NOT_FOUND);
}

// Every bounded field of the attendance and thermal writes: the largest value
// that fits is stored exactly, the smallest that does not is refused (lists
// are not cut) and nothing is sent.
TEST_F(SettingsServiceTest, BoundedFieldsWholeOrRefused) {
  using T = qnex::tna::TNAConfig;
  // Wraps a config setter into a SetConfig call on device 4001 for the table below. The setter is
  // captured by copy because it is a parameter that ends when this lambda returns.
  auto tnaSet = [&](auto set) {
    return OnDevice(*tna, &qnex::tna::TNA::Stub::SetConfig, 4001,
                    [=](qnex::tna::SetConfigRequest& r) { set(*r.mutable_config()); });
  };
  // Decodes the device's current record on every call, so it shows the latest write. ASSERT cannot
  // be used in a lambda that returns a value, so a missing record is reported by EXPECT and a
  // default one is returned.
  auto stored = [&] {
    auto rec = util::record::Decode<VL2TNAConfig>(*dev1->State().Config(ConfigSpace::kNormal, kTNAMask));
    EXPECT_TRUE(rec);
    return rec ? *rec : VL2TNAConfig{};
  };
  // Returns a setter that adds the ids 1 to n. With 16 of them the last slot, index 15, holds 16,
  // which proves that the list was stored to its end.
  auto schedules = [](std::uint32_t n) {
    return [n](T& c) {
      for (std::uint32_t i = 1; i <= n; ++i) c.add_schedules(i);
    };
  };
  auto labels = [](int n) {
    return [n](T& c) {
      // Numbering starts at 0, so the sixteenth label is L15, the text expected in the last slot.
      for (int i = 0; i < n; ++i) c.add_labels("L" + std::to_string(i));
    };
  };

  using C = qnex::thermal::ThermalConfig;
  // The thermal counterpart of tnaSet, aimed at device 4002.
  auto thermalSet = [&](auto set) {
    return OnDevice(*thermal, &qnex::thermal::Thermal::Stub::SetConfig, 4002,
                    [=](qnex::thermal::SetConfigRequest& r) {
                      // Creates an empty camera and ROI before the setter runs. A request without
                      // them is refused for that reason alone, which would hide the bound being
                      // tested.
                      r.mutable_config()->mutable_camera()->mutable_roi();
                      set(*r.mutable_config());
                    });
  };
  // Reads back the record that holds thresholds, modes and the mask settings; the camera fields
  // are in a separate record with its own reader.
  auto face = [&] {
    auto rec = util::record::Decode<VL2FaceConfigExt>(*dev2->State().Config(ConfigSpace::kExtended, kFaceExtMask));
    EXPECT_TRUE(rec);
    return rec ? *rec : VL2FaceConfigExt{};
  };
  auto camera = [&] {
    auto rec =
        util::record::Decode<VL2ThermalCameraConfig>(*dev2->State().Config(ConfigSpace::kExtended, kCameraMask));
    EXPECT_TRUE(rec);
    return rec ? *rec : VL2ThermalCameraConfig{};
  };

  // A row has a name, a write that fits, a check of the stored value, a write that does not fit
  // and its refusal text. The limits are 255 for one byte, 65535 for two, -128 to 127 for the
  // signed temperature and 16 for lists. Refusing matters because a cut value can look valid:
  // 70000 cut to 16 bits is 4464, and -1 cut to 8 bits is 255, the very value maskCheckMode
  // accepts.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"schedules", tnaSet(schedules(16)), [&] { EXPECT_EQ(stored().TNAInfo.TNASchedule[15], 16u); },
       tnaSet(schedules(20)), "Too many schedules: 20 > 16"},
      {"labels", tnaSet(labels(16)), [&] { EXPECT_EQ(stored().TNAExtInfo.TNALabel[15].Text(), "L15"); },
       tnaSet(labels(20)), "Too many labels: 20 > 16"},
      {"mode", tnaSet([](T& c) { c.set_mode(static_cast<qnex::tna::Mode>(255)); }),
       [&] { EXPECT_EQ(stored().TNAInfo.TNAMode, 255); },
       tnaSet([](T& c) { c.set_mode(static_cast<qnex::tna::Mode>(256)); }), "Too large mode: 256 > 255"},
      {"key", tnaSet([](T& c) { c.set_key(static_cast<qnex::tna::Key>(255)); }),
       [&] { EXPECT_EQ(stored().TNAInfo.TNAKey, 255); },
       tnaSet([](T& c) { c.set_key(static_cast<qnex::tna::Key>(256)); }), "Too large key: 256 > 255"},
      {"Multi", OnDevices(*tna, &qnex::tna::TNA::Stub::SetConfigMulti, {4001},
                          [](qnex::tna::SetConfigMultiRequest& r) {
                            // Ids 101 to 116 differ from the 1 to 16 of the schedules row, so
                            // finding 116 in the last slot proves that the Multi call did the
                            // write.
                            for (std::uint32_t i = 1; i <= 16; ++i) r.mutable_config()->add_schedules(100 + i);
                          }),
       [&] { EXPECT_EQ(stored().TNAInfo.TNASchedule[15], 116u); },
       OnDevices(*tna, &qnex::tna::TNA::Stub::SetConfigMulti, {4001},
                 [](qnex::tna::SetConfigMultiRequest& r) {
                   // 17 is the smallest count that no longer fits, where the single-call row goes
                   // well past the limit with 20.
                   for (std::uint32_t i = 1; i <= 17; ++i) r.mutable_config()->add_schedules(i);
                 }),
       "Too many schedules: 17 > 16"},
      {"temperatureThresholdHigh", thermalSet([](C& c) { c.set_temperaturethresholdhigh(65535); }),
       [&] { EXPECT_EQ(face().ThermalThresholdHigh, 65535); },
       thermalSet([](C& c) { c.set_temperaturethresholdhigh(70000); }),
       "Too large temperatureThresholdHigh: 70000 > 65535"},
      {"temperatureThresholdLow", thermalSet([](C& c) { c.set_temperaturethresholdlow(65535); }),
       [&] { EXPECT_EQ(face().ThermalThresholdLow, 65535); },
       thermalSet([](C& c) { c.set_temperaturethresholdlow(65536); }),
       "Too large temperatureThresholdLow: 65536 > 65535"},
      {"checkMode", thermalSet([](C& c) { c.set_checkmode(static_cast<qnex::thermal::CheckMode>(255)); }),
       [&] { EXPECT_EQ(face().ThermalCheckMode, 255); },
       thermalSet([](C& c) { c.set_checkmode(static_cast<qnex::thermal::CheckMode>(256)); }),
       "Too large checkMode: 256 > 255"},
      {"checkOrder", thermalSet([](C& c) { c.set_checkorder(static_cast<qnex::thermal::CheckOrder>(255)); }),
       [&] { EXPECT_EQ(face().FaceCheckOrder, 255); },
       thermalSet([](C& c) { c.set_checkorder(static_cast<qnex::thermal::CheckOrder>(256)); }),
       "Too large checkOrder: 256 > 255"},
      {"temperatureFormat",
       thermalSet([](C& c) { c.set_temperatureformat(static_cast<qnex::thermal::TemperatureFormat>(255)); }),
       [&] { EXPECT_EQ(face().ThermalFormat, 255); },
       thermalSet([](C& c) { c.set_temperatureformat(static_cast<qnex::thermal::TemperatureFormat>(256)); }),
       "Too large temperatureFormat: 256 > 255"},
      {"maskCheckMode", thermalSet([](C& c) { c.set_maskcheckmode(static_cast<qnex::thermal::CheckMode>(255)); }),
       [&] { EXPECT_EQ(face().MaskCheckMode, 255); },
       thermalSet([](C& c) { c.set_maskcheckmode(static_cast<qnex::thermal::CheckMode>(-1)); }),
       "Too small maskCheckMode: -1 < 0"},
      {"maskDetectionLevel",
       thermalSet([](C& c) { c.set_maskdetectionlevel(static_cast<qnex::thermal::MaskDetectionLevel>(255)); }),
       [&] { EXPECT_EQ(face().MaskDetectionLevel, 255); },
       thermalSet([](C& c) { c.set_maskdetectionlevel(static_cast<qnex::thermal::MaskDetectionLevel>(256)); }),
       "Too large maskDetectionLevel: 256 > 255"},
      {"distance", thermalSet([](C& c) { c.mutable_camera()->set_distance(255); }),
       [&] { EXPECT_EQ(camera().Distance, 255); }, thermalSet([](C& c) { c.mutable_camera()->set_distance(256); }),
       "Too large distance: 256 > 255"},
      {"emissionRate", thermalSet([](C& c) { c.mutable_camera()->set_emissionrate(255); }),
       [&] { EXPECT_EQ(camera().EmissionRate, 255); },
       thermalSet([](C& c) { c.mutable_camera()->set_emissionrate(256); }), "Too large emissionRate: 256 > 255"},
      {"compensationTemperature", thermalSet([](C& c) { c.mutable_camera()->set_compensationtemperature(127); }),
       [&] { EXPECT_EQ(camera().CompensationTemperature, 127); },
       thermalSet([](C& c) { c.mutable_camera()->set_compensationtemperature(128); }),
       "Too large compensationTemperature: 128 > 127"},
      {"negative compensationTemperature",
       thermalSet([](C& c) { c.mutable_camera()->set_compensationtemperature(-128); }),
       [&] { EXPECT_EQ(camera().CompensationTemperature, -128); },
       thermalSet([](C& c) { c.mutable_camera()->set_compensationtemperature(-129); }),
       "Too small compensationTemperature: -129 < -128"},
      {"ROI.x", thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_x(65535); }),
       [&] { EXPECT_EQ(camera().ROI.X, 65535); },
       thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_x(65536); }), "Too large ROI.x: 65536 > 65535"},
      {"ROI.y", thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_y(65535); }),
       [&] { EXPECT_EQ(camera().ROI.Y, 65535); },
       thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_y(65536); }), "Too large ROI.y: 65536 > 65535"},
      {"ROI.width", thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_width(65535); }),
       [&] { EXPECT_EQ(camera().ROI.Width, 65535); },
       thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_width(70000); }),
       "Too large ROI.width: 70000 > 65535"},
      {"ROI.height", thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_height(65535); }),
       [&] { EXPECT_EQ(camera().ROI.Height, 65535); },
       thermalSet([](C& c) { c.mutable_camera()->mutable_roi()->set_height(65536); }),
       "Too large ROI.height: 65536 > 65535"},
      {"thermal Multi", OnDevices(*thermal, &qnex::thermal::Thermal::Stub::SetConfigMulti, {4002},
                                  [](qnex::thermal::SetConfigMultiRequest& r) {
                                    // This request does not go through thermalSet, so the chain of
                                    // mutable calls itself creates the config, camera and ROI that
                                    // the service insists on.
                                    r.mutable_config()->mutable_camera()->mutable_roi()->set_x(65535);
                                  }),
       [&] { EXPECT_EQ(camera().ROI.X, 65535); },
       OnDevices(*thermal, &qnex::thermal::Thermal::Stub::SetConfigMulti, {4002},
                 [](qnex::thermal::SetConfigMultiRequest& r) {
                   // One above the 16-bit limit. The same text as in the single ROI.x row shows
                   // that both calls apply the same bound.
                   r.mutable_config()->mutable_camera()->mutable_roi()->set_x(65536);
                 }),
       "Too large ROI.x: 65536 > 65535"},
  });
}

}  // namespace
}  // namespace relvane::test
