// The device settings services end to end: authentication modes, operators,
// display settings and resources, system settings, time and daylight saving.
// Simulated devices on the gateway's device server, calls through a TLS
// client, what the devices stored and what the client got.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/service/multi.h"
#include "proto/command/config/data/settings.h"
#include "proto/command/config/data/status.h"
#include "proto/command/maintenance/data/capability.h"
#include "proto/command/operator/operator.h"
#include "service/auth/auth.grpc.pb.h"
#include "service/display/display.grpc.pb.h"
#include "service/operator/operator.grpc.pb.h"
#include "service/status/status.grpc.pb.h"
#include "service/system/system.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Bytes;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
using tools::devsim::kCodeInvalidParam;
namespace cmd = tools::devsim::cmd;
namespace data = proto::command::config::data;
namespace op = proto::command::operator_;

// No test connects a device under this id, so a valid call to it ends in a look-up failure. Paired
// with a bad argument it shows the order of checks: INVALID_ARGUMENT in place of NOT_FOUND means
// the request was refused before the gateway looked for the device.
constexpr std::uint32_t kMissing = 4242;

// A device whose capability record announces the plain authentication
// record only.
void AnnouncePlainAuth(Device& dev) {
  // The record is decoded, changed and encoded again so that the device's other capabilities stay
  // as they were. A failed ASSERT here leaves only this helper; the calling test goes on.
  auto caps = util::record::Decode<proto::command::maintenance::data::VL2DeviceCapabilities>(dev.State().Capabilities());
  ASSERT_TRUE(caps);
  caps->Auth.ExtendedMode = 0;
  dev.State().SetCapabilities(util::record::Encode(*caps));
}

// Decodes what the device itself holds, so a test can check a write without relying on the
// gateway's own read path. A missing or undecodable record counts as a test failure but still
// gives back a default R, because a function with a return value cannot use ASSERT.
template <typename R>
R Stored(Device& dev, ConfigSpace space, std::uint32_t mask) {
  // The space and mask together pick the record, and R has to match them. In the normal space the
  // tests use 0x2 for system, 0x20 for plain authentication, 0x400 for display, 0x1000 for status
  // and 0x40000000 for daylight saving; 0x1 in the extended space is the extended authentication
  // record.
  auto bytes = dev.State().Config(space, mask);
  EXPECT_TRUE(bytes);
  auto rec = util::record::Decode<R>(bytes ? *bytes : Bytes{});
  EXPECT_TRUE(rec) << rec.error().Text();
  return rec ? *rec : R{};
}

// The message is compared in full, so the wording and numbers of the gateway's errors are part of
// what the tests fix. Both checks are EXPECTs: a wrong code still lets the message be compared and
// the test continue.
void ExpectStatus(const grpc::Status& st, grpc::StatusCode code, const std::string& msg) {
  EXPECT_EQ(st.error_code(), code) << st.error_message();
  EXPECT_EQ(st.error_message(), msg);
}

// The entries a failed Multi call carries in its status detail.
std::string Entries(const grpc::Status& st) {
  // Gives one "{id code message}" group for each entry, in the order the gateway listed them, such
  // as "{4242 5 Not found}", where 5 is gRPC's NOT_FOUND. A status without the detail gives "no
  // detail", which cannot be mistaken for an empty list of entries.
  auto detail = gateway::service::GetMultiError(st);
  if (!detail) return "no detail";
  std::string out;
  for (const auto& e : detail->deviceerrors()) out += fmt::format("{{{} {} {}}}", e.deviceid(), e.code(), e.msg());
  return out;
}

// Two connected devices of different types and one stub for each service. GoogleTest builds a new
// fixture for each test and runs SetUp again, so records, faults and handlers set on dev1 and dev2
// in one test do not carry over through these objects.
class DeviceSettingsTest : public GatewayTest {
 protected:
  void SetUp() override {
    // The base part has to be set up first, since the lines below connect devices to gw and open
    // channels on it.
    GatewayTest::SetUp();
    dev1 = ConnectDevice(gw, 1001, 2);
    dev2 = ConnectDevice(gw, 1002, 30);  // takes the extended authentication record in Multi calls
    // Calls made before the gateway has registered both devices could fail as look-ups. A fatal
    // failure in SetUp makes GoogleTest skip the test body, so no test runs against half-connected
    // devices.
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
    auth = qnex::auth::Auth::NewStub(gw.Channel());
    operators = qnex::operator_::Operator::NewStub(gw.Channel());
    display = qnex::display::Display::NewStub(gw.Channel());
    system = qnex::system::System::NewStub(gw.Channel());
    status = qnex::status::Status::NewStub(gw.Channel());
    time = qnex::time::Time::NewStub(gw.Channel());
  }

  // Members are destroyed in reverse order and before the base class: the stubs go first, then the
  // devices, then what GatewayTest holds.
  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
  std::unique_ptr<qnex::auth::Auth::Stub> auth;
  std::unique_ptr<qnex::operator_::Operator::Stub> operators;
  std::unique_ptr<qnex::display::Display::Stub> display;
  // Inside the tests this name and time below hide the C library functions system() and time().
  std::unique_ptr<qnex::system::System::Stub> system;
  std::unique_ptr<qnex::status::Status::Stub> status;
  std::unique_ptr<qnex::time::Time::Stub> time;
};

// Every single/Multi pair of the five services against one working and one
// failing device. (The authentication Multi call groups devices by type and
// never answers "No device found": its own test covers it.)
TEST_F(DeviceSettingsTest, PairsFollowTheMultiDeviceConvention) {
  using D = qnex::display::Display::Stub;
  using O = qnex::operator_::Operator::Stub;
  using S = qnex::system::System::Stub;
  using St = qnex::status::Status::Stub;
  using T = qnex::time::Time::Stub;
  // These fillers are generic because each runs on both the single and the Multi request of a
  // pair. The two are different types that share the accessor used here, for example
  // mutable_config().
  auto validDisplay = [](auto& req) { req.mutable_config()->set_msgtimeout(500); };
  auto withConfig = [](auto& req) { req.mutable_config(); };
  auto oneOperator = [](auto& req) { req.add_operators()->set_userid("op"); };
  auto oneID = [](auto& req) { req.add_operatorids("op"); };
  // The command beside each pair is one its calls send to the device. Several pairs share a
  // command and differ only in the header: the resource updates carry a different code for each
  // kind, and Delete and DeleteAll differ in Code, 0 against 1, as the tests below check.
  CheckPairs(
      {
          Pair("Display.SetConfig", cmd::kSetConfig, *display, &D::SetConfig, &D::SetConfigMulti, validDisplay),
          Pair("UpdateLanguagePack", cmd::kUpdateResource, *display, &D::UpdateLanguagePack,
               &D::UpdateLanguagePackMulti),
          Pair("UpdateNotice", cmd::kUpdateResource, *display, &D::UpdateNotice, &D::UpdateNoticeMulti),
          Pair("UpdateBackgroundImage", cmd::kUpdateResource, *display, &D::UpdateBackgroundImage,
               &D::UpdateBackgroundImageMulti),
          Pair("UpdateSlideImages", cmd::kUpdateResource, *display, &D::UpdateSlideImages,
               &D::UpdateSlideImagesMulti),
          Pair("UpdateSound", cmd::kUpdateResource, *display, &D::UpdateSound, &D::UpdateSoundMulti),
          Pair("Operator.Add", op::kAddOperators, *operators, &O::Add, &O::AddMulti, oneOperator),
          Pair("Operator.Delete", op::kDeleteOperators, *operators, &O::Delete, &O::DeleteMulti, oneID),
          Pair("Operator.DeleteAll", op::kDeleteOperators, *operators, &O::DeleteAll, &O::DeleteAllMulti),
          Pair("System.SetConfig", cmd::kSetConfig, *system, &S::SetConfig, &S::SetConfigMulti, withConfig),
          Pair("Status.SetConfig", cmd::kSetConfig, *status, &St::SetConfig, &St::SetConfigMulti, withConfig),
          Pair("Time.Set", cmd::kSetTime, *time, &T::Set, &T::SetMulti),
          // A read-modify-write: the read comes first.
          Pair("Time.SetConfig", cmd::kGetConfig, *time, &T::SetConfig, &T::SetConfigMulti,
               [](auto& req) { req.mutable_config()->set_timezone(60); }),
          Pair("Time.SetDSTConfig", cmd::kSetConfig, *time, &T::SetDSTConfig, &T::SetDSTConfigMulti, withConfig),
      },
      {.ok = *dev1, .failing = *dev2});
}

// Holds one schedule for each record form: mode 3 with schedule 7 fits the plain record and mode
// 11 with schedule 5 the extended one. A device that takes one form stores only its own entry,
// which tells the forms apart. Tests change entries by index, so the order matters: schedule 0 is
// the plain one, schedule 1 the extended one.
qnex::auth::AuthConfig SampleAuth() {
  qnex::auth::AuthConfig c;
  auto* s = c.add_authschedules();
  s->set_mode(qnex::auth::AUTH_MODE_CARD_BIOMETRIC);
  s->set_scheduleid(7);
  s = c.add_authschedules();
  s->set_mode(qnex::auth::AUTH_EXT_MODE_FACE_ONLY);
  s->set_scheduleid(5);
  c.set_useglobalapb(true);
  c.set_matchtimeout(255);
  auto* o = c.add_operators();
  o->set_userid(" op1 ");  // an id: its blanks are part of it
  o->set_level(qnex::auth::OPERATOR_LEVEL_CONFIG);
  return c;
}

// Single calls choose the record form by the device's capabilities, Multi calls by its type.
// Device 1003 is where the two rules disagree, so it ends up holding both records. The steps build
// on each other: later checks rely on the ids stored by earlier calls.
TEST_F(DeviceSettingsTest, AuthWritesTheRecordFormEachDeviceTakes) {
  AnnouncePlainAuth(*dev1);
  auto dev3 = ConnectDevice(gw, 1003, 2);  // announces the extended record, but not of the Multi types
  ASSERT_TRUE(WaitStatus(gw, 1003, qnex::connect::TCP_CONNECTED));

  // These helpers make a fresh context for each call, since a gRPC ClientContext serves one call
  // only.
  auto set = [&](std::uint32_t id, const qnex::auth::AuthConfig& c) {
    qnex::auth::SetConfigRequest req;
    req.set_deviceid(id);
    *req.mutable_config() = c;
    qnex::auth::SetConfigResponse resp;
    auto ctx = Ctx();
    return auth->SetConfig(ctx.get(), req, &resp);
  };
  auto get = [&](std::uint32_t id, qnex::auth::AuthConfig* out) {
    // The config is copied out even when the call fails, so after an error *out holds an empty
    // config and not the result of an earlier read.
    qnex::auth::GetConfigRequest req;
    req.set_deviceid(id);
    qnex::auth::GetConfigResponse resp;
    auto ctx = Ctx();
    auto st = auth->GetConfig(ctx.get(), req, &resp);
    *out = resp.config();
    return st;
  };
  auto setMulti = [&](std::vector<std::uint32_t> ids, const qnex::auth::AuthConfig& c,
                      qnex::auth::SetConfigMultiResponse* resp) {
    qnex::auth::SetConfigMultiRequest req;
    for (auto id : ids) req.add_deviceids(id);
    *req.mutable_config() = c;
    auto ctx = Ctx();
    return auth->SetConfigMulti(ctx.get(), req, resp);
  };

  // Plain device: mode 3 only, the id as given.
  ASSERT_TRUE(set(1001, SampleAuth()).ok());
  // The table is indexed by mode and holds schedule ids, so mode 3 with schedule 7 becomes
  // AuthSchedules[3] = 7. The mode 11 entry is dropped without an error. Comparing the whole
  // record also proves that nothing else was written, and the level 2 is OPERATOR_LEVEL_CONFIG.
  data::VL2AuthConfig plain;
  plain.AuthSchedules[3] = 7;
  plain.UseGlobalAPB = 1;
  plain.MatchTimeout = 255;
  plain.NumOperators = 1;
  plain.Operators[0].UserID.Assign(" op1 ");
  plain.Operators[0].Level = 2;
  EXPECT_EQ(Stored<data::VL2AuthConfig>(*dev1, ConfigSpace::kNormal, 0x20), plain);
  qnex::auth::AuthConfig back;
  ASSERT_TRUE(get(1001, &back).ok());
  // One schedule comes back although two were sent: slots that hold 0 are not listed, and the mode
  // 11 entry was not stored.
  ASSERT_EQ(back.authschedules_size(), 1);
  EXPECT_EQ(back.authschedules(0).mode(), qnex::auth::AUTH_MODE_CARD_BIOMETRIC);
  EXPECT_EQ(back.matchtimeout(), 255u);
  ASSERT_EQ(back.operators_size(), 1);
  EXPECT_EQ(back.operators(0).userid(), " op1 ");

  // Extended device: mode 11 only.
  ASSERT_TRUE(set(1003, SampleAuth()).ok());
  // The mirror case: slot 11 holds schedule 5, and slot 3 stays 0 because the mode 3 entry is the
  // one dropped here.
  auto ex = Stored<data::VL2AuthConfigEx>(*dev3, ConfigSpace::kExtended, 0x1);
  EXPECT_EQ(ex.ExtAuthSchedules[11], 5u);
  EXPECT_EQ(ex.ExtAuthSchedules[3], 0u);
  ASSERT_TRUE(get(1003, &back).ok());
  ASSERT_EQ(back.authschedules_size(), 1);
  EXPECT_EQ(back.authschedules(0).mode(), qnex::auth::AUTH_EXT_MODE_FACE_ONLY);

  // Multi: by type. Type 30 gets the extended record, the two others of
  // type 2 the plain one, whatever their capability records say.
  auto multiConfig = SampleAuth();
  // New schedule ids, 9 and 6, separate what the Multi call writes from the 7 and 5 left by the
  // single calls above.
  multiConfig.mutable_authschedules(0)->set_scheduleid(9);
  multiConfig.mutable_authschedules(1)->set_scheduleid(6);
  qnex::auth::SetConfigMultiResponse resp;
  // The missing id stands in the middle of the list, so the devices after it must still be served.
  // One failure turns the whole call into INTERNAL, although three devices stored the record, and
  // only the failed id is listed.
  auto st = setMulti({1002, kMissing, 1001, 1003}, multiConfig, &resp);
  ExpectStatus(st, grpc::StatusCode::INTERNAL, "3 successes, 1 failures");
  EXPECT_EQ(Entries(st), "{4242 5 Not found}");
  EXPECT_EQ(Stored<data::VL2AuthConfigEx>(*dev2, ConfigSpace::kExtended, 0x1).ExtAuthSchedules[11], 6u);
  EXPECT_EQ(Stored<data::VL2AuthConfig>(*dev1, ConfigSpace::kNormal, 0x20).AuthSchedules[3], 9u);
  EXPECT_EQ(Stored<data::VL2AuthConfig>(*dev3, ConfigSpace::kNormal, 0x20).AuthSchedules[3], 9u);
  // Still 5 from the single call and not 6: the Multi call wrote only the plain record of this
  // device.
  EXPECT_EQ(Stored<data::VL2AuthConfigEx>(*dev3, ConfigSpace::kExtended, 0x1).ExtAuthSchedules[11], 5u);

  // No device connected: every id listed, and the "%d successes" status,
  // not "No device found"; an empty list is a success.
  resp.Clear();
  st = setMulti({kMissing, 4343}, multiConfig, &resp);
  ExpectStatus(st, grpc::StatusCode::INTERNAL, "0 successes, 2 failures");
  EXPECT_EQ(Entries(st), "{4242 5 Not found}{4343 5 Not found}");
  resp.Clear();
  EXPECT_TRUE(setMulti({}, multiConfig, &resp).ok());
  EXPECT_EQ(resp.deviceerrors_size(), 0);

  // Refused before any device is looked up, and nothing is sent.
  const auto sets = dev1->Requests(cmd::kSetConfig).size();
  // multiConfig already has one operator, so ten more make eleven, one over the limit of ten.
  auto eleven = multiConfig;
  for (int i = 0; i < 10; ++i) eleven.add_operators()->set_userid("u" + std::to_string(i));
  auto longID = multiConfig;
  longID.mutable_operators(0)->set_userid(std::string(33, 'a'));
  // The over-long operator list goes to an id that is not connected. Had the gateway looked up the
  // device first, this would answer "Cannot get connection".
  ExpectStatus(set(kMissing, eleven), grpc::StatusCode::INVALID_ARGUMENT, "Too many operators: 11 > 10");
  ExpectStatus(set(1001, longID), grpc::StatusCode::INVALID_ARGUMENT, "Operator ID is too long: 33 > 32");
  ExpectStatus(setMulti({1001}, longID, &resp), grpc::StatusCode::INVALID_ARGUMENT,
               "Operator ID is too long: 33 > 32");
  {
    // The config is left unset here, which protobuf tells apart from a config that is present but
    // empty.
    qnex::auth::SetConfigRequest req;
    req.set_deviceid(1001);
    qnex::auth::SetConfigResponse r;
    auto ctx = Ctx();
    ExpectStatus(auth->SetConfig(ctx.get(), req, &r), grpc::StatusCode::INVALID_ARGUMENT,
                 "Auth config should not be null");
  }
  // The requests logged by the device have not grown, so the refused calls aimed at 1001 sent no
  // write before failing.
  EXPECT_EQ(dev1->Requests(cmd::kSetConfig).size(), sets);

  // A device that never answers, and one whose record is cut short.
  dev3->SetFault(cmd::kGetConfigEx, Fault{.noReply = true});
  // The extended record is read with a command of its own, so the fault hits just that read. rfind
  // with position 0 tests for a prefix and leaves the rest of the message free.
  st = get(1003, &back);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get auth config ex", 0), 0u) << st.error_message();
  // The short record is put straight into the device, since the gateway would not write one. The
  // read has to fail as a whole and must not hand the client a config filled from part of a
  // record.
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x20, Bytes(100, 1));
  st = get(1001, &back);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("auth config"), std::string::npos) << st.error_message();
  ExpectStatus(get(kMissing, &back), grpc::StatusCode::NOT_FOUND, "Cannot get connection");
}

// The level may be a number without a name. Proto3 enums are open, so such a value travels
// unchanged to the gateway.
qnex::auth::Operator Op(std::string id, qnex::auth::OperatorLevel level) {
  qnex::auth::Operator o;
  o.set_userid(std::move(id));
  o.set_level(level);
  return o;
}

// The list on device 1001 is carried through the whole test, and the expected sizes depend on the
// order of the steps: 3 operators, then 15 after twelve more, 14 and 13 after the two deletions,
// and 0 after DeleteAll.
TEST_F(DeviceSettingsTest, OperatorsAreListedAddedAndDeleted) {
  // Each operator is flattened to "id:level", so one comparison covers ids, levels and order. The
  // output is cleared first, so a failed call leaves it empty.
  auto list = [&](std::uint32_t id, std::vector<std::string>* out) {
    qnex::operator_::GetListRequest req;
    req.set_deviceid(id);
    qnex::operator_::GetListResponse resp;
    auto ctx = Ctx();
    auto st = operators->GetList(ctx.get(), req, &resp);
    out->clear();
    for (const auto& o : resp.operators()) out->push_back(fmt::format("{}:{}", o.userid(), static_cast<int>(o.level())));
    return st;
  };
  auto add = [&](std::vector<qnex::auth::Operator> ops) {
    qnex::operator_::AddRequest req;
    req.set_deviceid(1001);
    for (auto& o : ops) *req.add_operators() = o;
    qnex::operator_::AddResponse resp;
    auto ctx = Ctx();
    return operators->Add(ctx.get(), req, &resp);
  };
  auto del = [&](std::vector<std::string> ids) {
    qnex::operator_::DeleteRequest req;
    req.set_deviceid(1001);
    for (auto& i : ids) req.add_operatorids(i);
    qnex::operator_::DeleteResponse resp;
    auto ctx = Ctx();
    return operators->Delete(ctx.get(), req, &resp);
  };

  ASSERT_TRUE(add({Op(" admin ", qnex::auth::OPERATOR_LEVEL_ADMIN), Op("cfg", qnex::auth::OPERATOR_LEVEL_CONFIG),
                   Op("odd", static_cast<qnex::auth::OperatorLevel>(7))})
                  .ok());
  // Param1 is the number of operators. An entry takes 36 bytes: 32 for the id padded with zeros,
  // one for the level and three of padding, so three entries give 108.
  auto req = dev1->Requests(op::kAddOperators).back();
  EXPECT_EQ(req.header.Param1, 3u);
  EXPECT_EQ(req.header.PayloadSize, 108u);
  std::vector<std::string> got;
  ASSERT_TRUE(list(1001, &got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{" admin :1", "cfg:2", "odd:7"})) << "an id keeps its blanks";

  // No cap of its own on the number of operators.
  std::vector<qnex::auth::Operator> twelve;
  // Twelve is above the limit of ten that the authentication config puts on its operators, which
  // shows that the limit does not apply here. The payload is 12 * 36 = 432 bytes.
  for (int i = 0; i < 12; ++i) twelve.push_back(Op("m" + std::to_string(i), qnex::auth::OPERATOR_LEVEL_USER));
  ASSERT_TRUE(add(twelve).ok());
  EXPECT_EQ(dev1->Requests(op::kAddOperators).back().header.PayloadSize, 432u);

  // Ids that do not fit the field are refused, never cut.
  ExpectStatus(add({Op(std::string(33, 'a'), qnex::auth::OPERATOR_LEVEL_ADMIN)}), grpc::StatusCode::INVALID_ARGUMENT,
               "Operator ID is too long: 33 > 32");
  ExpectStatus(del({std::string(40, 'b')}), grpc::StatusCode::INVALID_ARGUMENT, "Operator ID is too long: 40 > 32");

  // An id the device does not hold (" admin" is not " admin ") deletes nothing.
  ASSERT_TRUE(del({"cfg", " admin"}).ok());
  // Both ids are sent although the device holds just one of them; the gateway does not check the
  // ids against the device's list. Code 0 marks a deletion by id.
  req = dev1->Requests(op::kDeleteOperators).back();
  EXPECT_EQ(req.header.Code, 0);
  EXPECT_EQ(req.header.Param1, 2u);
  // In this notation 00*29 stands for 29 zero bytes, and bars and blanks only group the digits.
  // Entries here are bare 32-byte ids without a level: 3 + 29 bytes for "cfg", 6 + 26 for "
  // admin".
  EXPECT_EQ(req.payload, Hex("636667 00*29 | 2061646d696e 00*26"));
  ASSERT_TRUE(list(1001, &got).ok());
  EXPECT_EQ(got.size(), 14u);
  ASSERT_TRUE(del({" admin "}).ok());
  // With the trailing blank the id is 7 bytes and needs 25 of padding. This time it matches what
  // the device stored, so an operator really goes.
  EXPECT_EQ(dev1->Requests(op::kDeleteOperators).back().payload, Hex("2061646d696e20 00*25"));
  ASSERT_TRUE(list(1001, &got).ok());
  EXPECT_EQ(got.size(), 13u);
  // The two operators added before "odd" are gone, and the remaining ones keep their order.
  EXPECT_EQ(got.front(), "odd:7");

  {
    qnex::operator_::DeleteAllRequest r;
    r.set_deviceid(1001);
    qnex::operator_::DeleteAllResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(operators->DeleteAll(ctx.get(), r, &resp).ok());
  }
  // Code 1 with no payload means every operator. It must differ from a deletion by id, where an
  // empty payload would name nobody.
  req = dev1->Requests(op::kDeleteOperators).back();
  EXPECT_EQ(req.header.Code, 1);
  EXPECT_EQ(req.header.TotalNo, 0);
  EXPECT_EQ(req.payload.size(), 0u);
  ASSERT_TRUE(list(1001, &got).ok());
  EXPECT_TRUE(got.empty());

  // A long list in many small fragments is joined whole.
  std::vector<data::VL2Operator> many;
  // Forty entries of 36 bytes make 1440 bytes. With the 100-byte packet limit set below they need
  // at least 15 packets, so the gateway has to join the fragments before it decodes entries.
  for (int i = 0; i < 40; ++i) many.push_back({util::record::FixedText<32>::Of(fmt::format("user{:02}", i)), 3});
  // The list is captured by copy, so the handler keeps its own data for whenever the device calls
  // it.
  dev2->On(op::kGetOperators, [many](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    util::conv::ByteWriter w;
    util::record::EncodeItems<data::VL2Operator>(w, many);
    auto r = tools::devsim::Reply::WithPayload(w.Take());
    r.maxPacketSize = 100;
    return r;
  });
  ASSERT_TRUE(list(1002, &got).ok());
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.back(), "user39:3");

  // A reply that is not a whole number of entries, and a device that never
  // answers.
  dev2->On(op::kGetOperators, [](const tools::devsim::Request&, tools::devsim::DeviceState&) {
    // 80 bytes are two whole entries of 36 and 8 bytes over. The expected result is an error, not
    // the two entries that could be decoded.
    return tools::devsim::Reply::WithPayload(Bytes(80, 0x41));
  });
  auto st = list(1002, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid operator list data: unexpected EOF");
  // The handler from the step above is still installed; the fault is expected to win over it.
  // INTERNAL, rather than DEADLINE_EXCEEDED, shows that the gateway gave up waiting before the
  // client's deadline ran out.
  dev2->SetFault(op::kGetOperators, Fault{.noReply = true});
  st = list(1002, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get operator: ", 0), 0u) << st.error_message();
}

// Display settings first, then each kind of resource as a small upload whose exact bytes are
// known, and last a pack too large for one packet. Uploads are checked through the newest entry in
// the device's resource list, so each check has to follow its own call directly.
TEST_F(DeviceSettingsTest, DisplaySettingsAndResourcesReachTheDevice) {
  // The device's fields without a client field are overwritten with zeros.
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x400, Bytes(76, 0xFF));
  // The record was filled with 0xFF just above. Any zero found after the write was therefore put
  // there by the gateway and is not left over from an empty record.
  qnex::display::SetConfigRequest set;
  set.set_deviceid(1001);
  auto* c = set.mutable_config();
  c->set_language(qnex::display::VL2_LANGUAGE_ENGLISH);
  c->set_background(static_cast<qnex::display::BackgroundType>(2));
  // 100 is the largest volume accepted; the same request is refused further down with 101.
  c->set_volume(100);
  c->set_theme(qnex::display::VL2_BG_THEME_04);
  c->set_dateformat(qnex::display::VL2_DATE_FORMAT_MMDDYYYY);
  c->set_menutimeout(20);
  c->set_msgtimeout(2000);
  c->set_backlighttimeout(4464);
  c->set_showdatetime(true);
  c->set_usevoice(true);
  c->set_timeformat(qnex::display::VL2_TIME_FORMAT_24_HOUR);
  c->set_useuserphrase(true);
  c->set_usescreensaver(true);
  {
    qnex::display::SetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(display->SetConfig(ctx.get(), set, &resp).ok());
  }
  // Numbers are little-endian: the menu timeout 20 is 1400, the message timeout 2000 is d007 and
  // the backlight timeout 4464 is 7011. The groups add up to the record's 76 bytes.
  EXPECT_EQ(*dev1->State().Config(ConfigSpace::kNormal, 0x400),
            Hex("01000000 | 02 | 64 | 03 | 01 | 1400 | d007 | 7011 | 01 | 01 | 01 | 00 | 01 | 00 | 00*8 | 00*16 | 01 |"
                " 00*31"));

  // The value 2 has to be planted in the device directly, because a client's bool can only arrive
  // there as 0 or 1. The neighbouring flags keep their 1 and must still read as true.
  auto rec = Stored<data::VL2DisplayConfig>(*dev1, ConfigSpace::kNormal, 0x400);
  rec.UseVoice = 2;  // only 1 reads as true
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x400, util::record::Encode(rec));
  {
    qnex::display::GetConfigRequest req;
    req.set_deviceid(1001);
    qnex::display::GetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(display->GetConfig(ctx.get(), req, &resp).ok());
    EXPECT_FALSE(resp.config().usevoice());
    EXPECT_TRUE(resp.config().showdatetime());
    EXPECT_EQ(resp.config().backlighttimeout(), 4464u);
    EXPECT_EQ(resp.config().msgtimeout(), 2000u);
  }

  // Validation comes before the device look-up.
  set.set_deviceid(kMissing);
  // The request now has a missing device, a volume one over the limit and a zero message timeout.
  // The answer names the volume, which fixes which problem is reported first.
  set.mutable_config()->set_volume(101);
  set.mutable_config()->set_msgtimeout(0);
  {
    qnex::display::SetConfigResponse resp;
    auto ctx = Ctx();
    ExpectStatus(display->SetConfig(ctx.get(), set, &resp), grpc::StatusCode::INVALID_ARGUMENT,
                 "Max volume is 100: 101");
  }

  // Resources: kind, count and the framed payload, as the device got them.
  struct Upload {
    std::string name;
    std::function<grpc::Status()> rpc;
    // The kind of resource: 0 for a language pack, 1 for a notice, 2 for a background image, 3 for
    // slides and 4 for a sound.
    std::uint16_t code;
    // param1 is the payload size in bytes with item headers included; param2 is the number of
    // items.
    std::uint32_t param1, param2;
    std::string payloadHex;
  };
  const std::vector<Upload> uploads{
      {"notice", [&] {
         // An item starts with a 12-byte header: index, four-character tag and data size, with
         // both numbers little-endian. "abc" therefore takes 12 + 3 = 15 bytes.
         qnex::display::UpdateNoticeRequest r;
         r.set_deviceid(1001);
         r.set_notice("abc");
         qnex::display::UpdateNoticeResponse resp;
         auto ctx = Ctx();
         return display->UpdateNotice(ctx.get(), r, &resp);
       },
       1, 15, 1, "00000000 54455854 03000000 616263"},
      {"empty background image", [&] {
         // An unset image is still sent as one item: a header with size 0 and nothing behind it.
         // Empty slides are treated differently, as the next row shows. The tag "PNG" is filled up
         // to four bytes with a zero.
         qnex::display::UpdateBackgroundImageRequest r;
         r.set_deviceid(1001);
         qnex::display::UpdateBackgroundImageResponse resp;
         auto ctx = Ctx();
         return display->UpdateBackgroundImage(ctx.get(), r, &resp);
       },
       2, 12, 1, "00000000 504e4700 00000000"},
      {"slides with a gap", [&] {
         // The empty slide gets no header and no data, but the one after it keeps index 2. The
         // payload is 13 + 14 = 27 bytes, while the count is 3 because it covers the empty
         // position too.
         qnex::display::UpdateSlideImagesRequest r;
         r.set_deviceid(1001);
         r.add_pngimages("A");
         r.add_pngimages("");
         r.add_pngimages("BB");
         qnex::display::UpdateSlideImagesResponse resp;
         auto ctx = Ctx();
         return display->UpdateSlideImages(ctx.get(), r, &resp);
       },
       3, 27, 3, "00000000 504e4700 01000000 41 | 02000000 504e4700 02000000 4242"},
      {"no slides", [&] {
         // Without slides the command still goes out, with an empty payload and a count of 0, and
         // the call succeeds.
         qnex::display::UpdateSlideImagesRequest r;
         r.set_deviceid(1001);
         qnex::display::UpdateSlideImagesResponse resp;
         auto ctx = Ctx();
         return display->UpdateSlideImages(ctx.get(), r, &resp);
       },
       3, 0, 0, ""},
      {"sound in an unnamed slot", [&] {
         // Slot 7 is passed on as a number in the header's index field, without being matched
         // against the named slots.
         qnex::display::UpdateSoundRequest r;
         r.set_deviceid(1001);
         r.set_index(static_cast<qnex::display::SoundIndex>(7));
         r.set_wavedata("RIFF");
         qnex::display::UpdateSoundResponse resp;
         auto ctx = Ctx();
         return display->UpdateSound(ctx.get(), r, &resp);
       },
       4, 16, 1, "07000000 57415645 04000000 52494646"},
      {"language pack, unframed", [&] {
         // The only kind without an item header: the payload is the data as the client gave it, so
         // param1 is 4 and not 16.
         qnex::display::UpdateLanguagePackRequest r;
         r.set_deviceid(1001);
         r.set_data("LANG");
         qnex::display::UpdateLanguagePackResponse resp;
         auto ctx = Ctx();
         return display->UpdateLanguagePack(ctx.get(), r, &resp);
       },
       0, 4, 1, "4c414e47"},
  };
  // A failed upload ends the loop with ASSERT. Otherwise the newest resource on the device would
  // belong to an earlier row and the checks would compare the wrong one.
  for (const auto& u : uploads) {
    auto st = u.rpc();
    ASSERT_TRUE(st.ok()) << u.name << ": " << st.error_message();
    auto last = dev1->State().Resources().back();
    EXPECT_EQ(last.code, u.code) << u.name;
    EXPECT_EQ(last.param1, u.param1) << u.name;
    EXPECT_EQ(last.param2, u.param2) << u.name;
    EXPECT_EQ(last.data, Hex(u.payloadHex)) << u.name;
  }

  // A language pack far larger than a packet reaches the device whole.
  std::string big(200 * 1024, '\0');
  // 31 is odd, so the bytes run through all 256 values, zero included, in every stretch of 256.
  // Data handled as a zero-terminated string would be cut at the very first byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  qnex::display::UpdateLanguagePackMultiRequest multi;
  multi.add_deviceids(1001);
  multi.add_deviceids(1002);
  multi.set_data(big);
  qnex::display::UpdateLanguagePackMultiResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(display->UpdateLanguagePackMulti(ctx.get(), multi, &resp).ok());
  for (auto* dev : {dev1.get(), dev2.get()}) {
    auto last = dev->State().Resources().back();
    EXPECT_EQ(last.data, Bytes(big.begin(), big.end()));
  }
}


// Resources large enough that the gateway keeps their request and sends each
// item where the request holds it, between headers of its own: every kind of
// link (plain with the cipher and TLS, whole or in small fragments) receives
// the framed payload byte for byte, from one call to all of them and from a
// call to each.
TEST_F(DeviceSettingsTest, LargeResourcesReachEveryKindOfLinkByteForByte) {
  // One kind of connection to a device; the test opens one device for each.
  struct Link {
    std::uint32_t id;
    bool tls;
    std::uint32_t maxPacket;  // 0: the device takes a packet whole
  };
  // The two packet limits are paired with both transports, giving all four combinations. These ids
  // are separate from the fixture's 1001 and 1002, which stay connected but receive nothing here.
  const std::vector<Link> kinds{{1101, false, 0}, {1102, false, 4096}, {1103, true, 0}, {1104, true, 1000}};
  std::vector<std::unique_ptr<Device>> devs;
  for (const auto& k : kinds) {
    // The packet limit is part of the handshake, so it has to be set before the device is built
    // and connected. For 0 the default of the options is kept.
    auto opts = DeviceOptions(gw, k.id, 2, k.tls);
    if (k.maxPacket != 0) opts.handshake.MaxPacketSize = k.maxPacket;
    devs.push_back(std::make_unique<Device>(opts));
    // The gateway listens for TLS devices on a port of their own, so the port has to agree with
    // the tls flag given to the options.
    ASSERT_TRUE(devs.back()->Connect("127.0.0.1", k.tls ? gw.DeviceSSLPort() : gw.DevicePort()).has_value());
    ASSERT_TRUE(devs.back()->WaitHandshake(10s));
  }
  // The devices are named one by one, so a new entry in kinds needs a new entry here as well, or
  // the uploads could start before its device is registered.
  ASSERT_TRUE(WaitConnected(gw, {devs[0].get(), devs[1].get(), devs[2].get(), devs[3].get()}));

  // Without the last term the pattern would repeat every 256 bytes, and blocks lost or swapped at
  // such distances could go unnoticed. The term i / 509 shifts it slowly: byte 256 equals byte 0,
  // but byte 512 is one higher. The seed keeps different images apart.
  auto image = [](std::size_t n, std::uint8_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 13 + i / 509);
    return s;
  };
  // A header {index, tag, size} before each item.
  auto frame = [](const std::vector<std::pair<std::uint32_t, std::string>>& items, const char* tag) {
    // Builds the expected payload independently of the gateway. Exactly four bytes are read from
    // the tag, so "PNG" contributes its terminating zero, and a tag shorter than three characters
    // would be read past its end.
    Bytes out;
    for (const auto& [index, data] : items) {
      util::conv::ByteWriter w;
      w.U32(index);
      w.Raw(util::conv::AsBytes(std::string_view(tag, 4)));
      w.U32(static_cast<std::uint32_t>(data.size()));
      const auto h = w.Take();
      out.insert(out.end(), h.begin(), h.end());
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  };
  // param1 has to equal the length of the framed payload, headers included. The trace adds the
  // device id to any failure, since one helper serves all four links.
  auto expectLast = [&](Device& d, std::uint16_t code, std::uint32_t param2, const Bytes& want) {
    SCOPED_TRACE(testing::Message() << "device " << d.ID());
    const auto res = d.State().Resources();
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.back().code, code);
    EXPECT_EQ(res.back().param1, want.size());
    EXPECT_EQ(res.back().param2, param2);
    // Compared as a bool on purpose: EXPECT_EQ would try to print the contents of both buffers,
    // while here a mismatch reports just the two sizes.
    EXPECT_TRUE(res.back().data == want) << "got " << res.back().data.size() << " bytes of " << want.size();
  };

  // Slides: one empty (its position left free), one below a cipher block.
  const std::vector<std::string> slides{image(150001, 1), "", "xyz", image(70000, 2)};
  {
    qnex::display::UpdateSlideImagesMultiRequest req;
    for (const auto& k : kinds) req.add_deviceids(k.id);
    for (const auto& s : slides) req.add_pngimages(s);
    qnex::display::UpdateSlideImagesMultiResponse resp;
    // A longer deadline than the default, because the payload is sent to four devices and the one
    // with the 1000-byte limit needs more than 220 packets for it.
    auto ctx = Ctx(60s);
    auto st = display->UpdateSlideImagesMulti(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message() << " " << Entries(st);
  }
  // The empty slide leaves a gap: the headers carry 0, 2 and 3, while the count checked below is
  // 4. The size is 150001 + 3 + 70000 bytes of data and 3 * 12 of headers, 220040 in all.
  const Bytes framed = frame({{0, slides[0]}, {2, slides[2]}, {3, slides[3]}}, "PNG");
  for (auto& d : devs) expectLast(*d, 3, 4, framed);
  // Makes sure the upload to the link with the 1000-byte limit was really split. If that limit
  // were ignored, the comparison of the bytes alone would still pass.
  EXPECT_GT(devs[3]->State().Resources().back().fragments, 1u);

  // A notice is text.
  std::string notice(100000, ' ');
  // Yields printable ASCII from '!' to '~', which is valid UTF-8 and so can travel in a text
  // field. The i / 89 term keeps the pattern from simply repeating every 94 characters.
  for (std::size_t i = 0; i < notice.size(); ++i) notice[i] = static_cast<char>('!' + (i * 7 + i / 89) % 94);
  {
    qnex::display::UpdateNoticeMultiRequest req;
    for (const auto& k : kinds) req.add_deviceids(k.id);
    req.set_notice(notice);
    qnex::display::UpdateNoticeMultiResponse resp;
    auto ctx = Ctx(60s);
    auto st = display->UpdateNoticeMulti(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message() << " " << Entries(st);
  }
  for (auto& d : devs) expectLast(*d, 1, 1, frame({{0, notice}}, "TEXT"));

  // A call to each device.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Size and seed change with the device: 80000 bytes for the first, 80007 for the second and so
    // on. Data delivered to the wrong link, or left from another call, would not match.
    const std::string png = image(80000 + i * 7, static_cast<std::uint8_t>(10 + i));
    qnex::display::UpdateBackgroundImageRequest bg;
    bg.set_deviceid(kinds[i].id);
    bg.set_pngimage(png);
    qnex::display::UpdateBackgroundImageResponse bgResp;
    auto ctx = Ctx(60s);
    auto st = display->UpdateBackgroundImage(ctx.get(), bg, &bgResp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    expectLast(*devs[i], 2, 1, frame({{0, png}}, "PNG"));

    // The sizes run from 65536 to 65539, just at and above 64 KiB, and end at each of the four
    // possible offsets within a 4-byte word.
    const std::string wave = image(65536 + i, static_cast<std::uint8_t>(20 + i));
    qnex::display::UpdateSoundRequest sound;
    sound.set_deviceid(kinds[i].id);
    sound.set_index(qnex::display::SOUND_INDEX_ALARM_2);
    sound.set_wavedata(wave);
    qnex::display::UpdateSoundResponse soundResp;
    auto ctx2 = Ctx(60s);
    st = display->UpdateSound(ctx2.get(), sound, &soundResp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // SOUND_INDEX_ALARM_2 is slot 4, which is what the item header must carry.
    expectLast(*devs[i], 4, 1, frame({{4, wave}}, "WAVE"));
  }
}

// A system record whose bytes are all distinct, so a write that is not a
// faithful read-modify-write shows.
data::VL2SystemConfig PatternedSystem() {
  Bytes image(data::VL2SystemConfig::kSize);
  // The bytes start 3, 10, 17, so neighbouring bytes differ and a field that is zeroed or moved by
  // a byte changes the record.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto rec = util::record::Decode<data::VL2SystemConfig>(image);
  EXPECT_TRUE(rec);
  // The fields the tests reason about get known values in place of the pattern's.
  rec->TimeZone = 0;
  rec->SyncTime = 2;  // neither true nor false on the wire: reads as false
  rec->DeviceLocked = 0;
  return *rec;
}

// Both services work on the record at mask 0x2 but write it differently: the time service changes
// two fields of what it has read, the system service replaces the whole record. The test follows
// one record through these writes, ending with two that overlap in time.
TEST_F(DeviceSettingsTest, SystemAndTimeShareTheSystemRecord) {
  const auto patterned = PatternedSystem();
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x2, util::record::Encode(patterned));
  auto setTimeConfig = [&](std::uint32_t id, std::int32_t zone, bool sync) {
    qnex::time::SetConfigRequest req;
    req.set_deviceid(id);
    req.mutable_config()->set_timezone(zone);
    req.mutable_config()->set_syncwithserver(sync);
    qnex::time::SetConfigResponse resp;
    auto ctx = Ctx();
    return time->SetConfig(ctx.get(), req, &resp);
  };
  auto setSystem = [&](std::uint32_t id, const qnex::system::SystemConfig& c) {
    qnex::system::SetConfigRequest req;
    req.set_deviceid(id);
    *req.mutable_config() = c;
    qnex::system::SetConfigResponse resp;
    auto ctx = Ctx();
    return system->SetConfig(ctx.get(), req, &resp);
  };

  {
    qnex::time::GetConfigRequest req;
    req.set_deviceid(1001);
    qnex::time::GetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(time->GetConfig(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.config().timezone(), 0);
    // The stored flag is 2, and only 1 counts as true. The next write depends on this byte still
    // being 2 on the device.
    EXPECT_FALSE(resp.config().syncwithserver());
  }

  // The flag byte 2 differs from false's 0: written, every other byte as read.
  ASSERT_TRUE(setTimeConfig(1001, 0, false).ok());
  // The expected record is kept up to date beside the device's from here on. Comparing it whole
  // shows that a time write leaves the system service's fields alone.
  auto want = patterned;
  want.SyncTime = 0;
  EXPECT_EQ(Stored<data::VL2SystemConfig>(*dev1, ConfigSpace::kNormal, 0x2), want);
  // The same values again: read, but nothing written.
  const auto sets = dev1->Requests(cmd::kSetConfig).size();
  ASSERT_TRUE(setTimeConfig(1001, 0, false).ok());
  // The values asked for already stand in the record just read, so the gateway skips the write.
  // Only the write command is counted; the read still takes place.
  EXPECT_EQ(dev1->Requests(cmd::kSetConfig).size(), sets);
  ASSERT_TRUE(setTimeConfig(1001, -3600, true).ok());
  want.TimeZone = -3600;
  want.SyncTime = 1;
  EXPECT_EQ(Stored<data::VL2SystemConfig>(*dev1, ConfigSpace::kNormal, 0x2), want);

  // The system service reads the same record, and writes a fresh one.
  {
    qnex::system::GetConfigRequest req;
    req.set_deviceid(1001);
    qnex::system::GetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(system->GetConfig(ctx.get(), req, &resp).ok());
    // Both values were written through the time service, while the card mask is still the
    // pattern's, untouched by those writes.
    EXPECT_EQ(resp.config().timezone(), -3600);
    EXPECT_TRUE(resp.config().synctime());
    EXPECT_EQ(resp.config().usecardoperationmask(), patterned.UseCardOperationMask);
  }
  // Only three fields are set. Everything else has to become zero, including the zone of -3600 and
  // the sync flag that the time service stored before.
  qnex::system::SystemConfig locked;
  locked.set_islocked(true);
  locked.set_camerafrequency(static_cast<qnex::system::CameraFrequency>(7));
  locked.set_usecardoperationmask(0xFFFFFFFF);
  ASSERT_TRUE(setSystem(1001, locked).ok());
  // After 768 zero bytes comes the time zone, now 0, then eight flag bytes of which the third is
  // the lock, and then the camera frequency 7, which has no name but is stored as given.
  EXPECT_EQ(*dev1->State().Config(ConfigSpace::kNormal, 0x2),
            Hex("00*768 | 00000000 | 00 00 01 00 00 00 00 00 | 07000000 | 00 00 | 0000 | ffffffff | 00*16"));
  // Without a config the call is refused although the id is not connected either, so this check
  // also comes before the look-up.
  qnex::system::SetConfigRequest noConfig;
  noConfig.set_deviceid(kMissing);
  {
    qnex::system::SetConfigResponse resp;
    auto ctx = Ctx();
    ExpectStatus(system->SetConfig(ctx.get(), noConfig, &resp), grpc::StatusCode::INVALID_ARGUMENT,
                 "Config should not be null");
  }

  // A time-zone change whose read is slow, and a system write meanwhile: the
  // write waits for the read-modify-write, so neither reverts the other.
  dev1->SetFault(cmd::kGetConfig, Fault{.delay = 500ms, .times = 1});
  // Earlier steps have logged reads already. Without clearing them the wait below would return at
  // once, before the slow read has begun.
  dev1->ClearLog();
  // The async policy forces a thread of its own; a deferred call would start only at get(), after
  // the system write. If an ASSERT below ends the test early, the future's destructor still waits
  // for the thread, so the references it captured stay valid.
  auto zone = std::async(std::launch::async, [&] { return setTimeConfig(1001, 7200, true); });
  // The overlap is certain only once the device has received the read, so the system write has to
  // start after this point.
  ASSERT_TRUE(dev1->WaitForCommand(cmd::kGetConfig));
  qnex::system::SystemConfig unlocked;
  unlocked.set_islocked(false);
  unlocked.set_useinterphone(true);
  ASSERT_TRUE(setSystem(1001, unlocked).ok());
  ASSERT_TRUE(zone.get().ok());
  auto last = Stored<data::VL2SystemConfig>(*dev1, ConfigSpace::kNormal, 0x2);
  // If the two writes were not kept apart, the time service would write back the record it read
  // before the system write, with UseInterphone 0 and zone 7200. In the right order 7200 is stored
  // first, then replaced by the system service's fresh record with zone 0.
  EXPECT_EQ(last.UseInterphone, 1);  // the system write was not reverted
  EXPECT_EQ(last.TimeZone, 0);       // ... and came last, whole

  // Time-zone writes on many devices: one missing, one failing, one working.
  dev2->SetFault(cmd::kSetConfig, Fault{.code = kCodeInvalidParam});
  {
    qnex::time::SetConfigMultiRequest req;
    // The missing id stands between the two connected ones. The zone 3600 also has to differ from
    // what the devices hold: an unchanged record is not written, and the fault on 1002 sits on the
    // write, not the read.
    for (auto id : {1001u, kMissing, 1002u}) req.add_deviceids(id);
    req.mutable_config()->set_timezone(3600);
    qnex::time::SetConfigMultiResponse resp;
    auto ctx = Ctx();
    auto st = time->SetConfigMulti(ctx.get(), req, &resp);
    ExpectStatus(st, grpc::StatusCode::INTERNAL, "1 successes, 2 failures");
    auto detail = gateway::service::GetMultiError(st);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->deviceerrors_size(), 2);
    EXPECT_EQ(detail->deviceerrors(0).deviceid(), kMissing);  // the missing ones first
    EXPECT_EQ(detail->deviceerrors(1).deviceid(), 1002u);
    // 13 is gRPC's INTERNAL: the device's own refusal is reported with it, while a device that is
    // not connected gets NOT_FOUND.
    EXPECT_EQ(detail->deviceerrors(1).code(), 13);
    EXPECT_EQ(Stored<data::VL2SystemConfig>(*dev1, ConfigSpace::kNormal, 0x2).TimeZone, 3600);
  }
}

// Clock values first, at small, ordinary and largest 32-bit size, then the daylight saving record
// in exact bytes, the requests refused early, and last a device that stays silent.
TEST_F(DeviceSettingsTest, ClockAndDaylightSaving) {
  {
    qnex::time::SetRequest req;
    req.set_deviceid(1001);
    req.set_gmttime(5);
    qnex::time::SetResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(time->Set(ctx.get(), req, &resp).ok());
    EXPECT_EQ(dev1->State().Time(), 5u);
  }
  {
    // The largest 32-bit time must come back as the same positive number; read as a signed value
    // it would turn into -1.
    dev1->State().SetTime(0xFFFFFFFF);
    qnex::time::GetRequest req;
    req.set_deviceid(1001);
    qnex::time::GetResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(time->Get(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.gmttime(), 0xFFFFFFFFu);
  }
  {
    qnex::time::SetMultiRequest req;
    req.add_deviceids(1001);
    req.add_deviceids(1002);
    req.set_gmttime(1700000000);
    qnex::time::SetMultiResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(time->SetMulti(ctx.get(), req, &resp).ok());
    EXPECT_EQ(dev1->State().Time(), 1700000000u);
    EXPECT_EQ(dev2->State().Time(), 1700000000u);
  }

  // Minute and second are left unset and are expected as zeros in the stored bytes.
  auto week = [](qnex::time::WeekTime* t, qnex::time::Month m, std::uint32_t hour) {
    t->set_year(2024);
    t->set_month(m);
    t->set_ordinal(qnex::time::ORDINAL_LAST);
    t->set_weekday(qnex::time::WEEKDAY_SUNDAY);
    t->set_hour(hour);
  };
  qnex::time::SetDSTConfigRequest set;
  set.set_deviceid(1001);
  auto* s = set.mutable_config()->add_schedules();
  week(s->mutable_starttime(), qnex::time::MONTH_MARCH, 2);
  week(s->mutable_endtime(), qnex::time::MONTH_OCTOBER, 3);
  s->set_timeoffset(3600);
  {
    qnex::time::SetDSTConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(time->SetDSTConfig(ctx.get(), set, &resp).ok());
  }
  // The first byte is the number of schedules. The year 2024 is e807, months count from zero, so
  // March is 02 and October 09, and ff is the ordinal for "last", stored as -1. The offset 3600 is
  // 100e0000. The final 24 zero bytes are the unused second schedule.
  EXPECT_EQ(*dev1->State().Config(ConfigSpace::kNormal, 0x40000000),
            Hex("01 | 00*31 | e807 02 ff 00 02 00 00 e807 09 ff 00 03 00 00 100e0000 00000000 | 00*24"));
  {
    qnex::time::GetDSTConfigRequest req;
    req.set_deviceid(1001);
    qnex::time::GetDSTConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(time->GetDSTConfig(ctx.get(), req, &resp).ok());
    ASSERT_EQ(resp.config().schedules_size(), 1);
    // Checks the sign on the way back: the stored byte ff has to be read as -1, not as 255.
    EXPECT_EQ(resp.config().schedules(0).endtime().ordinal(), qnex::time::ORDINAL_LAST);
    EXPECT_EQ(resp.config().schedules(0).endtime().month(), qnex::time::MONTH_OCTOBER);
    EXPECT_EQ(resp.config().schedules(0).timeoffset(), 3600);
  }

  // Refused before any look-up: a third schedule, a schedule without its end.
  const auto sets = dev1->Requests(cmd::kSetConfig).size();
  // The config copied below already has one schedule, and two more copies make three, while the
  // record has room for two.
  qnex::time::SetDSTConfigMultiRequest multi;
  multi.add_deviceids(1001);
  *multi.mutable_config() = set.config();
  *multi.mutable_config()->add_schedules() = set.config().schedules(0);
  *multi.mutable_config()->add_schedules() = set.config().schedules(0);
  {
    qnex::time::SetDSTConfigMultiResponse resp;
    auto ctx = Ctx();
    ExpectStatus(time->SetDSTConfigMulti(ctx.get(), multi, &resp), grpc::StatusCode::INVALID_ARGUMENT,
                 "Too many DST schedules: 3 > 2");
  }
  // Clearing removes the end time altogether, which protobuf tells apart from an end time whose
  // fields are all zero.
  set.mutable_config()->mutable_schedules(0)->clear_endtime();
  {
    qnex::time::SetDSTConfigResponse resp;
    auto ctx = Ctx();
    ExpectStatus(time->SetDSTConfig(ctx.get(), set, &resp), grpc::StatusCode::INVALID_ARGUMENT,
                 "DST schedule 0 has no end time");
  }
  EXPECT_EQ(dev1->Requests(cmd::kSetConfig).size(), sets);

  // A device that never answers the clock read.
  dev2->SetFault(cmd::kGetTime, Fault{.noReply = true});
  qnex::time::GetRequest req;
  req.set_deviceid(1002);
  qnex::time::GetResponse resp;
  auto ctx = Ctx();
  auto st = time->Get(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get time", 0), 0u) << st.error_message();
}


// A write replaces the table for every state, not just for the states named in the request. The
// device therefore starts with all entries filled, so that anything the gateway fails to clear
// shows up in the comparison.
TEST_F(DeviceSettingsTest, StatusSignalsReplaceTheWholeTable) {
  // The device starts with an entry for every state.
  data::VL2StatusConfig full;
  // The braces fill the fields in order: 1 marks the entry as in use, then a zero, the repeat
  // count and the signals. In the LED signal the color comes first and the last two numbers are
  // duration and delay.
  for (auto& e : full.LEDState) e = {1, 0, 1, {data::VL2LEDSignal{7, 0, 10, 10}}};
  for (auto& e : full.BuzzerState) e = {1, 0, 1, {data::VL2BuzzerSignal{1, 0, 10, 10}}};
  // The request below says nothing about this flag, and the expected record leaves it at its
  // default, so the write must clear it.
  full.ConfigSyncRequired = 1;
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x1000, util::record::Encode(full));

  qnex::status::SetConfigRequest set;
  set.set_deviceid(1001);
  // These pointers lead into the request. Adding further elements to a repeated message field does
  // not move existing ones, which is why sig can still be read near the end of the test.
  auto* led = set.mutable_config()->add_ledstate();
  led->set_devicestatus(qnex::status::DEVICE_STATUS_FAIL);
  led->set_count(2);
  auto* sig = led->add_signals();
  sig->set_color(qnex::device::LED_COLOR_RED);
  sig->set_duration(500);
  auto* buzzer = set.mutable_config()->add_buzzerstate();
  buzzer->set_devicestatus(qnex::status::DEVICE_STATUS_SCAN_CARD);
  auto* tone = buzzer->add_signals();
  tone->set_tone(qnex::device::BUZZER_TONE_HIGH);
  tone->set_fadeout(true);
  tone->set_delay(30);
  led = set.mutable_config()->add_ledstate();  // listed after, read back before
  led->set_devicestatus(qnex::status::DEVICE_STATUS_LOCKED);
  {
    qnex::status::SetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(status->SetConfig(ctx.get(), set, &resp).ok());
  }
  data::VL2StatusConfig want;
  // The table is indexed by state: FAIL is 8, LOCKED is 1 and SCAN_CARD is 6. LOCKED was listed
  // without signals and still gets the leading 1, which keeps "listed but silent" apart from "not
  // listed". The buzzer entry holds tone 3, fade-out 1, duration 0 and delay 30.
  want.LEDState[8] = {1, 0, 2, {data::VL2LEDSignal{1, 0, 500, 0}}};
  want.LEDState[1] = {1, 0, 0, {}};
  want.BuzzerState[6] = {1, 0, 0, {data::VL2BuzzerSignal{3, 1, 0, 30}}};
  EXPECT_EQ(Stored<data::VL2StatusConfig>(*dev1, ConfigSpace::kNormal, 0x1000), want);

  {
    qnex::status::GetConfigRequest req;
    req.set_deviceid(1001);
    qnex::status::GetConfigResponse resp;
    auto ctx = Ctx();
    ASSERT_TRUE(status->GetConfig(ctx.get(), req, &resp).ok());
    // Only entries in use are returned, in table order and not in the order of the request: LOCKED
    // at 1 comes before FAIL at 8.
    ASSERT_EQ(resp.config().ledstate_size(), 2);
    EXPECT_EQ(resp.config().ledstate(0).devicestatus(), qnex::status::DEVICE_STATUS_LOCKED);
    EXPECT_EQ(resp.config().ledstate(0).signals_size(), 0);
    EXPECT_EQ(resp.config().ledstate(1).devicestatus(), qnex::status::DEVICE_STATUS_FAIL);
    EXPECT_EQ(resp.config().ledstate(1).count(), 2u);
    ASSERT_EQ(resp.config().buzzerstate_size(), 1);
    EXPECT_TRUE(resp.config().buzzerstate(0).signals(0).fadeout());
  }

  // Refused before any look-up: a fourth signal, a state outside the table.
  const auto sets = dev1->Requests(cmd::kSetConfig).size();
  auto tooMany = set;
  tooMany.set_deviceid(kMissing);
  // One signal is there already, so three more make four against room for three. The request goes
  // to a missing device, which shows that the count is checked before the look-up.
  for (int i = 0; i < 3; ++i) *tooMany.mutable_config()->mutable_ledstate(0)->add_signals() = *sig;
  auto outside = set;
  // The state serves as an index into a fixed table, so a value beyond the last entry has to be
  // refused rather than used.
  outside.mutable_config()->mutable_buzzerstate(0)->set_devicestatus(qnex::status::MAX_DEVICE_STATUSES);
  for (const auto& [req, text] : {std::pair{tooMany, "Too many LED signals for DEVICE_STATUS_FAIL: 4 > 3"},
                                  std::pair{outside, "Invalid device status for buzzer signals: MAX_DEVICE_STATUSES"}}) {
    qnex::status::SetConfigResponse resp;
    auto ctx = Ctx();
    ExpectStatus(status->SetConfig(ctx.get(), req, &resp), grpc::StatusCode::INVALID_ARGUMENT, text);
  }
  EXPECT_EQ(dev1->Requests(cmd::kSetConfig).size(), sets);

  // A record cut short by the device.
  dev1->State().SetConfig(ConfigSpace::kNormal, 0x1000, Bytes(700, 1));
  qnex::status::GetConfigRequest req;
  req.set_deviceid(1001);
  qnex::status::GetConfigResponse resp;
  auto ctx = Ctx();
  auto st = status->GetConfig(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("status config"), std::string::npos) << st.error_message();
}

// Every bounded field of the settings writes (authentication, operators,
// display, status signals, system, clock and daylight saving): the largest
// value that fits is stored exactly, the smallest that does not is refused
// and nothing is sent.
TEST_F(DeviceSettingsTest, BoundedFieldsWholeOrRefused) {
  // With this, single calls to 1001 write the plain record, the one the plain() reader below
  // decodes. The extended record is covered through 1002.
  AnnouncePlainAuth(*dev1);
  using A = qnex::auth::AuthConfig;
  // Starts from a valid config and then applies the change, so just the field under test can cause
  // a refusal. The filler holds set by copy, since it may run after this helper has returned.
  auto authSet = [&](auto set) {
    return OnDevice(*auth, &qnex::auth::Auth::Stub::SetConfig, 1001, [=](qnex::auth::SetConfigRequest& r) {
      *r.mutable_config() = SampleAuth();
      set(*r.mutable_config());
    });
  };
  // 1002 takes the extended record in Multi calls.
  auto authMulti = [&](auto set) {
    return OnDevices(*auth, &qnex::auth::Auth::Stub::SetConfigMulti, {1002},
                     [=](qnex::auth::SetConfigMultiRequest& r) {
                       *r.mutable_config() = SampleAuth();
                       set(*r.mutable_config());
                     });
  };
  // The readers fetch and decode the record anew on every use, so a check sees the state after the
  // call that came before it.
  auto plain = [&] { return Stored<data::VL2AuthConfig>(*dev1, ConfigSpace::kNormal, 0x20); };
  auto extended = [&] { return Stored<data::VL2AuthConfigEx>(*dev2, ConfigSpace::kExtended, 0x1); };

  using D = qnex::display::DisplayConfig;
  // Each request carries a message timeout beside the field under test, and the change is applied
  // last so that it can override it.
  auto displaySet = [&](auto set) {
    return OnDevice(*display, &qnex::display::Display::Stub::SetConfig, 1001,
                    [=](qnex::display::SetConfigRequest& r) {
                      r.mutable_config()->set_msgtimeout(1000);
                      set(*r.mutable_config());
                    });
  };
  auto shown = [&] { return Stored<data::VL2DisplayConfig>(*dev1, ConfigSpace::kNormal, 0x400); };

  using L = qnex::status::LEDStatus;
  using B = qnex::status::BuzzerStatus;
  // The request needs one entry with one signal in place, because the rows change
  // mutable_signals(0), which must already exist.
  auto ledSet = [&](auto set) {
    return OnDevice(*status, &qnex::status::Status::Stub::SetConfig, 1001, [=](qnex::status::SetConfigRequest& r) {
      auto* led = r.mutable_config()->add_ledstate();
      led->set_devicestatus(qnex::status::DEVICE_STATUS_FAIL);
      led->add_signals()->set_duration(1);
      set(*led);
    });
  };
  auto buzzerSet = [&](auto set) {
    return OnDevice(*status, &qnex::status::Status::Stub::SetConfig, 1001, [=](qnex::status::SetConfigRequest& r) {
      auto* b = r.mutable_config()->add_buzzerstate();
      b->set_devicestatus(qnex::status::DEVICE_STATUS_FAIL);
      b->add_signals()->set_duration(1);
      set(*b);
    });
  };
  // The slot in the LED and buzzer tables where these requests land.
  const auto fail = static_cast<std::size_t>(qnex::status::DEVICE_STATUS_FAIL);
  auto signals = [&] { return Stored<data::VL2StatusConfig>(*dev1, ConfigSpace::kNormal, 0x1000); };

  // Takes a plain int so that a row can pass -1, a value the open enum carries to the gateway.
  auto systemSet = [&](int frequency) {
    return OnDevice(*system, &qnex::system::System::Stub::SetConfig, 1001, [=](qnex::system::SetConfigRequest& r) {
      r.mutable_config()->set_camerafrequency(static_cast<qnex::system::CameraFrequency>(frequency));
    });
  };
  // The client's time field is wider than the device's 32-bit clock, so the parameter has 64 bits
  // and can hold values the device cannot.
  auto clockSet = [&](std::uint64_t t) {
    return OnDevice(*time, &qnex::time::Time::Stub::Set, 1001, [=](qnex::time::SetRequest& r) { r.set_gmttime(t); });
  };
  auto clockMulti = [&](std::uint64_t t) {
    return OnDevices(*time, &qnex::time::Time::Stub::SetMulti, {1001, 1002},
                     [=](qnex::time::SetMultiRequest& r) { r.set_gmttime(t); });
  };
  using W = qnex::time::WeekTime;
  // Both times have to be present, since a schedule without its end is refused for that reason
  // alone. Only the start time is varied, and dst() reads just that one back.
  auto dstSet = [&](auto set) {
    return OnDevice(*time, &qnex::time::Time::Stub::SetDSTConfig, 1001, [=](qnex::time::SetDSTConfigRequest& r) {
      auto* s = r.mutable_config()->add_schedules();
      s->mutable_starttime()->set_month(qnex::time::MONTH_MARCH);
      s->mutable_endtime()->set_month(qnex::time::MONTH_OCTOBER);
      set(*s->mutable_starttime());
    });
  };
  auto dst = [&] { return Stored<data::VL2DSTConfig>(*dev1, ConfigSpace::kNormal, 0x40000000).Schedules[0].StartTime; };
  auto operatorAdd = [&](int level) {
    return OnDevice(*operators, &qnex::operator_::Operator::Stub::Add, 1001, [=](qnex::operator_::AddRequest& r) {
      *r.add_operators() = Op("lvl", static_cast<qnex::auth::OperatorLevel>(level));
    });
  };

  // A row holds a name, a call that must succeed, a check of what it stored, a call that must be
  // refused and the exact message. Refused values are ones that would look harmless if cut to the
  // field: 258 would become 2 in a byte, and 70000 would become 4464 in 16 bits. Enums stored in
  // four bytes cannot be too large, so their rows use -1.
  CheckBounds({dev1.get(), dev2.get()}, {
      {"matchTimeout", authSet([](A& c) { c.set_matchtimeout(255); }), [&] { EXPECT_EQ(plain().MatchTimeout, 255); },
       authSet([](A& c) { c.set_matchtimeout(256); }), "Too large matchTimeout: 256 > 255"},
      {"authTimeout", authSet([](A& c) { c.set_authtimeout(255); }), [&] { EXPECT_EQ(plain().AuthTimeout, 255); },
       authSet([](A& c) { c.set_authtimeout(256); }), "Too large authTimeout: 256 > 255"},
      {"globalAPBFailAction",
       authSet([](A& c) { c.set_globalapbfailaction(static_cast<qnex::auth::GlobalAPBFailActionType>(255)); }),
       [&] { EXPECT_EQ(plain().GlobalAPBFailAction, 255); },
       authSet([](A& c) { c.set_globalapbfailaction(static_cast<qnex::auth::GlobalAPBFailActionType>(256)); }),
       "Too large globalAPBFailAction: 256 > 255"},
      {"faceDetectionLevel",
       authSet([](A& c) { c.set_facedetectionlevel(static_cast<qnex::auth::FaceDetectionLevel>(255)); }),
       [&] { EXPECT_EQ(plain().FaceDetectionLevel, 255); },
       authSet([](A& c) { c.set_facedetectionlevel(static_cast<qnex::auth::FaceDetectionLevel>(258)); }),
       "Too large faceDetectionLevel: 258 > 255"},
      {"operator level", authSet([](A& c) { c.mutable_operators(0)->set_level(static_cast<qnex::auth::OperatorLevel>(255)); }),
       [&] { EXPECT_EQ(plain().Operators[0].Level, 255); },
       authSet([](A& c) { c.mutable_operators(0)->set_level(static_cast<qnex::auth::OperatorLevel>(256)); }),
       "Too large level: 256 > 255"},
      {"auth schedule mode", authMulti([](A& c) { c.mutable_authschedules(1)->set_mode(static_cast<qnex::auth::AuthMode>(127)); }),
       [&] { EXPECT_EQ(extended().ExtAuthSchedules[127], 5u); },
       authMulti([](A& c) { c.mutable_authschedules(1)->set_mode(static_cast<qnex::auth::AuthMode>(128)); }),
       "Too large mode: 128 > 127"},
      {"Add operator level", operatorAdd(255),
       [&] { EXPECT_EQ(dev1->Requests(op::kAddOperators).back().payload, Hex("6c766c 00*29 | ff | 00*3")); },
       operatorAdd(256), "Too large level: 256 > 255"},
      {"language", displaySet([](D& c) { c.set_language(static_cast<qnex::display::LanguageType>(0x7FFFFFFF)); }),
       [&] { EXPECT_EQ(shown().Language, 0x7FFFFFFFu); },
       displaySet([](D& c) { c.set_language(static_cast<qnex::display::LanguageType>(-1)); }),
       "Too small language: -1 < 0"},
      {"background", displaySet([](D& c) { c.set_background(static_cast<qnex::display::BackgroundType>(255)); }),
       [&] { EXPECT_EQ(shown().Background, 255); },
       displaySet([](D& c) { c.set_background(static_cast<qnex::display::BackgroundType>(256)); }),
       "Too large background: 256 > 255"},
      {"theme", displaySet([](D& c) { c.set_theme(static_cast<qnex::display::BackgroundTheme>(255)); }),
       [&] { EXPECT_EQ(shown().Theme, 255); },
       displaySet([](D& c) { c.set_theme(static_cast<qnex::display::BackgroundTheme>(256)); }),
       "Too large theme: 256 > 255"},
      {"dateFormat", displaySet([](D& c) { c.set_dateformat(static_cast<qnex::display::DateFormat>(255)); }),
       [&] { EXPECT_EQ(shown().DateFormat, 255); },
       displaySet([](D& c) { c.set_dateformat(static_cast<qnex::display::DateFormat>(256)); }),
       "Too large dateFormat: 256 > 255"},
      {"timeFormat", displaySet([](D& c) { c.set_timeformat(static_cast<qnex::display::TimeFormat>(255)); }),
       [&] { EXPECT_EQ(shown().TimeFormat, 255); },
       displaySet([](D& c) { c.set_timeformat(static_cast<qnex::display::TimeFormat>(256)); }),
       "Too large timeFormat: 256 > 255"},
      {"backlightTimeout", displaySet([](D& c) { c.set_backlighttimeout(65535); }),
       [&] { EXPECT_EQ(shown().BacklightTimeout, 65535); }, displaySet([](D& c) { c.set_backlighttimeout(70000); }),
       "Too large backlightTimeout: 70000 > 65535"},
      {"LED count", ledSet([](L& l) { l.set_count(65535); }), [&] { EXPECT_EQ(signals().LEDState[fail].Count, 65535); },
       ledSet([](L& l) { l.set_count(65536); }), "Too large count: 65536 > 65535"},
      {"LED color", ledSet([](L& l) { l.mutable_signals(0)->set_color(static_cast<qnex::device::LEDColor>(255)); }),
       [&] { EXPECT_EQ(signals().LEDState[fail].Signals[0].Color, 255); },
       ledSet([](L& l) { l.mutable_signals(0)->set_color(static_cast<qnex::device::LEDColor>(256)); }),
       "Too large color: 256 > 255"},
      {"LED duration", ledSet([](L& l) { l.mutable_signals(0)->set_duration(65535); }),
       [&] { EXPECT_EQ(signals().LEDState[fail].Signals[0].Duration, 65535); },
       ledSet([](L& l) { l.mutable_signals(0)->set_duration(65536); }), "Too large duration: 65536 > 65535"},
      {"LED delay", ledSet([](L& l) { l.mutable_signals(0)->set_delay(65535); }),
       [&] { EXPECT_EQ(signals().LEDState[fail].Signals[0].Delay, 65535); },
       ledSet([](L& l) { l.mutable_signals(0)->set_delay(65536); }), "Too large delay: 65536 > 65535"},
      {"buzzer tone", buzzerSet([](B& b) { b.mutable_signals(0)->set_tone(static_cast<qnex::device::BuzzerTone>(255)); }),
       [&] { EXPECT_EQ(signals().BuzzerState[fail].Signals[0].Tone, 255); },
       buzzerSet([](B& b) { b.mutable_signals(0)->set_tone(static_cast<qnex::device::BuzzerTone>(256)); }),
       "Too large tone: 256 > 255"},
      {"buzzer count", buzzerSet([](B& b) { b.set_count(65535); }),
       [&] { EXPECT_EQ(signals().BuzzerState[fail].Count, 65535); }, buzzerSet([](B& b) { b.set_count(70000); }),
       "Too large count: 70000 > 65535"},
      {"cameraFrequency", systemSet(0x7FFFFFFF),
       [&] { EXPECT_EQ(Stored<data::VL2SystemConfig>(*dev1, ConfigSpace::kNormal, 0x2).CameraFrequency, 0x7FFFFFFFu); },
       systemSet(-1), "Too small cameraFrequency: -1 < 0"},
      {"GMTTime", clockSet(0xFFFFFFFF), [&] { EXPECT_EQ(dev1->State().Time(), 0xFFFFFFFFu); },
       clockSet(std::uint64_t{1} << 32), "Too large GMTTime: 4294967296 > 4294967295"},
      {"GMTTime Multi", clockMulti(0xFFFFFFFE),
       [&] {
         // The value is one less than in the row before, so a clock still showing the time set
         // there fails the check. Both devices have to hold it.
         EXPECT_EQ(dev1->State().Time(), 0xFFFFFFFEu);
         EXPECT_EQ(dev2->State().Time(), 0xFFFFFFFEu);
       },
       clockMulti((std::uint64_t{1} << 32) + 5), "Too large GMTTime: 4294967301 > 4294967295"},
      {"DST year", dstSet([](W& t) { t.set_year(65535); }), [&] { EXPECT_EQ(dst().Year, 65535); },
       dstSet([](W& t) { t.set_year(65536); }), "Too large year: 65536 > 65535"},
      {"DST hour", dstSet([](W& t) { t.set_hour(255); }), [&] { EXPECT_EQ(dst().Hour, 255); },
       dstSet([](W& t) { t.set_hour(256); }), "Too large hour: 256 > 255"},
      {"DST minute", dstSet([](W& t) { t.set_minute(255); }), [&] { EXPECT_EQ(dst().Minute, 255); },
       dstSet([](W& t) { t.set_minute(256); }), "Too large minute: 256 > 255"},
      {"DST second", dstSet([](W& t) { t.set_second(255); }), [&] { EXPECT_EQ(dst().Second, 255); },
       dstSet([](W& t) { t.set_second(256); }), "Too large second: 256 > 255"},
      {"DST month", dstSet([](W& t) { t.set_month(static_cast<qnex::time::Month>(255)); }),
       [&] { EXPECT_EQ(dst().Month, 255); }, dstSet([](W& t) { t.set_month(static_cast<qnex::time::Month>(256)); }),
       "Too large month: 256 > 255"},
      {"DST ordinal", dstSet([](W& t) { t.set_ordinal(static_cast<qnex::time::Ordinal>(-128)); }),
       [&] { EXPECT_EQ(dst().Ordinal, -128); },
       dstSet([](W& t) { t.set_ordinal(static_cast<qnex::time::Ordinal>(-129)); }), "Too small ordinal: -129 < -128"},
      {"DST weekday", dstSet([](W& t) { t.set_weekday(static_cast<qnex::time::Weekday>(255)); }),
       [&] { EXPECT_EQ(dst().Weekday, 255); },
       dstSet([](W& t) { t.set_weekday(static_cast<qnex::time::Weekday>(256)); }), "Too large weekday: 256 > 255"},
  });
}

}  // namespace
}  // namespace relvane::test
