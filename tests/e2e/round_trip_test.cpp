// Every write call of every service that has a matching read, driven with
// edge values through the real gateway, a simulated device and a TLS client:
// the largest value a field keeps and one past it, negative numbers, zero
// bytes inside texts, white space around them and characters cut by a
// field's width. Each value is refused with nothing sent, or reads back
// through the matching read call as the field keeps it. A new write call is
// covered by a row of the table in RoundTripTest.EveryWriteCall, and the last
// test fails for a write call of a served service that has neither a row nor
// a reason for having none.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "gateway/service/service.h"
#include "proto/command/user/user.h"
#include "proto/packet/cmd/cmd.h"
#include "service/access/access.grpc.pb.h"
#include "service/action/action.grpc.pb.h"
#include "service/apbZone/apb_zone.grpc.pb.h"
#include "service/auth/auth.grpc.pb.h"
#include "service/card/card.grpc.pb.h"
#include "service/cert/cert.grpc.pb.h"
#include "service/connect/connect.grpc.pb.h"
#include "service/display/display.grpc.pb.h"
#include "service/door/door.grpc.pb.h"
#include "service/event/event.grpc.pb.h"
#include "service/face/face.grpc.pb.h"
#include "service/finger/finger.grpc.pb.h"
#include "service/fireZone/fire_zone.grpc.pb.h"
#include "service/interlockZone/interlock_zone.grpc.pb.h"
#include "service/intrusionZone/intrusion_zone.grpc.pb.h"
#include "service/lift/lift.grpc.pb.h"
#include "service/liftZone/lift_zone.grpc.pb.h"
#include "service/lockZone/lock_zone.grpc.pb.h"
#include "service/network/network.grpc.pb.h"
#include "service/operator/operator.grpc.pb.h"
#include "service/rs485/rs485.grpc.pb.h"
#include "service/rtsp/rtsp.grpc.pb.h"
#include "service/schedule/schedule.grpc.pb.h"
#include "service/server/server.grpc.pb.h"
#include "service/status/status.grpc.pb.h"
#include "service/system/system.grpc.pb.h"
#include "service/thermal/thermal.grpc.pb.h"
#include "service/time/time.grpc.pb.h"
#include "service/timedApbZone/timed_apb_zone.grpc.pb.h"
#include "service/tna/tna.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "service/voip/voip.grpc.pb.h"
#include "service/wiegand/wiegand.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/round_trip.h"
#include "tests/support/service_test.h"
#include "tools/devsim/state.h"
#include "tools/devsim/user.h"

namespace relvane::test {
namespace {

using namespace round_trip;
using tools::devsim::Device;

// Checks that a value written through the gateway is either read back as the field keeps it or
// refused before the device receives a request. Cases() pairs a write closure and a read closure
// with a base item and its edges, and EveryWriteCall hands each case to round_trip::Run. The other
// fixture tests build their requests directly, clear the device's request log just before a call
// and then compare the exact status message, the requests received or the contents of the device's
// UserStore. The coverage test at the end needs no gateway and walks the descriptors of the served
// services instead.
constexpr std::uint32_t kDev = 7101;

const std::string kE = "\xC3\xA9";  // é
// Used for text-format input, so it repeats source characters: with a count of 3 and the escape
// \x00 written as text, the result is twelve characters, which the parser later turns into three
// zero bytes. A count of 0 gives an empty string.
std::string Repeat(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A case from typed calls: `write` sends the item, `read` gives back the item
// that the expected one names, or none.
template <typename T>
Case Make(std::string name, Device& dev, std::string_view base, std::function<grpc::Status(const T&)> write,
          std::function<std::optional<T>(const T&)> read, Edges edges) {
  // Item<T> turns the base text into the message the edges start from. Both closures receive a
  // plain Message and cast it down to T without a check, so a case must be run with messages of
  // the type it was made for.
  return Case{std::move(name), &dev, Item<T>(base),
              [write](const Message& m) { return write(static_cast<const T&>(m)); },
              [read](const Message& m) -> MessagePtr {
                // An item that was not found becomes a null pointer, which keeps a missing record
                // apart from one whose fields have their default values. A found one is moved to
                // the heap, because the runner knows it by its Message base alone.
                auto got = read(static_cast<const T&>(m));
                if (!got) return nullptr;
                return std::make_unique<T>(std::move(*got));
              },
              std::move(edges)};
}

// The entry of a list the predicate picks.
template <typename List, typename Pred>
auto FindIn(const List& list, Pred pred) -> std::optional<std::remove_cvref_t<decltype(*list.begin())>> {
  // Gives the first match as a copy, with const and reference taken off the element type. The
  // callers rely on the copy: the response they search is a local of the read closure and is gone
  // when the result is used.
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return std::nullopt;
  return *it;
}

// A read's response, or none (the failure reported).
template <typename Stub, typename Req, typename Resp>
std::optional<Resp> Read(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                         const Req& req) {
  // ADD_FAILURE is used because an ASSERT needs a function that returns void. The failed read is
  // therefore already on the test's record when the empty result reaches the caller, which may
  // then treat it like a record that was not found.
  Resp resp;
  auto st = Call(stub, method, req, &resp);
  if (!st.ok()) {
    ADD_FAILURE() << "read: " << st.error_message();
    return std::nullopt;
  }
  return resp;
}

// A configuration's calls: Set{deviceID, config} and Get{deviceID} -> config.
template <typename Stub, typename SetReq, typename SetResp, typename GetReq, typename GetResp>
Case Config(std::string name, Device& dev, Stub& stub,
            grpc::Status (Stub::*set)(grpc::ClientContext*, const SetReq&, SetResp*),
            grpc::Status (Stub::*get)(grpc::ClientContext*, const GetReq&, GetResp*), std::string_view base,
            Edges edges) {
  using T = std::remove_cvref_t<decltype(std::declval<SetReq>().config())>;
  // The closures copy the device id and the two method pointers but hold the stub by reference.
  // The stub belongs to the fixture, so a case may run as long as the fixture lives. T is the type
  // of the Set request's config field, so a row does not have to name it.
  const std::uint32_t id = dev.ID();
  return Make<T>(
      std::move(name), dev, base,
      [&stub, set, id](const T& c) {
        SetReq req;
        req.set_deviceid(id);
        *req.mutable_config() = c;
        return Call(stub, set, req);
      },
      [&stub, get, id](const T&) -> std::optional<T> {
        // The expected item is ignored, since there is one configuration of a kind to ask for and
        // the device id is enough to find it. The reads of record lists need the item for its key.
        GetReq req;
        req.set_deviceid(id);
        auto resp = Read(stub, get, req);
        if (!resp) return std::nullopt;
        return resp->config();
      },
      std::move(edges));
}

// The time-and-attendance settings as the device holds them: 16 schedules
// and 16 labels, unused ones zero and empty.
std::string TNABase() {
  // The loops start at 2 because two entries are already written: 2 plus 14 fillers make 16 in
  // both arrays. The read gives back arrays of full length, so a base with just the used entries
  // would differ from the answer even when the write was right.
  std::string out = "mode: BY_USER schedules: [1, 2";
  for (int i = 2; i < 16; ++i) out += ", 0";
  out += "] labels: [\"in\", \"out\"";
  for (int i = 2; i < 16; ++i) out += ", \"\"";
  return out + "]";
}

// The card settings as the device holds them: every key field at its width.
std::string CardConfigBase() {
  // zeros(n) yields a quoted text-format literal: zeros(3) is a quotation mark, the escape \x00
  // three times and another quotation mark, which parses to three bytes. The escape is written
  // with a doubled backslash so that the parser decodes it and not the compiler.
  auto zeros = [](int n) { return "\"" + Repeat(static_cast<std::size_t>(n), "\\x00") + "\""; };
  std::string seos = "SEOSConfig { OIDADF: " + zeros(13);
  // Text format adds one element to a repeated field each time the field is named, so these two
  // loops spell out two arrays of eight zeros.
  for (int i = 0; i < 8; ++i) seos += " OIDDataObjectID: 0";
  for (int i = 0; i < 8; ++i) seos += " sizeDataObject: 0";
  seos += " primaryKeyAuth: " + zeros(16) + " secondaryKeyAuth: " + zeros(16) + " }";
  return "mifareConfig { primaryKey: \"\\x01\\x02\\x03\\x04\\x05\\x06\" secondaryKey: " + zeros(6) +
         " startBlockIndex: 4 } iClassConfig { primaryKey: " + zeros(8) + " secondaryKey: " + zeros(8) +
         " } DESFireConfig { primaryKey: " + zeros(16) + " secondaryKey: " + zeros(16) + " appID: " + zeros(3) +
         " } " + seos + " formatID: 1";
}

// Holds the connected device and the service stubs. The closures of the table capture this or
// refer to its stubs, so the cases built by Cases(), UserCases(), ZoneCases() and Part() may run
// only while the fixture that made them is alive. Within a test body that holds, as gtest destroys
// the fixture after the body and TearDown.
class RoundTripTest : public GatewayTest {
 protected:
  // The wait for the device comes before the stubs are made. A fatal failure in SetUp keeps gtest
  // from running the test body, so a device that does not connect ends the test here and no test
  // goes on to use a stub that is still null.
  void SetUp() override {
    GatewayTest::SetUp();
    dev = ConnectDevice(gw, kDev, 2);
    ASSERT_TRUE(WaitConnected(gw, {dev.get()}));
    auto ch = gw.Channel();
    // The server and certificate stubs stand apart from the stubs struct because no row of the
    // round-trip table uses them; the refusal tests call them directly. They share one channel
    // with the others.
    server = qnex::server::Server::NewStub(ch);
    cert = qnex::cert::Cert::NewStub(ch);
    stubs.access = qnex::access::Access::NewStub(ch);
    stubs.action = qnex::action::TriggerAction::NewStub(ch);
    stubs.apb = qnex::apb_zone::APBZone::NewStub(ch);
    stubs.auth = qnex::auth::Auth::NewStub(ch);
    stubs.card = qnex::card::Card::NewStub(ch);
    stubs.connect = qnex::connect::Connect::NewStub(ch);
    stubs.display = qnex::display::Display::NewStub(ch);
    stubs.door = qnex::door::Door::NewStub(ch);
    stubs.event = qnex::event::Event::NewStub(ch);
    stubs.face = qnex::face::Face::NewStub(ch);
    stubs.finger = qnex::finger::Finger::NewStub(ch);
    stubs.fire = qnex::fire_zone::FireAlarmZone::NewStub(ch);
    stubs.interlock = qnex::interlock_zone::InterlockZone::NewStub(ch);
    stubs.intrusion = qnex::intrusion_zone::IntrusionAlarmZone::NewStub(ch);
    stubs.lift = qnex::lift::Lift::NewStub(ch);
    stubs.liftZone = qnex::lift_zone::LiftZone::NewStub(ch);
    stubs.lockZone = qnex::lock_zone::LockZone::NewStub(ch);
    stubs.network = qnex::network::Network::NewStub(ch);
    stubs.operators = qnex::operator_::Operator::NewStub(ch);
    stubs.rs485 = qnex::rs485::RS485::NewStub(ch);
    stubs.rtsp = qnex::rtsp::RTSP::NewStub(ch);
    stubs.schedule = qnex::schedule::Schedule::NewStub(ch);
    stubs.status = qnex::status::Status::NewStub(ch);
    stubs.system = qnex::system::System::NewStub(ch);
    stubs.thermal = qnex::thermal::Thermal::NewStub(ch);
    stubs.time = qnex::time::Time::NewStub(ch);
    stubs.timedApb = qnex::timed_apb_zone::TimedAPBZone::NewStub(ch);
    stubs.tna = qnex::tna::TNA::NewStub(ch);
    stubs.user = qnex::user::User::NewStub(ch);
    stubs.voip = qnex::voip::VOIP::NewStub(ch);
    stubs.wiegand = qnex::wiegand::Wiegand::NewStub(ch);
  }

  using UserStub = qnex::user::User::Stub;
  std::vector<Case> Cases();
  std::vector<Case> UserCases();
  std::vector<Case> ZoneCases();
  template <typename T, typename SetReq, typename SetResp, typename GetReq, typename GetResp, typename AddTo,
            typename ListOf>
  Case Part(std::string name, std::string_view base,
            grpc::Status (UserStub::*set)(grpc::ClientContext*, const SetReq&, SetResp*),
            grpc::Status (UserStub::*get)(grpc::ClientContext*, const GetReq&, GetResp*), AddTo addTo, ListOf listOf,
            Edges edges);

  // The tests reach two things through it: the log of requests received and, by State(), the users
  // the device stores. Both are changed directly by some tests, without a call to the gateway.
  std::unique_ptr<Device> dev;
  std::unique_ptr<qnex::server::Server::Stub> server;
  std::unique_ptr<qnex::cert::Cert::Stub> cert;
  // The member names are part of the table's notation: the list macros put their stub argument
  // after "stubs.", so a row with door calls through stubs.door. The plural operators avoids the
  // C++ keyword operator.
  struct {
    std::unique_ptr<qnex::access::Access::Stub> access;
    std::unique_ptr<qnex::action::TriggerAction::Stub> action;
    std::unique_ptr<qnex::apb_zone::APBZone::Stub> apb;
    std::unique_ptr<qnex::auth::Auth::Stub> auth;
    std::unique_ptr<qnex::card::Card::Stub> card;
    std::unique_ptr<qnex::connect::Connect::Stub> connect;
    std::unique_ptr<qnex::display::Display::Stub> display;
    std::unique_ptr<qnex::door::Door::Stub> door;
    std::unique_ptr<qnex::event::Event::Stub> event;
    std::unique_ptr<qnex::face::Face::Stub> face;
    std::unique_ptr<qnex::finger::Finger::Stub> finger;
    std::unique_ptr<qnex::fire_zone::FireAlarmZone::Stub> fire;
    std::unique_ptr<qnex::interlock_zone::InterlockZone::Stub> interlock;
    std::unique_ptr<qnex::intrusion_zone::IntrusionAlarmZone::Stub> intrusion;
    std::unique_ptr<qnex::lift::Lift::Stub> lift;
    std::unique_ptr<qnex::lift_zone::LiftZone::Stub> liftZone;
    std::unique_ptr<qnex::lock_zone::LockZone::Stub> lockZone;
    std::unique_ptr<qnex::network::Network::Stub> network;
    std::unique_ptr<qnex::operator_::Operator::Stub> operators;
    std::unique_ptr<qnex::rs485::RS485::Stub> rs485;
    std::unique_ptr<qnex::rtsp::RTSP::Stub> rtsp;
    std::unique_ptr<qnex::schedule::Schedule::Stub> schedule;
    std::unique_ptr<qnex::status::Status::Stub> status;
    std::unique_ptr<qnex::system::System::Stub> system;
    std::unique_ptr<qnex::thermal::Thermal::Stub> thermal;
    std::unique_ptr<qnex::time::Time::Stub> time;
    std::unique_ptr<qnex::timed_apb_zone::TimedAPBZone::Stub> timedApb;
    std::unique_ptr<qnex::tna::TNA::Stub> tna;
    std::unique_ptr<qnex::user::User::Stub> user;
    std::unique_ptr<qnex::voip::VOIP::Stub> voip;
    std::unique_ptr<qnex::wiegand::Wiegand::Stub> wiegand;
  } stubs;
};

// A list item written by Add{deviceID, <list>: [item]} and read back from the
// read call's list by its id. NS is the package, Svc its service.
#define RELVANE_LIST_CASE(Name, NS, Svc, stub, Add, Get, list, T, key, base, edges) \
  RELVANE_LISTS_CASE(Name, NS, Svc, stub, Add, list, Get, list, T, key, base, edges)
// Joins its arguments to generated names. For Door.Add it makes AddRequest, add_doors() and
// Stub::Add for the write, then GetListRequest, resp->doors() and e.doorid() for the read. The
// list and key arguments are therefore C++ accessor names in lower case, while the base text uses
// proto field names such as doorID. The preprocessor splits arguments at commas outside
// parentheses, so edges in braces must be wrapped, as Join({...}) does. The separate addList and
// list serve calls like AddBlacklist, which fills cardinfos and is read back from blacklist.
#define RELVANE_LISTS_CASE(Name, NS, Svc, stub, Add, addList, Get, list, T, key, base, edges)        \
  Make<T>(                                                                                       \
      Name, *dev, base,                                                                              \
      [this](const T& item) {                                                                    \
        NS::Add##Request req;                                                                        \
        req.set_deviceid(kDev);                                                                      \
        *req.add_##addList() = item;                                                                 \
        return Call(*stubs.stub, &NS::Svc::Stub::Add, req);                                          \
      },                                                                                             \
      [this](const T& expected) -> std::optional<T> {                                        \
        NS::Get##Request req;                                                                        \
        req.set_deviceid(kDev);                                                                      \
        auto resp = Read(*stubs.stub, &NS::Svc::Stub::Get, req);                                     \
        if (!resp) return std::nullopt;                                                              \
        return FindIn(resp->list(), [&](const T& e) { return e.key() == expected.key(); });      \
      },                                                                                             \
      edges)

// Builds the table in the order it is run: record lists, configurations, calls with a shape of
// their own, then users and zones. The base texts spell the device id out as 7101 while the
// closures use kDev. The two have to change together, or a record such as a door's relay would
// name another device than the connected one.
std::vector<Case> RoundTripTest::Cases() {
  std::vector<Case> cases;
  // Lets the groups below be written as plain brace lists. The elements of an initializer list are
  // const, so the vector parameter is filled by copying; moving out of it spares a second copy of
  // the closures and edges.
  auto add = [&](std::vector<Case> more) {
    for (auto& c : more) cases.push_back(std::move(c));
  };

  // ---- lists of records
  add({
      RELVANE_LIST_CASE("Access.Add", qnex::access, Access, access, Add, GetList, groups, qnex::access::AccessGroup, id,
                        "ID: 3 name: \"staff\" levelIDs: [1, 2]", Label("name", 144)),
      RELVANE_LIST_CASE("Access.AddLevel", qnex::access, Access, access, AddLevel, GetLevelList, levels, qnex::access::AccessLevel,
                        id, "ID: 4 name: \"day\" doorSchedules { doorID: 1 scheduleID: 2 }", Label("name", 144)),
      RELVANE_LIST_CASE("Access.AddFloorLevel", qnex::access, Access, access, AddFloorLevel, GetFloorLevelList, levels, qnex::access::FloorLevel, id,
                        "ID: 5 name: \"floors\" floorSchedules { liftID: 1 floorIndex: 2 scheduleID: 3 }",
                        Join({Label("name", 144), Number("floorSchedules[0].floorIndex", 0, 65535)})),
      RELVANE_LIST_CASE("Door.Add", qnex::door, Door, door, Add, GetList, doors, qnex::door::DoorInfo, doorid,
                        "doorID: 7 name: \"front\" relay { deviceID: 7101 port: 1 } autoLockTimeout: 3 "
                        "heldOpenTimeout: 10",
                        Join({Label("name", 144), Number("relay.port", 0, 255), Number("unlockFlags", 0, 255),
                              Number("lockFlags", 0, 255)})),
      RELVANE_LIST_CASE("Lift.Add", qnex::lift, Lift, lift, Add, GetList, lifts, qnex::lift::LiftInfo, liftid,
                        "liftID: 8 name: \"east\" deviceIDs: [7101] activateTimeout: 10 floors { deviceID: 7101 "
                        "port: 1 status { activated: true } }",
                        Join({Label("name", 144), Number("floors[0].port", 0, 255)})),
      RELVANE_LIST_CASE("Schedule.Add", qnex::schedule, Schedule, schedule, Add, GetList, schedules, qnex::schedule::ScheduleInfo, id,
                        "ID: 9 name: \"office\" weekly { daySchedules { periods { startTime: 480 endTime: 1020 } } "
                        "daySchedules {} daySchedules {} daySchedules {} daySchedules {} daySchedules {} daySchedules {} }",
                        Label("name", 144)),
      RELVANE_LIST_CASE("Schedule.AddHoliday", qnex::schedule, Schedule, schedule, AddHoliday, GetHolidayList, groups, qnex::schedule::HolidayGroup, id, "ID: 2 name: \"holidays\" holidays { date: 10 recurrence: RECUR_YEARLY }",
                        Join({Label("name", 144), Number("holidays[0].recurrence", 0, 255)})),
      RELVANE_LIST_CASE("Face.AddAuthGroup", qnex::face, Face, face, AddAuthGroup, GetAuthGroup, authgroups, qnex::face::AuthGroup, id, "ID: 6 name: \"guests\"", Label("name", 144)),
      // A card id sits at the end of its 32 bytes.
      RELVANE_LISTS_CASE("Card.AddBlacklist", qnex::card, Card, card, AddBlacklist, cardinfos, GetBlacklist, blacklist,
                         qnex::card::BlacklistItem, cardid, "cardID: \"" + std::string(32, 'i') + "\" issueCount: 1",
                         Join({Number("issueCount", 0, 65535),
                               {KeptText("a short card id", "cardID", "abc", std::string(29, '\0') + "abc"),
                                RefusedText("a card id past its field", "cardID", std::string(33, 'i'))}})),
      RELVANE_LIST_CASE("Operator.Add", qnex::operator_, Operator, operators, Add, GetList, operators, qnex::auth::Operator,
                        userid, "userID: \"op1\" level: OPERATOR_LEVEL_ADMIN",
                        Join({ID("userID", 32), Number("level", 0, 255)})),
  });

  // ---- configurations
  using AS = qnex::auth::Auth::Stub;
  using CS = qnex::card::Card::Stub;
  using DS = qnex::display::Display::Stub;
  using FS = qnex::face::Face::Stub;
  using GS = qnex::finger::Finger::Stub;
  using NS = qnex::network::Network::Stub;
  using RS = qnex::rtsp::RTSP::Stub;
  using SS = qnex::system::System::Stub;
  using StS = qnex::status::Status::Stub;
  using ThS = qnex::thermal::Thermal::Stub;
  using TS = qnex::time::Time::Stub;
  using TnS = qnex::tna::TNA::Stub;
  using VS = qnex::voip::VOIP::Stub;
  using WS = qnex::wiegand::Wiegand::Stub;
  using ActS = qnex::action::TriggerAction::Stub;
  // A schedule of a named mode without a slot is skipped: it is not read back.
  auto noSlot = [](const char* name, int mode) {
    // An edge for a schedule that is accepted and then dropped. The base holds one schedule, so
    // setting authSchedules[1].mode makes a second one. The last function turns the written item
    // into the expected one by removing that entry, which leaves the base's own schedule; this is
    // right only while the base has exactly one. The mode is captured by value because the closure
    // outlives the call that makes it.
    return Edge{name, [mode](Message& m) { SetNumber(m, "authSchedules[1].mode", mode); }, false,
                [](Message& m) { static_cast<qnex::auth::AuthConfig&>(m).mutable_authschedules()->RemoveLast(); }};
  };
  // Most bounds are those of one byte, 255, or two, 65535; volume is held to 100. Authentication
  // modes are kept up to 127, while 128, -1 and 200 are refused. The gateway address is tried on
  // both sides of a field of 16 characters: 1:2:3:4:5:6:7:88 has 16 and is kept, 1111:2222::3333:4
  // has 17 and is refused. The DNS server text with a zero byte needs its explicit length of 10,
  // because a plain literal would end after 10.0.0.3.
  add({
      Config("Auth.SetConfig", *dev, *stubs.auth, &AS::SetConfig, &AS::GetConfig,
             "authSchedules { mode: AUTH_EXT_MODE_FACE_ONLY scheduleID: 1 } matchTimeout: 5 authTimeout: 10 "
             "operators { userID: \"op\" level: OPERATOR_LEVEL_ADMIN }",
             Join({ID("operators[0].userID", 32), Number("matchTimeout", 0, 255), Number("authTimeout", 0, 255),
                   {KeptNumber("the last extended mode", "authSchedules[0].mode", 127, 127),
                    RefusedNumber("a mode past the slots", "authSchedules[0].mode", 128),
                    RefusedNumber("a negative mode", "authSchedules[0].mode", -1), noSlot("AUTH_MODE_NONE names no slot", qnex::auth::AUTH_MODE_NONE),
                    noSlot("AUTH_MODE_PROHIBITED names no slot", qnex::auth::AUTH_MODE_PROHIBITED),
                    RefusedNumber("a mode of no name past the slots", "authSchedules[1].mode", 200)}})),
      Config("Card.SetConfig", *dev, *stubs.card, &CS::SetConfig, &CS::GetConfig,
             CardConfigBase(),
             Join({Number("mifareConfig.startBlockIndex", 0, 65535), Bytes("mifareConfig.primaryKey", 6, true),
                   Bytes("iClassConfig.secondaryKey", 8, true), Bytes("DESFireConfig.primaryKey", 16, true),
                   Bytes("DESFireConfig.appID", 3, true), Bytes("SEOSConfig.OIDADF", 13, true)})),
      Config("Card.SetQRConfig", *dev, *stubs.card, &CS::SetQRConfig, &CS::GetQRConfig,
             "useQRCode: true scanTimeout: 5", Number("scanTimeout", 0, 255)),
      Config("Display.SetConfig", *dev, *stubs.display, &DS::SetConfig, &DS::GetConfig,
             "volume: 50 menuTimeout: 20 msgTimeout: 2000 backlightTimeout: 20",
             Join({Number("volume", 0, 100), Number("menuTimeout", 0, 255), Number("backlightTimeout", 0, 65535)})),
      Config("Face.SetConfig", *dev, *stubs.face, &FS::SetConfig, &FS::GetConfig, "enrollTimeout: 60 maxRotation: 15",
             Join({Number("enrollTimeout", 0, 65535), Number("maxRotation", 0, 255), Number("faceWidthMin", 0, 65535)})),
      Config("Finger.SetConfig", *dev, *stubs.finger, &GS::SetConfig, &GS::GetConfig, "scanTimeout: 10",
             Number("scanTimeout", 0, 65535)),
      Config("Network.SetIPConfig", *dev, *stubs.network, &NS::SetIPConfig, &NS::GetIPConfig,
             "IPAddr: \"10.0.0.5\" gateway: \"10.0.0.1\" subnetMask: \"255.255.255.0\" port: 51211 "
             "serverAddr: \"10.0.0.2\" serverPort: 51212 SSLServerPort: 51213 DNSServer: \"10.0.0.3\" "
             "serverURL: \"gw.example.test\" MTUSize: 1500",
             Join({Name("serverURL", 256), Number("port", 0, 65535), Number("serverPort", 0, 65535),
                   Number("MTUSize", 0, 65535),
                   {KeptText("a gateway address with white space around it", "gateway", " 10.0.0.1\t", "10.0.0.1"),
                    RefusedText("an address with a zero byte", "DNSServer", std::string("10.0.0.3\0x", 10)),
                    RefusedText("an address past its field", "gateway", "1111:2222::3333:4"),
                    KeptText("an address of the whole field", "gateway", "1:2:3:4:5:6:7:88", "1:2:3:4:5:6:7:88")}})),
      Config("Network.SetWLANConfig", *dev, *stubs.network, &NS::SetWLANConfig, &NS::GetWLANConfig,
             "enabled: true ESSID: \"site\" authKey: \"secret-key\"", Join({Name("ESSID", 32), Name("authKey", 64)})),
      Config("RTSP.SetConfig", *dev, *stubs.rtsp, &RS::SetConfig, &RS::GetConfig,
             "serverURL: \"rtsp.example.test\" serverPort: 554 userID: \"cam\" userPW: \"pw\" enabled: true",
             Join({Name("serverURL", 256), Name("userID", 32), Name("userPW", 32), Number("serverPort", 0, 65535)})),
      Config("System.SetConfig", *dev, *stubs.system, &SS::SetConfig, &SS::GetConfig, "timeZone: 3600 syncTime: true",
             Number("useCardOperationMask", 0, 0xFFFFFFFF)),
      Config("Status.SetConfig", *dev, *stubs.status, &StS::SetConfig, &StS::GetConfig,
             "LEDState { deviceStatus: DEVICE_STATUS_FAIL count: 2 signals { color: LED_COLOR_RED duration: 100 } }",
             Join({Number("LEDState[0].count", 0, 65535), Number("LEDState[0].signals[0].duration", 0, 65535)})),
      Config("Thermal.SetConfig", *dev, *stubs.thermal, &ThS::SetConfig, &ThS::GetConfig,
             "temperatureThresholdHigh: 3800 temperatureThresholdLow: 3200 camera { distance: 100 emissionRate: 98 "
             "ROI { x: 1 y: 2 width: 3 height: 4 } }",
             Join({Number("temperatureThresholdHigh", 0, 65535), Number("camera.distance", 0, 255),
                   Number("camera.ROI.width", 0, 65535)})),
      Config("Time.SetConfig", *dev, *stubs.time, &TS::SetConfig, &TS::GetConfig, "timeZone: 3600 syncWithServer: true",
             Number("timeZone", -2147483648LL, 2147483647LL)),
      Config("Time.SetDSTConfig", *dev, *stubs.time, &TS::SetDSTConfig, &TS::GetDSTConfig,
             "schedules { startTime { year: 2024 month: MONTH_MARCH hour: 2 } endTime { year: 2024 month: "
             "MONTH_OCTOBER hour: 3 } timeOffset: 3600 }",
             Join({Number("schedules[0].startTime.year", 0, 65535), Number("schedules[0].startTime.hour", 0, 255)})),
      Config("TNA.SetConfig", *dev, *stubs.tna, &TnS::SetConfig, &TnS::GetConfig,
             TNABase(), Label("labels[0]", 48)),
      Config("VOIP.SetConfig", *dev, *stubs.voip, &VS::SetConfig, &VS::GetConfig,
             "serverURL: \"sip.example.test\" serverPort: 5060 userID: \"door\" userPW: \"pw\" enabled: true "
             "phones { phoneNumber: \"100\" description: \"desk\" }",
             Join({Name("serverURL", 256), Name("userID", 32), Name("userPW", 32), Number("serverPort", 0, 65535),
                   Name("phones[0].phoneNumber", 32), Label("phones[0].description", 144)})),
      Config("Wiegand.SetConfig", *dev, *stubs.wiegand, &WS::SetConfig, &WS::GetConfig,
             "mode: WIEGAND_IN_OUT failCode: 1 outPulseWidth: 40 outPulseInterval: 10000 formats { formatID: 1 "
             "length: 4 IDFields: \"\\x00\\x01\\x01\\x00\" } slaveFormats { formatID: 1 length: 4 IDFields: "
             "\"\\x00\\x01\\x01\\x00\" } formats { formatID: 2 length: 4 IDFields: \"\\x01\\x00\\x00\\x01\" }",
             Join({Number("failCode", 0, 255), Number("outPulseWidth", 0, 65535),
                   {RefusedText("an ASCII bit list", "formats[0].IDFields[0]", "0110"),
                    RefusedText("a slave format in another's slot with other bits", "slaveFormats[0].IDFields[0]",
                                std::string("\x01\x01\x01\x00", 4))}})),
      Config("TriggerAction.SetConfig", *dev, *stubs.action, &ActS::SetConfig, &ActS::GetConfig,
             "triggerActions { trigger { deviceID: 7101 type: TRIGGER_EVENT event { eventCode: 4096 } } action { "
             "deviceID: 7101 type: ACTION_RELAY relay { relayIndex: 1 signal { count: 1 onDuration: 100 } } } }",
             Join({Number("triggerActions[0].trigger.event.eventCode", 0, 65535),
                   Number("triggerActions[0].action.relay.signal.onDuration", 0, 65535)})),
  });

  // ---- the rest, one shape each
  add({
      // The connection service keeps its lists itself.
      Make<qnex::connect::AcceptFilter>(
          "Connect.SetAcceptFilter", *dev, "allowAll: true deviceIDs: [1] IPAddrs: \"127.0.0.1\"",
          [this](const qnex::connect::AcceptFilter& f) {
            // Neither request of this pair names a device, and there is one filter to read, so the
            // expected item is not needed for a lookup. The row lists no edges and checks its base
            // value.
            qnex::connect::SetAcceptFilterRequest req;
            *req.mutable_filter() = f;
            return Call(*stubs.connect, &qnex::connect::Connect::Stub::SetAcceptFilter, req);
          },
          [this](const qnex::connect::AcceptFilter&) -> std::optional<qnex::connect::AcceptFilter> {
            auto resp = Read(*stubs.connect, &qnex::connect::Connect::Stub::GetAcceptFilter,
                             qnex::connect::GetAcceptFilterRequest());
            if (!resp) return std::nullopt;
            return resp->filter();
          },
          {}),
      Make<qnex::connect::SlaveDeviceInfo>(
          "Connect.SetSlaveDevice", *dev, "deviceID: 7101 rs485SlaveDeviceIDs: [9001]",
          [this](const qnex::connect::SlaveDeviceInfo& s) {
            // The write takes a list of parents and gets one entry. The read has no key either and
            // returns the whole list, so the entry is picked by its parent device id; the first
            // entry could belong to another parent.
            qnex::connect::SetSlaveDeviceRequest req;
            *req.add_slavedeviceinfos() = s;
            return Call(*stubs.connect, &qnex::connect::Connect::Stub::SetSlaveDevice, req);
          },
          [this](const qnex::connect::SlaveDeviceInfo& s) -> std::optional<qnex::connect::SlaveDeviceInfo> {
            auto resp = Read(*stubs.connect, &qnex::connect::Connect::Stub::GetSlaveDevice,
                             qnex::connect::GetSlaveDeviceRequest());
            if (!resp) return std::nullopt;
            return FindIn(resp->slavedeviceinfos(), [&](const auto& e) { return e.deviceid() == s.deviceid(); });
          },
          {}),
      // The device's clock counts seconds in 32 bits.
      Make<qnex::time::SetRequest>(
          "Time.Set", *dev, "deviceID: 7101 GMTTime: 1700000000",
          [this](const qnex::time::SetRequest& r) { return Call(*stubs.time, &qnex::time::Time::Stub::Set, r); },
          [this](const qnex::time::SetRequest&) -> std::optional<qnex::time::SetRequest> {
            // Both sides of a case must be the same message type, so the answer's time is put into
            // a new SetRequest. The device id in it comes from kDev, to equal the 7101 of the
            // base; the time is the one value that the device supplies.
            qnex::time::GetRequest req;
            req.set_deviceid(kDev);
            auto resp = Read(*stubs.time, &qnex::time::Time::Stub::Get, req);
            if (!resp) return std::nullopt;
            qnex::time::SetRequest out;
            out.set_deviceid(kDev);
            out.set_gmttime(resp->gmttime());
            return out;
          },
          Number("GMTTime", 0, 0xFFFFFFFF)),
      // The image filter keeps the main code of the codes it is given: a
      // coarser filter, not another one.
      Make<qnex::event::ImageFilter>(
          "Event.SetImageFilter", *dev, "eventCode: 4096 scheduleID: 1",
          [this](const qnex::event::ImageFilter& f) {
            qnex::event::SetImageFilterRequest req;
            req.set_deviceid(kDev);
            *req.add_filters() = f;
            return Call(*stubs.event, &qnex::event::Event::Stub::SetImageFilter, req);
          },
          [this](const qnex::event::ImageFilter& f) -> std::optional<qnex::event::ImageFilter> {
            qnex::event::GetImageFilterRequest req;
            req.set_deviceid(kDev);
            auto resp = Read(*stubs.event, &qnex::event::Event::Stub::GetImageFilter, req);
            if (!resp) return std::nullopt;
            // The lookup uses the expected code, which can differ from the one written: 0x1234 is
            // expected back as 0x1200, and a search for 0x1234 would find nothing. 0x11000 is
            // wider than 16 bits; cut to them it would become 0x1000, which is the base's own code
            // 4096, so it has to be refused and not shortened.
            return FindIn(resp->filters(), [&](const auto& e) { return e.eventcode() == f.eventcode(); });
          },
          {KeptNumber("a code with a sub-code", "eventCode", 0x1234, 0x1200),
           KeptNumber("the largest main code", "eventCode", 0xFF00, 0xFF00),
           RefusedNumber("a code wider than an event code", "eventCode", 0x11000)}),
      // The device reports all its channels; the one written is compared.
      Make<qnex::rs485::RS485Config>(
          "RS485.SetConfig", *dev,
          "channels { channelID: 0 mode: MASTER baudRate: 115200 } intelligentInfo { useExceptionCode: true "
          "exceptionCode: \"\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\" OSDPID: 3 }",
          [this](const qnex::rs485::RS485Config& c) {
            qnex::rs485::SetConfigRequest req;
            req.set_deviceid(kDev);
            *req.mutable_config() = c;
            return Call(*stubs.rs485, &qnex::rs485::RS485::Stub::SetConfig, req);
          },
          [this](const qnex::rs485::RS485Config& c) -> std::optional<qnex::rs485::RS485Config> {
            qnex::rs485::GetConfigRequest req;
            req.set_deviceid(kDev);
            auto resp = Read(*stubs.rs485, &qnex::rs485::RS485::Stub::GetConfig, req);
            if (!resp) return std::nullopt;
            // The first channel of the expected item is the key, so the base and its edges must
            // leave at least one channel in the message: channels(0) is not valid on an empty
            // list.
            auto ch = FindIn(resp->config().channels(),
                             [&](const auto& e) { return e.channelid() == c.channels(0).channelid(); });
            if (!ch) return std::nullopt;
            // Copying the whole configuration keeps its other fields, so intelligentInfo is still
            // compared in full. The channels are emptied before the wanted one is added back. ch
            // is a copy made by FindIn and not a reference into a list, so clearing cannot
            // invalidate it.
            auto out = resp->config();
            out.clear_channels();
            *out.add_channels() = *ch;
            return out;
          },
          Join({Number("channels[0].baudRate", 0, 0xFFFFFFFF), Bytes("intelligentInfo.exceptionCode", 8, true),
                Number("intelligentInfo.OSDPID", 0, 255)})),
  });

  // This call already talks to the gateway: it enrolls users while the table is being built, so
  // they are on the device before the first row runs. A row that removed users would break the
  // user rows that come after it.
  add(UserCases());
  add(ZoneCases());
  return cases;
}

// Zones: one of each kind, its name a label of 144 bytes.
std::vector<Case> RoundTripTest::ZoneCases() {
  // Seven services of one shape: the write is Add, the read is Get, both carry their records in a
  // field named zones, and zoneid is the key. The rows differ in the fields their kind of zone has
  // and in the numeric edges: ports and delays are held to 255, a sensor's duration to 65535.
  return {
      RELVANE_LIST_CASE("APBZone.Add", qnex::apb_zone, APBZone, apb, Add, Get, zones, qnex::apb_zone::ZoneInfo, zoneid,
                        "zoneID: 11 name: \"apb\" resetDuration: 60 members { deviceID: 7101 readerType: EXIT }",
                        Label("name", 144)),
      RELVANE_LIST_CASE("TimedAPBZone.Add", qnex::timed_apb_zone, TimedAPBZone, timedApb, Add, Get, zones, qnex::timed_apb_zone::ZoneInfo,
                        zoneid, "zoneID: 12 name: \"timed\" resetDuration: 60 members { deviceID: 7101 }",
                        Label("name", 144)),
      RELVANE_LIST_CASE("FireAlarmZone.Add", qnex::fire_zone, FireAlarmZone, fire, Add, Get, zones, qnex::fire_zone::ZoneInfo, zoneid,
                        "zoneID: 13 name: \"fire\" doorIDs: [1] sensors { deviceID: 7101 port: 1 duration: 100 }",
                        Join({Label("name", 144), Number("sensors[0].port", 0, 255),
                              Number("sensors[0].duration", 0, 65535)})),
      RELVANE_LIST_CASE("LockZone.Add", qnex::lock_zone, LockZone, lockZone, Add, Get, zones, qnex::lock_zone::ZoneInfo, zoneid,
                        "zoneID: 14 name: \"lock\" lockScheduleID: 1 doorIDs: [1]", Label("name", 144)),
      RELVANE_LIST_CASE("LiftZone.Add", qnex::lift_zone, LiftZone, liftZone, Add, Get, zones, qnex::lift_zone::ZoneInfo, zoneid,
                        "zoneID: 15 name: \"liftzone\" activateScheduleID: 1 lifts { liftID: 1 floorIndexes: [2] }",
                        Label("name", 144)),
      RELVANE_LIST_CASE("IntrusionAlarmZone.Add", qnex::intrusion_zone, IntrusionAlarmZone, intrusion, Add, Get, zones, qnex::intrusion_zone::ZoneInfo, zoneid, "zoneID: 16 name: \"intrusion\" armDelay: 10 alarmDelay: 5",
                        Join({Label("name", 144), Number("armDelay", 0, 255), Number("alarmDelay", 0, 255)})),
      RELVANE_LIST_CASE("InterlockZone.Add", qnex::interlock_zone, InterlockZone, interlock, Add, Get, zones, qnex::interlock_zone::ZoneInfo, zoneid,
                        "zoneID: 17 name: \"interlock\" doorIDs: [1] inputs { deviceID: 7101 port: 1 duration: 100 }",
                        Join({Label("name", 144), Number("inputs[0].port", 0, 255)})),
  };
}

// A user's part written by its setter and read back by its getter, by the
// user's id: the id a setter names is the id the getter lists.
template <typename T, typename SetReq, typename SetResp, typename GetReq, typename GetResp, typename AddTo,
          typename ListOf>
Case RoundTripTest::Part(std::string name, std::string_view base,
                         grpc::Status (UserStub::*set)(grpc::ClientContext*, const SetReq&, SetResp*),
                         grpc::Status (UserStub::*get)(grpc::ClientContext*, const GetReq&, GetResp*), AddTo addTo,
                         ListOf listOf, Edges edges) {
  // The edges for a user id of 32 bytes are joined to whatever edges the row brings, so each part
  // setter is tried with those ids as well. A setter works on a user the device already holds, so
  // an id added to these edges must also be among those enrolled by UserCases().
  return Make<T>(
      std::move(name), *dev, base,
      [this, set, addTo](const T& item) {
        // addTo appends an empty entry to the request's list and returns a pointer to it, and the
        // item is copied in there. That is how one template serves lists of different names, such
        // as useraccessgroups and userfingers; listOf does the same for the response.
        SetReq req;
        req.set_deviceid(kDev);
        *addTo(req) = item;
        return Call(*stubs.user, set, req);
      },
      [this, get, listOf](const T& expected) -> std::optional<T> {
        GetReq req;
        req.set_deviceid(kDev);
        // The request names one user, yet the answer is still searched by id. An entry that comes
        // back under a trimmed or altered id then counts as missing and does not pass for the one
        // asked for.
        req.add_userids(expected.userid());
        auto resp = Read(*stubs.user, get, req);
        if (!resp) return std::nullopt;
        return FindIn(listOf(*resp), [&](const T& e) { return e.userid() == expected.userid(); });
      },
      Join({ID("userID", 32), edges}));
}

// Users, and the parts of a user the setters replace. The setters name users
// the device holds: every id their edges keep is enrolled first.
std::vector<Case> RoundTripTest::UserCases() {
  using US = UserStub;
  // The ids that the edges of ID("userID", 32) expect to be kept, and rt-part, the user in the
  // base text of the part rows. Enrolling them is a side effect of building the table, so the
  // device must be connected by now. A failed enrolment is reported with its id and the loop goes
  // on, since EXPECT does not leave the function.
  std::vector<std::string> ids = IDsKept(32);
  ids.push_back("rt-part");
  for (const std::string& id : ids) {
    qnex::user::EnrollRequest req;
    req.set_deviceid(kDev);
    req.set_overwrite(true);
    req.add_users()->mutable_hdr()->set_id(id);
    EXPECT_TRUE(Call(*stubs.user, &US::Enroll, req).ok()) << id;
  }
  // Shared by the Enroll and Update rows. It asks by the id in the expected item's header, so an
  // edge on hdr.ID is read back under the id that edge expects and not under the rt-user of the
  // base.
  auto getUser = [this](const qnex::user::UserInfo& expected) -> std::optional<qnex::user::UserInfo> {
    qnex::user::GetRequest req;
    req.set_deviceid(kDev);
    req.add_userids(expected.hdr().id());
    auto resp = Read(*stubs.user, &US::Get, req);
    if (!resp) return std::nullopt;
    return FindIn(resp->users(), [&](const auto& u) { return u.hdr().id() == expected.hdr().id(); });
  };
  // Without extended faces the device holds no extended modes: they read
  // back as 255, the form of "not set".
  const std::string setting =
      "setting { biometricAuthMode: 255 cardAuthMode: 255 IDAuthMode: 255 faceAuthExtMode: 255 "
      "fingerAuthExtMode: 255 cardAuthExtMode: 255 IDAuthExtMode: 255 }";
  // Enroll works on rt-user and creates it. Update and the part setters work on rt-part, which was
  // enrolled above. The Update row stands before the setters because it compares the whole user,
  // and a group or card set on rt-part earlier could show up in that comparison.
  return {
      Make<qnex::user::UserInfo>(
          "User.Enroll", *dev, "hdr { ID: \"rt-user\" authGroupID: 3 } name: \"Ann\" " + setting,
          [this](const qnex::user::UserInfo& u) {
            qnex::user::EnrollRequest req;
            req.set_deviceid(kDev);
            // The row writes the same user again for one edge after another, so replacing a user
            // already on the device has to be allowed.
            req.set_overwrite(true);
            *req.add_users() = u;
            return Call(*stubs.user, &US::Enroll, req);
          },
          getUser,
          Join({ID("hdr.ID", 32), Label("name", 192), Bytes("PIN", 32, true),
                Number("setting.biometricAuthMode", 0, 255), Number("setting.cardAuthMode", 0, 255),
                Number("setting.securityLevel", 0, 255)})),
      Make<qnex::user::UserInfo>(
          "User.Update", *dev, "hdr { ID: \"rt-part\" } name: \"Bea\" " + setting,
          [this](const qnex::user::UserInfo& u) {
            qnex::user::UpdateRequest req;
            req.set_deviceid(kDev);
            *req.add_users() = u;
            return Call(*stubs.user, &US::Update, req);
          },
          getUser, Join({Label("name", 192), Bytes("PIN", 32, true)})),
      Part<qnex::user::UserAccessGroup>(
          "User.SetAccessGroup", "userID: \"rt-part\" accessGroupIDs: [1, 2]", &US::SetAccessGroup,
          &US::GetAccessGroup, [](auto& r) { return r.add_useraccessgroups(); },
          [](const auto& r) -> const auto& { return r.useraccessgroups(); }, Edges{}),
      Part<qnex::user::UserCard>(
          "User.SetCard",
          "userID: \"rt-part\" cards { type: CARD_TYPE_CSN size: 32 data: \"" + std::string(32, 'c') + "\" }",
          &US::SetCard, &US::GetCard, [](auto& r) { return r.add_usercards(); },
          [](const auto& r) -> const auto& { return r.usercards(); },
          Join({Bytes("cards[0].data", 32, true), Number("cards[0].size", 0, 255)})),
      Part<qnex::user::UserJobCode>(
          "User.SetJobCode", "userID: \"rt-part\" jobCodes { code: 7 label: \"shift\" }", &US::SetJobCode,
          &US::GetJobCode, [](auto& r) { return r.add_userjobcodes(); },
          [](const auto& r) -> const auto& { return r.userjobcodes(); }, Label("jobCodes[0].label", 48)),
      Part<qnex::user::UserFinger>(
          "User.SetFinger",
          "userID: \"rt-part\" fingers { index: 1 templates: \"" + std::string(384, 'a') + "\" templates: \"" +
              std::string(384, 'b') + "\" }",
          &US::SetFinger, &US::GetFinger, [](auto& r) { return r.add_userfingers(); },
          [](const auto& r) -> const auto& { return r.userfingers(); },
          Join({Number("fingers[0].index", 0, 255), Bytes("fingers[0].templates[0]", 384, true)})),
  };
}

#undef RELVANE_LIST_CASE
#undef RELVANE_LISTS_CASE

// The table is a temporary that the range-for keeps alive to the end of the loop. A fatal failure
// inside Run leaves just that call, so the remaining cases still run and one run of the test shows
// the failures of the whole table.
TEST_F(RoundTripTest, EveryWriteCall) {
  for (const auto& c : Cases()) round_trip::Run(c);
}

// The first status of a server stream (it ends at once when refused).
template <typename Stub, typename Req, typename Msg>
grpc::Status StreamStatus(Stub& stub,
                          std::unique_ptr<grpc::ClientReader<Msg>> (Stub::*open)(grpc::ClientContext*, const Req&),
                          const Req& req) {
  // The context is declared before the reader because it has to outlive it. The deadline bounds
  // the wait in Read: a stream that was accepted and has nothing to send would block there. After
  // ten seconds Read returns false and Finish reports the expired deadline, which a row sees as a
  // wrong status code.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = (stub.*open)(&ctx, req);
  Msg m;
  if (reader->Read(&m)) {
    // A first message means the request was accepted, and the stream could go on without end.
    // Cancelling before Finish lets Finish return soon. Its status would tell of the cancellation
    // and not of the request, so it is dropped and OK is returned.
    ctx.TryCancel();
    reader->Finish();
    return grpc::Status::OK;
  }
  return reader->Finish();
}

// Requests whose values would reach a device as another value than the one
// named: each is refused, and the device receives nothing.
TEST_F(RoundTripTest, ValuesThatWouldReachTheDeviceChangedAreRefused) {
  using US = qnex::user::User::Stub;
  // None of the helpers below makes a call itself: each returns a closure that makes it when its
  // row is reached. The arguments are captured by value because the helper's parameters are gone
  // by then.
  auto enroll = [this](std::string id, std::string pin) {
    return [this, id, pin] {
      qnex::user::EnrollRequest req;
      req.set_deviceid(kDev);
      req.set_overwrite(true);
      auto* u = req.add_users();
      u->mutable_hdr()->set_id(id);
      u->set_pin(pin);
      return Call(*stubs.user, &US::Enroll, req);
    };
  };
  auto groups = [this](std::vector<std::pair<std::string, std::uint32_t>> entries) {
    return [this, entries] {
      qnex::user::SetAccessGroupRequest req;
      req.set_deviceid(kDev);
      // One list entry is added per pair, without merging, so equal ids produce the repeated user
      // that the duplicate rows need: {u1, 1} and {u1, 2} become two entries with different
      // groups.
      for (const auto& [id, group] : entries) {
        auto* g = req.add_useraccessgroups();
        g->set_userid(id);
        g->add_accessgroupids(group);
      }
      return Call(*stubs.user, &US::SetAccessGroup, req);
    };
  };
  // A server-matching answer with this code.
  auto answer = [this]<typename Req, typename Resp>(
                    grpc::Status (qnex::server::Server::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    std::int32_t code) {
    // The request type follows from the method pointer, so one helper serves both HandleGlobalAPB
    // and HandleVerify. A further method fits if its request has a device id, a sequence number
    // and an error code under the same names.
    return [this, method, code] {
      Req req;
      req.set_deviceid(kDev);
      req.set_seqno(1);
      // The cast puts a number into the field that need not be a named value of the enum. Cut to
      // 16 bits, 65536 would become 0 and -66738 would become -1202, so the device would be told
      // another result than the client gave. The expected messages name the range that is taken:
      // -32768 to 65535.
      req.set_errcode(static_cast<qnex::server::ServerErrorCode>(code));
      return Call(*server, method, req);
    };
  };
  using SrvS = qnex::server::Server::Stub;
  auto events = [this](std::uint32_t code) {
    return [this, code] {
      qnex::event::SubscribeRealtimeLogRequest req;
      req.set_queuesize(8);
      // 0x1000 is a good code, so the refusal has to come from checking the second entry as well.
      // Both bad codes end in the same bits: 0x11000 and 0xFFFF1000 cut to 16 bits are 0x1000, and
      // a filter that dropped the high bits would quietly subscribe to that code.
      req.add_eventcodes(0x1000);
      req.add_eventcodes(code);
      return StreamStatus(*stubs.event, &qnex::event::Event::Stub::SubscribeRealtimeLog, req);
    };
  };
  auto url = [this](std::string text) {
    return [this, text] {
      qnex::network::SetIPConfigRequest req;
      req.set_deviceid(kDev);
      auto* c = req.mutable_config();
      c->set_usedhcp(true);
      c->set_connectionmode(qnex::connect::DEVICE_TO_SERVER);
      c->set_usedns(true);
      // The rows keep two refusals apart. A text of white space, the ideographic space included,
      // is reported as empty. A text that begins with a zero byte is reported as holding one, with
      // the rest of it quoted, although a reader that stops at zero bytes would see nothing there.
      c->set_serverurl(text);
      return Call(*stubs.network, &qnex::network::Network::Stub::SetIPConfig, req);
    };
  };
  auto statusQueue = [this](std::int32_t size) {
    return [this, size] {
      qnex::connect::SubscribeStatusRequest req;
      // A size over the limit must be refused when the stream is opened. Were it taken,
      // StreamStatus would return OK after a first message or the expired deadline after ten
      // seconds, and either one fails the row's check for INVALID_ARGUMENT.
      req.set_queuesize(size);
      return StreamStatus(*stubs.connect, &qnex::connect::Connect::Stub::SubscribeStatus, req);
    };
  };
  auto certificate = [this](std::string dns, std::string ip) {
    return [this, dns, ip] {
      qnex::cert::CreateServerCertificateRequest req;
      req.mutable_subject()->set_commonname("gw");
      // An argument left empty adds nothing to its list, so a row tests a name or an address by
      // itself and its message can be matched exactly.
      if (!dns.empty()) req.add_domainnames(dns);
      if (!ip.empty()) req.add_ipaddrs(ip);
      req.set_expireafteryears(1);
      return Call(*cert, &qnex::cert::Cert::Stub::CreateServerCertificate, req);
    };
  };
  // 32 bytes, the longest PIN that is taken. One blank or tab more, in front or behind, makes 33:
  // white space counts toward the length and is not trimmed to make the PIN fit.
  const std::string letters(32, 'p');
  // error is the complete message and is compared as a whole, so a change to the wording, the
  // quoting or a limit in one of these refusals has to be followed here.
  struct Row {
    const char* name;
    std::function<grpc::Status()> call;
    std::string error;
  };
  // Texts with a zero byte are built with an explicit length, since a plain literal would end at
  // the zero: u1, the zero byte and intruder are 2 + 1 + 8 = 11 bytes. The character after \0 must
  // not be an octal digit, or the compiler takes it into the escape. The refusal shows the byte as
  // a backslash and a 0, which is why the expected texts have a doubled backslash.
  const std::vector<Row> rows = {
      {"an id with a zero byte, enrolled", enroll(std::string("u1\0intruder", 11), ""),
       "User ID holds a zero byte: u1\\0intruder"},
      {"an id with a zero byte, deleted",
       [this] {
         // Read as a C string this id would end at the zero byte and name u1, so the delete would
         // hit another user than the one the client named.
         qnex::user::DeleteRequest req;
         req.set_deviceid(kDev);
         req.add_userids(std::string("u1\0gone", 7));
         return Call(*stubs.user, &US::Delete, req);
       },
       "User ID holds a zero byte: u1\\0gone"},
      {"an id with a zero byte, given a group", groups({{std::string("u1\0zz", 5), 1}}),
       "User ID holds a zero byte: u1\\0zz"},
      {"a PIN of a blank and 32 letters", enroll("u1", " " + letters), "PIN is too long: 33 > 32"},
      {"a PIN of a tab and 32 bytes", enroll("u1", "\t" + letters), "PIN is too long: 33 > 32"},
      {"a PIN of 32 letters and a blank", enroll("u1", letters + " "), "PIN is too long: 33 > 32"},
      {"one user named twice by a setter", groups({{"u1", 1}, {"u1", 2}}), "User ID u1 is given twice"},
      {"one user enrolled twice, with other names",
       [this] {
         // The two entries share the id and differ in the name, so they cannot count as one
         // record. The request is refused as a whole; neither the first nor the last entry is
         // preferred.
         qnex::user::EnrollRequest req;
         req.set_deviceid(kDev);
         for (const char* name : {"Ann", "Bea"}) {
           auto* u = req.add_users();
           u->mutable_hdr()->set_id("u1");
           u->set_name(name);
         }
         return Call(*stubs.user, &US::Enroll, req);
       },
       "User ID u1 is given twice"},
      {"one user named twice, once with white space the second time", groups({{" u1", 1}, {" u1", 2}}),
       "User ID  u1 is given twice"},
      // An id is a key: one that is empty or only white space names no user.
      {"an empty id, enrolled", enroll("", ""), "User ID is empty"},
      {"a blank id, enrolled", enroll("   ", ""), "User ID is only white space: \"   \""},
      {"an id of a tab and an ideographic space, enrolled", enroll("\t\u3000", ""),
       "User ID is only white space: \"\t\u3000\""},
      {"a blank id, deleted",
       [this] {
         qnex::user::DeleteRequest req;
         req.set_deviceid(kDev);
         // A good id stands before the blank one. The request has to be refused before a part of
         // it is sent, so u1 is not deleted either.
         req.add_userids("u1");
         req.add_userids(" ");
         return Call(*stubs.user, &US::Delete, req);
       },
       "User ID is only white space: \" \""},
      {"an empty id, given a group", groups({{"", 1}}), "User ID is empty"},
      {"a blank id, given a job code",
       [this] {
         qnex::user::SetJobCodeRequest req;
         req.set_deviceid(kDev);
         auto* j = req.add_userjobcodes();
         // A tab counts as white space just as a blank does. The message quotes it unchanged
         // between quotation marks, unlike a zero byte, which is written out as an escape.
         j->set_userid("\t");
         j->add_jobcodes()->set_code(1);
         return Call(*stubs.user, &US::SetJobCode, req);
       },
       "User ID is only white space: \"\t\""},
      {"a blank operator id, deleted",
       [this] {
         qnex::operator_::DeleteRequest req;
         req.set_deviceid(kDev);
         // The expected text ends without a quoted value, unlike the one for a blank user id. The
         // comparison is exact, so the difference matters.
         req.add_operatorids("  ");
         return Call(*stubs.operators, &qnex::operator_::Operator::Stub::Delete, req);
       },
       "Operator ID is only white space"},
      // A blank user filter is no filter for every user.
      {"a blank user in an event log filter",
       [this] {
         qnex::event::GetLogWithFilterRequest req;
         req.set_deviceid(kDev);
         req.add_filters()->set_userid("   ");
         return Call(*stubs.event, &qnex::event::Event::Stub::GetLogWithFilter, req);
       },
       "User ID is only white space: \"   \""},
      {"a blank user in a T&A log filter",
       [this] {
         qnex::tna::GetTNALogRequest req;
         req.set_deviceid(kDev);
         // The first id is fine and the second is blank, so the check has to go through the whole
         // list, and the message quotes the entry at fault.
         req.mutable_filter()->add_userids("user1");
         req.mutable_filter()->add_userids(" \t ");
         return Call(*stubs.tna, &qnex::tna::TNA::Stub::GetTNALog, req);
       },
       "User ID is only white space: \" \t \""},
      // A device list naming one device twice, with different contents.
      {"a Wiegand device on two tamper ports",
       [this] {
         qnex::wiegand::SetDeviceRequest req;
         req.set_parentdeviceid(kDev);
         // The repeated key is Wiegand device 7001, not the parent. The two entries differ in
         // their tamper port, 2 and 5, so they are not the same record given twice, which other
         // lists accept.
         for (std::uint32_t port : {2u, 5u}) {
           auto* d = req.add_deviceinfos();
           d->set_deviceid(7001);
           d->mutable_tamperinput()->set_deviceid(7001);
           d->mutable_tamperinput()->set_port(port);
         }
         return Call(*stubs.wiegand, &qnex::wiegand::Wiegand::Stub::SetDevice, req);
       },
       "Wiegand device 7001 is given twice"},
      {"an RS-485 slave enabled and disabled",
       [this] {
         qnex::rs485::SetDeviceRequest req;
         req.set_deviceid(kDev);
         // One request asks for slave 5001 to be both on and off. There is no right entry to pick,
         // so the request is refused.
         for (bool enabled : {true, false}) {
           auto* d = req.add_slaveinfos();
           d->set_deviceid(5001);
           d->set_enabled(enabled);
         }
         return Call(*stubs.rs485, &qnex::rs485::RS485::Stub::SetDevice, req);
       },
       "RS485 device 5001 is given twice"},
      {"a parent given two slave lists",
       [this] {
         qnex::connect::SetSlaveDeviceRequest req;
         // The key of this list is the parent device. The slaves 9001 and 9002 differ, yet kDev
         // appears twice, and the two slave lists are not merged into one.
         for (std::uint32_t slave : {9001u, 9002u}) {
           auto* p = req.add_slavedeviceinfos();
           p->set_deviceid(kDev);
           p->add_rs485slavedeviceids(slave);
         }
         return Call(*stubs.connect, &qnex::connect::Connect::Stub::SetSlaveDevice, req);
       },
       "Parent device 7101 is given twice"},
      {"a device to dial at two ports",
       [this] {
         qnex::connect::AddAsyncConnectionRequest req;
         // The id 9 is the key; address and id are the same in both entries and the port alone
         // differs. The list is for the gateway to dial, so the loop's check on received requests
         // is about the already connected device.
         for (int port : {51211, 51212}) {
           auto* c = req.add_connectinfos();
           c->set_deviceid(9);
           c->set_ipaddr("127.0.0.1");
           c->set_port(port);
         }
         return Call(*stubs.connect, &qnex::connect::Connect::Stub::AddAsyncConnection, req);
       },
       "Device 9 is given twice"},
      // A blacklist entry of no card: the field would be all zero.
      {"a blacklist card id of no bytes",
       [this] {
         return Call(*stubs.card, &qnex::card::Card::Stub::AddBlacklist,
                     FromText<qnex::card::AddBlacklistRequest>("deviceID: 7101 cardInfos { cardID: \"\" issueCount: 1 }"));
       },
       "Card ID is empty"},
      {"a blacklist card id of zero bytes only",
       [this] {
         // The first card id is good, so the refusal comes from the second. A short card id is
         // filled up with zeros in front to the 32 bytes of its field, so an id of three zero
         // bytes would fill the field just as an empty one does: with zeros throughout.
         return Call(*stubs.card, &qnex::card::Card::Stub::DeleteBlacklist,
                     FromText<qnex::card::DeleteBlacklistRequest>(
                         "deviceID: 7101 cardInfos { cardID: \"\\x01\" } cardInfos { cardID: \"\\x00\\x00\\x00\" }"));
       },
       "Card ID holds only zero bytes: [0 0 0]"},
      {"an APB answer code past 16 bits", answer(&SrvS::HandleGlobalAPB, 65536), "Too large errCode: 65536 > 65535"},
      {"a verify answer code past 16 bits", answer(&SrvS::HandleVerify, 65536), "Too large errCode: 65536 > 65535"},
      {"a negative answer code past 16 bits", answer(&SrvS::HandleVerify, -66738),
       "Too small errCode: -66738 < -32768"},
      {"a real-time filter code past 16 bits", events(0x11000), "Too large event code: 69632 > 65535"},
      {"a real-time filter code of high bits", events(0xFFFF1000u), "Too large event code: 4294905856 > 65535"},
      {"a blank server URL", url("   "), "Empty server URL"},
      {"a server URL of other white space", url("\u3000\t"), "Empty server URL"},
      {"a server URL behind a zero byte", url(std::string("\0gw.example.test", 16)),
       "Server URL holds a zero byte: \\0gw.example.test"},
      {"a status queue one past the largest", statusQueue(65537), "Queue size 65537 is over the limit of 65536"},
      {"the largest status queue asked", statusQueue(2147483647),
       "Queue size 2147483647 is over the limit of 65536"},
      {"a certificate address with a zero byte", certificate("", std::string("10.0.0.1\0evil", 13)),
       "IP address holds a zero byte: 10.0.0.1\\0evil"},
      {"a certificate name with a zero byte", certificate(std::string("gw\0.evil", 8), ""),
       "DNS name holds a zero byte: gw\\0.evil"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared for each row, so that the count below belongs to this row's call; connecting the
    // device or an earlier row may have left requests in the log.
    dev->ClearLog();
    auto st = r.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(), r.error);
    EXPECT_EQ(Received(*dev), 0u) << "the device received a request";
  }
}

// Every list of records a write call takes names each key once: two entries
// of one key with different contents would reach the device as one record
// of the two, the other lost without a word. Such a request is refused
// naming the key, and nothing is sent; entries that are the same record are
// one entry.
TEST_F(RoundTripTest, ListsNameEachKeyOnce) {
  // An empty error marks a row that must be accepted, and the loop branches on it. A row that
  // expects a refusal therefore has to give its full message.
  struct Row {
    const char* name;
    std::function<grpc::Status()> call;
    std::string error;  // empty: the request is taken
  };
  // The call of `method` with the request the text describes (its deviceID
  // or deviceIDs set to this device).
  auto on = [this]<typename Stub, typename Req, typename Resp>(
                Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                std::string text) -> std::function<grpc::Status()> {
    // The text is parsed once, while the table is built, and the closure keeps a copy of the
    // request. The texts leave out the request's own device field, which is filled in here from
    // kDev.
    auto req = FromText<Req>(text);
    // Single calls have one device id and Multi calls a list of them. The requires expression asks
    // the request type whether it has the single setter. The branch not chosen is not compiled for
    // that type, which works because Req is a template parameter of this lambda.
    if constexpr (requires { req.set_deviceid(kDev); })
      req.set_deviceid(kDev);
    else
      req.add_deviceids(kDev);
    return [&stub, method, req] { return Call(stub, method, req); };
  };
  // Two entries from one base, the second with `other` in place of `first`.
  auto twice = [](std::string list, const std::string& base, const std::string& first, const std::string& other) {
    // With list doors, base door, first and second this gives doors { doorID: 7 name: "first" }
    // doors { doorID: 7 name: "second" }. find takes the first occurrence, so the text to replace
    // must occur in the base and its first occurrence must be the one meant; if it is absent,
    // replace throws std::out_of_range. The replaced part must not be the key, or the entries
    // would no longer collide. With other empty the two entries stay equal.
    std::string second = base;
    if (!other.empty()) second.replace(second.find(first), first.size(), other);
    return list + " { " + base + " } " + list + " { " + second + " }";
  };
  using AccS = qnex::access::Access::Stub;
  using CS = qnex::card::Card::Stub;
  using OpS = qnex::operator_::Operator::Stub;
  using SchS = qnex::schedule::Schedule::Stub;
  using FS = qnex::face::Face::Stub;
  const std::string door = "doorID: 7 name: \"first\"";
  const std::string group = "ID: 3 name: \"staff\" levelIDs: [1, 2]";
  const std::string level = "ID: 4 name: \"day\" doorSchedules { doorID: 1 scheduleID: 2 }";
  const std::string floor = "ID: 5 name: \"floors\" floorSchedules { liftID: 1 floorIndex: 2 scheduleID: 3 }";
  // The week has seven daySchedules entries, the first with a period and six empty ones. The
  // duplicate row changes endTime inside the first, so a difference deep in a nested message must
  // be noticed as well.
  const std::string schedule =
      "ID: 9 name: \"office\" weekly { daySchedules { periods { startTime: 480 endTime: 1020 } } daySchedules {} "
      "daySchedules {} daySchedules {} daySchedules {} daySchedules {} daySchedules {} }";
  const std::string holiday = "ID: 2 name: \"holidays\" holidays { date: 10 recurrence: RECUR_YEARLY }";
  const std::string lift =
      "liftID: 8 name: \"east\" deviceIDs: [7101] activateTimeout: 10 floors { deviceID: 7101 port: 1 }";
  const std::string op = "userID: \"op7\" level: OPERATOR_LEVEL_ADMIN";
  // In a raw string the \x01 escapes stay text, and the text-format parser decodes them when the
  // request is built. The record can thus be put together with other pieces of text first.
  const std::string card = R"(cardID: "\x01\x02\x03" issueCount: 1)";
  // A single call and its Multi form are expected to give the same message, worded after the
  // record and its key. For cards the key is the id as its field stores it: 1 2 3 and 0 1 2 3 fill
  // the field alike. With issue counts 1 and 2 they collide; with 1 and 1 they are one record and
  // are taken. The refusal shows the id without its leading zeros.
  const std::vector<Row> rows = {
      {"doors", on(*stubs.door, &qnex::door::Door::Stub::Add, twice("doors", door, "first", "second")),
       "Door 7 is given twice"},
      {"access groups", on(*stubs.access, &AccS::Add, twice("groups", group, "staff", "guests")),
       "Access group 3 is given twice"},
      {"access groups, Multi", on(*stubs.access, &AccS::AddMulti, twice("groups", group, "[1, 2]", "[1]")),
       "Access group 3 is given twice"},
      {"access levels", on(*stubs.access, &AccS::AddLevel, twice("levels", level, "scheduleID: 2", "scheduleID: 3")),
       "Access level 4 is given twice"},
      {"access levels, Multi", on(*stubs.access, &AccS::AddLevelMulti, twice("levels", level, "day", "night")),
       "Access level 4 is given twice"},
      {"floor levels", on(*stubs.access, &AccS::AddFloorLevel, twice("levels", floor, "floorIndex: 2", "floorIndex: 4")),
       "Floor level 5 is given twice"},
      {"floor levels, Multi", on(*stubs.access, &AccS::AddFloorLevelMulti, twice("levels", floor, "floors", "other")),
       "Floor level 5 is given twice"},
      {"schedules", on(*stubs.schedule, &SchS::Add, twice("schedules", schedule, "endTime: 1020", "endTime: 1080")),
       "Schedule 9 is given twice"},
      {"schedules, Multi", on(*stubs.schedule, &SchS::AddMulti, twice("schedules", schedule, "office", "shop")),
       "Schedule 9 is given twice"},
      {"holiday groups", on(*stubs.schedule, &SchS::AddHoliday, twice("groups", holiday, "date: 10", "date: 11")),
       "Holiday group 2 is given twice"},
      {"holiday groups, Multi", on(*stubs.schedule, &SchS::AddHolidayMulti, twice("groups", holiday, "holidays\"", "feasts\"")),
       "Holiday group 2 is given twice"},
      {"lifts", on(*stubs.lift, &qnex::lift::Lift::Stub::Add, twice("lifts", lift, "east", "west")),
       "Lift 8 is given twice"},
      {"face auth groups", on(*stubs.face, &FS::AddAuthGroup, twice("authGroups", "ID: 6 name: \"guests\"", "guests", "staff")),
       "Auth group 6 is given twice"},
      {"face auth groups, Multi",
       on(*stubs.face, &FS::AddAuthGroupMulti, twice("authGroups", "ID: 6 name: \"guests\"", "guests", "staff")),
       "Auth group 6 is given twice"},
      {"APB zones",
       on(*stubs.apb, &qnex::apb_zone::APBZone::Stub::Add,
          twice("zones", "zoneID: 11 name: \"apb\" resetDuration: 60 members { deviceID: 7101 readerType: EXIT }",
                "EXIT", "ENTRY")),
       "Zone 11 is given twice"},
      {"timed APB zones",
       on(*stubs.timedApb, &qnex::timed_apb_zone::TimedAPBZone::Stub::Add,
          twice("zones", "zoneID: 12 name: \"timed\" resetDuration: 60 members { deviceID: 7101 }", "60", "90")),
       "Zone 12 is given twice"},
      {"fire alarm zones",
       on(*stubs.fire, &qnex::fire_zone::FireAlarmZone::Stub::Add,
          twice("zones", "zoneID: 13 name: \"fire\" doorIDs: [1] sensors { deviceID: 7101 port: 1 duration: 100 }",
                "[1]", "[2]")),
       "Zone 13 is given twice"},
      {"lock zones",
       on(*stubs.lockZone, &qnex::lock_zone::LockZone::Stub::Add,
          twice("zones", "zoneID: 14 name: \"lock\" lockScheduleID: 1 doorIDs: [1]", "lockScheduleID: 1",
                "lockScheduleID: 2")),
       "Zone 14 is given twice"},
      {"lift zones",
       on(*stubs.liftZone, &qnex::lift_zone::LiftZone::Stub::Add,
          twice("zones", "zoneID: 15 name: \"liftzone\" activateScheduleID: 1 lifts { liftID: 1 floorIndexes: [2] }",
                "[2]", "[3]")),
       "Zone 15 is given twice"},
      {"intrusion alarm zones",
       on(*stubs.intrusion, &qnex::intrusion_zone::IntrusionAlarmZone::Stub::Add,
          twice("zones", "zoneID: 16 name: \"intrusion\" armDelay: 10 alarmDelay: 5", "armDelay: 10", "armDelay: 20")),
       "Zone 16 is given twice"},
      {"interlock zones",
       on(*stubs.interlock, &qnex::interlock_zone::InterlockZone::Stub::Add,
          twice("zones", "zoneID: 17 name: \"interlock\" doorIDs: [1] inputs { deviceID: 7101 port: 1 duration: 100 }",
                "duration: 100", "duration: 200")),
       "Zone 17 is given twice"},
      {"operators", on(*stubs.operators, &OpS::Add, twice("operators", op, "ADMIN", "USER")),
       "Operator ID op7 is given twice"},
      {"operators, Multi", on(*stubs.operators, &OpS::AddMulti, twice("operators", op, "ADMIN", "CONFIG")),
       "Operator ID op7 is given twice"},
      {"the operators of the authentication settings",
       on(*stubs.auth, &qnex::auth::Auth::Stub::SetConfig,
          "config { matchTimeout: 5 " + twice("operators", op, "ADMIN", "USER") + " }"),
       "Operator ID op7 is given twice"},
      // One card: its id is the field, whatever zeros the client put before it.
      {"blacklist entries of one card", on(*stubs.card, &CS::AddBlacklist, twice("cardInfos", card, "issueCount: 1", "issueCount: 2")),
       "Card ID [1 2 3] is given twice"},
      {"blacklist entries of one card, one written with zeros before it",
       on(*stubs.card, &CS::AddBlacklistMulti,
          "cardInfos { " + card + " } cardInfos { cardID: \"\\x00\\x01\\x02\\x03\" issueCount: 2 }"),
       "Card ID [1 2 3] is given twice"},
      {"blacklist entries to delete", on(*stubs.card, &CS::DeleteBlacklist, twice("cardInfos", card, "issueCount: 1", "issueCount: 2")),
       "Card ID [1 2 3] is given twice"},
      // The same record twice is one record.
      {"the same door twice", on(*stubs.door, &qnex::door::Door::Stub::Add, twice("doors", door, "", "")), ""},
      {"the same operator twice", on(*stubs.operators, &OpS::Add, twice("operators", op, "", "")), ""},
      {"one card written with and without zeros before it",
       on(*stubs.card, &CS::AddBlacklist,
          "cardInfos { " + card + " } cardInfos { cardID: \"\\x00\\x01\\x02\\x03\" issueCount: 1 }"),
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dev->ClearLog();
    auto st = r.call();
    // An accepted row must have reached the device. This gives the zero in the refused rows its
    // meaning: the same calls do send a request when the list is good. continue then skips the
    // checks that are meant for refusals.
    if (r.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_GT(Received(*dev), 0u);
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(), r.error);
    EXPECT_EQ(Received(*dev), 0u) << "the device received a request";
  }
}

// ---- ids are keys, and a setter sends back what it does not set

namespace udata = proto::command::user::data;
using tools::devsim::UserStore;

// A user frame as another program may have left it on the device: each
// section's body as given, in the order given.
util::conv::Bytes HeldFrame(std::string_view id, const std::vector<std::pair<std::uint32_t, util::conv::Bytes>>& rest,
                            std::uint8_t keep = 0) {
  // Builds the stored form directly, without a call to the gateway, so that a test can plant ids
  // and section bodies the gateway's own calls would refuse, such as an id of the bytes ff fe.
  // keep goes into the header's InfoMask, and 0 leaves that mask clear.
  udata::VL2UserHdr h;
  h.UserID.Assign(id);
  h.InfoMask = keep;
  udata::UserFrame f;
  // The header is the one section encoded here, since it carries the id. The bodies in rest are
  // passed through as raw bytes, so they need not be valid in the eyes of a decoder.
  f.Put(udata::kMaskHdr, util::record::Encode(h));
  for (const auto& [bit, body] : rest) f.Put(bit, body);
  util::conv::ByteWriter w;
  f.Write(w);
  return w.Take();
}

// The sections of the users of an enrolment, by id, as sent.
std::map<std::string, std::map<std::uint32_t, util::conv::Bytes>> SentUsers(const tools::devsim::Request& req) {
  // The outer key is the id as held in the frame's header, the inner one the section's bit. Frames
  // with the same id fall into one entry, and of two sections with the same bit the later one
  // stays.
  std::map<std::string, std::map<std::uint32_t, util::conv::Bytes>> out;
  auto frames = proto::command::user::DecodeUserFrames(req.payload);
  EXPECT_TRUE(frames) << frames.error().Text();
  // EXPECT has reported the error but does not leave the function, and there are no frames to
  // walk. The callers then fail on the missing user.
  if (!frames) return out;
  for (const auto& f : *frames) {
    auto& user = out[std::string(f.Hdr.UserID.Held())];
    for (const auto& [bit, body] : f.Sections) user[bit] = body;
  }
  return out;
}

// The ids of a user-id list as the device received them.
std::vector<std::string> SentIDs(const tools::devsim::Request& req) {
  std::vector<std::string> ids;
  // The ids begin after the first 8 bytes and stand side by side, kUserIDSize bytes apiece, so the
  // second one starts at 8 + kUserIDSize. The condition tests the end of an id before it is
  // copied: a payload that is cut short yields fewer ids and no read past its end, and an empty
  // one yields none.
  for (std::size_t at = 8; at + udata::kUserIDSize <= req.payload.size(); at += udata::kUserIDSize) {
    udata::VL2_USER_ID id;
    std::copy_n(req.payload.begin() + static_cast<std::ptrdiff_t>(at), udata::kUserIDSize, id.begin());
    ids.emplace_back(id.Held());
  }
  return ids;
}

// One part setter: its name, the section it replaces and the call that sets
// the part of one user.
struct Setter {
  const char* name;
  // Tells the tests where in the device's store to look for the result, and which section to leave
  // out when they check that the rest is unchanged.
  std::uint32_t section;
  std::function<grpc::Status(const std::string& id)> call;
};

// The closures keep a reference to the stub, so the list must not outlive the fixture. The access
// group written here is 9, where a later test plants the groups 5, 0 and 7, so a group section
// that was not replaced can be told from one that was.
std::vector<Setter> Setters(qnex::user::User::Stub& stub) {
  using US = qnex::user::User::Stub;
  return {
      {"SetAccessGroup", udata::kMaskAccessGroup,
       [&stub](const std::string& id) {
         qnex::user::SetAccessGroupRequest req;
         req.set_deviceid(kDev);
         auto* g = req.add_useraccessgroups();
         g->set_userid(id);
         g->add_accessgroupids(9);
         return Call(stub, &US::SetAccessGroup, req);
       }},
      {"SetJobCode", udata::kMaskJob,
       [&stub](const std::string& id) {
         qnex::user::SetJobCodeRequest req;
         req.set_deviceid(kDev);
         auto* j = req.add_userjobcodes();
         j->set_userid(id);
         auto* c = j->add_jobcodes();
         c->set_code(4);
         c->set_label("late");
         return Call(stub, &US::SetJobCode, req);
       }},
      {"SetCard", udata::kMaskCard,
       [&stub](const std::string& id) {
         qnex::user::SetCardRequest req;
         req.set_deviceid(kDev);
         auto* c = req.add_usercards();
         c->set_userid(id);
         c->add_cards()->set_data("card");
         return Call(stub, &US::SetCard, req);
       }},
      {"SetFinger", udata::kMaskFinger,
       [&stub](const std::string& id) {
         qnex::user::SetFingerRequest req;
         req.set_deviceid(kDev);
         auto* f = req.add_userfingers();
         f->set_userid(id);
         auto* finger = f->add_fingers();
         // The service expects two templates per finger, so with a single one the call would be
         // refused and the setter would not get as far as the device.
         finger->add_templates(std::string(384, 'a'));
         finger->add_templates(std::string(384, 'b'));
         return Call(stub, &US::SetFinger, req);
       }},
      {"SetFace", udata::kMaskFace,
       [&stub](const std::string& id) {
         qnex::user::SetFaceRequest req;
         req.set_deviceid(kDev);
         auto* f = req.add_userfaces();
         f->set_userid(id);
         auto* face = f->add_faces();
         // The user has one face with one template. The index is set explicitly to 1, a value
         // other than the default of 0, so the field is present in the request.
         face->set_index(1);
         face->add_templates(std::string(100, 'f'));
         return Call(stub, &US::SetFace, req);
       }},
  };
}

// Two users whose ids differ only by a trailing blank, as another program
// left them: each call names one of them by its own id, and only that one
// is read, written or deleted. The gateway's own writes keep ids as exact.
TEST_F(RoundTripTest, AnIDNamesItsOwnUserAndNoOther) {
  using US = qnex::user::User::Stub;
  // This is the device's own store, changed here without the gateway knowing. It is emptied first
  // because the tests further down compare the complete list of ids. Each Put is asserted, since
  // later checks mean nothing if a frame was not taken.
  auto users = dev->State().Slot<UserStore>();
  users->Clear();
  ASSERT_TRUE(users->Put(HeldFrame("u1", {{udata::kMaskName, util::conv::Bytes{'O', 'n', 'e'}}})));
  ASSERT_TRUE(users->Put(HeldFrame("u1 ", {{udata::kMaskName, util::conv::Bytes{'T', 'w', 'o'}}})));
  // The state of the other user, taken before the first call. It is asserted to exist because
  // comparing an absent user with an absent user would succeed as well and prove nothing.
  const auto plain = users->Get("u1");
  ASSERT_TRUE(plain);

  // Listed byte for byte.
  qnex::user::GetListRequest list;
  list.set_deviceid(kDev);
  auto listed = Read(*stubs.user, &US::GetList, list);
  ASSERT_TRUE(listed);
  // A set takes the order of the list out of the comparison. If an id were trimmed on its way to
  // the client, both would become u1 and the set would have one element.
  std::set<std::string> ids;
  for (const auto& h : listed->hdrs()) ids.insert(h.id());
  EXPECT_EQ(ids, (std::set<std::string>{"u1", "u1 "}));

  // Read by its own id.
  qnex::user::GetRequest get;
  get.set_deviceid(kDev);
  get.add_userids("u1 ");
  auto got = Read(*stubs.user, &US::Get, get);
  ASSERT_TRUE(got);
  // One user in the answer shows that u1 did not come along. The name then tells which record was
  // read: Two was planted under the id with the blank, so that id returned with the data of u1
  // would still be caught.
  ASSERT_EQ(got->users_size(), 1);
  EXPECT_EQ(got->users(0).hdr().id(), "u1 ");
  EXPECT_EQ(got->users(0).name(), "Two");

  // Each setter reads and writes "u1 " alone; "u1" stays as it was.
  for (const auto& setter : Setters(*stubs.user)) {
    SCOPED_TRACE(setter.name);
    dev->ClearLog();
    auto st = setter.call("u1 ");
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A setter first reads the user and then writes it back with the part replaced, so one call
    // shows up as one GET_USER and one SET_USER. The ids of both are checked, because reading one
    // user and writing under the other's id would mix the two. The counts are asserted before
    // index 0 is used.
    auto asked = dev->Requests(proto::packet::cmd::VL2_CMD_GET_USER);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(SentIDs(asked[0]), std::vector<std::string>{"u1 "});
    auto written = dev->Requests(proto::packet::cmd::VL2_CMD_SET_USER);
    ASSERT_EQ(written.size(), 1u);
    auto sent = SentUsers(written[0]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent.contains("u1 "));
    // Looks into the device's store, so it goes further than the check of the request: the section
    // must have arrived under the exact id. The other user is compared with the state taken before
    // the loop, so changes by earlier setters would show too.
    EXPECT_TRUE(users->Section("u1 ", setter.section)) << "the part reached the user named";
    EXPECT_EQ(users->Get("u1"), plain) << "the other user is untouched";
  }

  // Deleted by its own id.
  qnex::user::DeleteRequest del;
  del.set_deviceid(kDev);
  del.add_userids("u1 ");
  ASSERT_TRUE(Call(*stubs.user, &US::Delete, del).ok());
  EXPECT_EQ(users->IDs(), std::vector<std::string>{"u1"});
  EXPECT_EQ(users->Get("u1"), plain);

  // Written by the gateway, an id keeps its white space: read back, listed
  // and deleted as written.
  qnex::user::EnrollRequest enrol;
  enrol.set_deviceid(kDev);
  // The id has a tab in front and an ideographic space behind, which is three bytes in UTF-8. In
  // the expected list it stands before u1, as a tab (0x09) sorts below the letter u. The delete
  // that follows has to name it with the same bytes.
  enrol.add_users()->mutable_hdr()->set_id("\tu1\u3000");
  ASSERT_TRUE(Call(*stubs.user, &US::Enroll, enrol).ok());
  EXPECT_EQ(users->IDs(), (std::vector<std::string>{"\tu1\u3000", "u1"}));
  // The delete request is used again. Index 0 is the one id it holds, so the new id takes the
  // place of the old one and is not added to it.
  del.set_userids(0, "\tu1\u3000");
  ASSERT_TRUE(Call(*stubs.user, &US::Delete, del).ok());
  EXPECT_EQ(users->IDs(), std::vector<std::string>{"u1"});
}

// A user the device holds under an id that is not UTF-8 is listed with
// U+FFFD in place of the bytes; that listed form addresses no user, so a
// request id holding U+FFFD is refused with nothing sent, for user ids,
// operator ids and server-matching answers alike. Neither the user of the
// bytes ff fe nor the one whose id is exactly U+FFFD U+FFFD is touched.
TEST_F(RoundTripTest, AnIDThatIsNotUTF8IsListedButAddressesNothing) {
  using US = qnex::user::User::Stub;
  auto users = dev->State().Slot<UserStore>();
  users->Clear();
  const std::string raw = "\xFF\xFE";
  // Neither ff nor fe can occur in UTF-8, so each of the two bytes is shown as a U+FFFD of its
  // own, which is ef bf bd: two bytes become six. The second user is planted under exactly these
  // six bytes, a valid id with the same text as the listed form of the first.
  const std::string listedForm = "\xEF\xBF\xBD\xEF\xBF\xBD";
  ASSERT_TRUE(users->Put(HeldFrame(raw, {{udata::kMaskName, util::conv::Bytes{'R', 'a', 'w'}}})));
  ASSERT_TRUE(users->Put(HeldFrame(listedForm, {{udata::kMaskName, util::conv::Bytes{'T', 'w', 'o'}}})));
  // Both states are taken before the rows and compared after the last of them. Both must exist at
  // this point, or the comparison at the end would be between two absent users.
  const auto before = std::pair{users->Get(raw), users->Get(listedForm)};
  ASSERT_TRUE(before.first && before.second);

  qnex::user::GetListRequest list;
  list.set_deviceid(kDev);
  auto listed = Read(*stubs.user, &US::GetList, list);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->hdrs_size(), 2);
  // Both users are listed under the same text, so a client cannot say which of them it means. A
  // request that names this text could reach the wrong one, which is the reason for the refusals
  // below.
  EXPECT_EQ(listed->hdrs(0).id(), listedForm);
  EXPECT_EQ(listed->hdrs(1).id(), listedForm);

  const std::string refusal = "User ID holds U+FFFD, which stands for bytes that are not UTF-8: " + listedForm;
  // 30 letters and one U+FFFD of three bytes make 33 bytes, one more than an id may have. The
  // length is checked before the U+FFFD, so this row expects the other message. Its quote stops
  // after 30 bytes, because a cut at 32 would keep two of the character's three bytes.
  const std::string long32 = std::string(30, 'x') + "\xEF\xBF\xBD";  // 33 bytes: too long first
  struct Row {
    const char* name;
    std::function<grpc::Status()> call;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a delete",
       [&] {
         qnex::user::DeleteRequest req;
         req.set_deviceid(kDev);
         req.add_userids(listedForm);
         return Call(*stubs.user, &US::Delete, req);
       },
       refusal},
      {"a delete of many devices",
       [&] {
         qnex::user::DeleteMultiRequest req;
         req.add_deviceids(kDev);
         // u9 is a good id in first place. The bad one in second place must stop the request
         // before a device gets a part of it.
         req.add_userids("u9");
         req.add_userids(listedForm);
         return Call(*stubs.user, &US::DeleteMulti, req);
       },
       refusal},
      {"a setter",
       [&] {
         qnex::user::SetAccessGroupRequest req;
         req.set_deviceid(kDev);
         auto* g = req.add_useraccessgroups();
         g->set_userid(listedForm);
         g->add_accessgroupids(1);
         return Call(*stubs.user, &US::SetAccessGroup, req);
       },
       refusal},
      {"a read",
       [&] {
         qnex::user::GetRequest req;
         req.set_deviceid(kDev);
         // One U+FFFD behind an ordinary letter is enough for a refusal; the id need not consist
         // of such characters.
         req.add_userids("a\xEF\xBF\xBD");
         return Call(*stubs.user, &US::Get, req);
       },
       "User ID holds U+FFFD, which stands for bytes that are not UTF-8: a\xEF\xBF\xBD"},
      {"an enrolment",
       [&] {
         qnex::user::EnrollRequest req;
         req.set_deviceid(kDev);
         req.set_overwrite(true);
         req.add_users()->mutable_hdr()->set_id(listedForm);
         return Call(*stubs.user, &US::Enroll, req);
       },
       refusal},
      {"an operator",
       [&] {
         qnex::operator_::AddRequest req;
         req.set_deviceid(kDev);
         auto* op = req.add_operators();
         op->set_userid(listedForm);
         // With a level given, the id is what the refusal has to be about. The operator calls
         // share the rule for user ids and differ in the first word of the message.
         op->set_level(qnex::auth::OPERATOR_LEVEL_ADMIN);
         return Call(*stubs.operators, &qnex::operator_::Operator::Stub::Add, req);
       },
       "Operator ID holds U+FFFD, which stands for bytes that are not UTF-8: " + listedForm},
      {"an operator to delete",
       [&] {
         qnex::operator_::DeleteRequest req;
         req.set_deviceid(kDev);
         req.add_operatorids(listedForm);
         return Call(*stubs.operators, &qnex::operator_::Operator::Stub::Delete, req);
       },
       "Operator ID holds U+FFFD, which stands for bytes that are not UTF-8: " + listedForm},
      {"a server-matching answer",
       [&] {
         qnex::server::HandleVerifyRequest req;
         req.set_deviceid(kDev);
         req.set_seqno(1);
         // Here the id sits in the header of a user that the client hands over as its answer, so
         // the check has to cover ids inside nested messages and not just lists of ids.
         req.mutable_user()->mutable_hdr()->set_id(listedForm);
         return Call(*server, &qnex::server::Server::Stub::HandleVerify, req);
       },
       refusal},
      {"an id too long as well",
       [&] {
         qnex::user::DeleteRequest req;
         req.set_deviceid(kDev);
         req.add_userids(long32);
         return Call(*stubs.user, &US::Delete, req);
       },
       // Quoted by its first 32 bytes, cut before the U+FFFD that crosses them.
       "User ID is too long " + long32.substr(0, 30) + "... (33 bytes): 33 > 32"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dev->ClearLog();
    auto st = r.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(), r.error);
    EXPECT_EQ(Received(*dev), 0u) << "the device received a request";
  }
  EXPECT_EQ(users->Get(raw), before.first) << "the user of the bytes ff fe changed";
  EXPECT_EQ(users->Get(listedForm), before.second) << "the user named U+FFFD U+FFFD changed";
  // Two users before the rows and two after them: no row deleted one, and the enrolment did not
  // add a third.
  EXPECT_EQ(users->IDs().size(), 2u);
}

// A setter changes its part alone: every other section of the user goes
// back byte for byte as the device held it, whether or not this side
// decodes it, and whatever bytes a name holds. The part itself is taken by
// the device even where the header it holds asks to keep every section.
TEST_F(RoundTripTest, SettersSendBackEveryOtherSectionAsTheDeviceHeldIt) {
  auto users = dev->State().Slot<UserStore>();
  users->Clear();
  auto field = [](std::string_view text, std::size_t width) {
    // Lays a text out as a field of fixed width: " 12 " at width 32 becomes four bytes and 28
    // zeros. resize would also cut a text that is longer than the width, so the texts used here
    // must fit.
    util::conv::Bytes b(text.begin(), text.end());
    b.resize(width, 0);
    return b;
  };
  // Bodies that decoding and encoding again could change: the PIN has a blank at both ends, the
  // access groups are the 32-bit numbers 5, 0 and 7 with an empty place a reader might drop, and
  // the phrase has zero bytes before its final blank. A setter that rebuilt the user from decoded
  // fields would be caught by one of them.
  const std::vector<std::pair<std::uint32_t, util::conv::Bytes>> rest = {
      {udata::kMaskSetting, util::conv::Bytes(12, 0x07)},
      {udata::kMaskPIN, field(" 12 ", 32)},
      {udata::kMaskAccessGroup, util::conv::Bytes{5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},  // a zero entry inside
      {udata::kMaskPhrase, util::conv::Bytes{'h', 'i', 0, 0, ' '}},
      {0x4000, util::conv::Bytes{0xDE, 0xAD, 0xBE, 0xEF}},  // a section this side does not know
  };
  // Names that are no valid UTF-8, and that have blanks at their ends.
  const std::vector<std::pair<std::string, util::conv::Bytes>> held = {
      {"m1", field("M\xFCller", udata::kNameSize)},
      {"a1", field("  Ann  ", udata::kNameSize)},
  };
  // The sections are copied for each user and the name is put in front, since the name is what the
  // two users differ in besides their id. In the first name the byte fc cannot occur in UTF-8; its
  // escape ends there because the l that follows is not a hex digit.
  for (const auto& [id, name] : held) {
    auto sections = rest;
    sections.emplace(sections.begin(), udata::kMaskName, name);
    ASSERT_TRUE(users->Put(HeldFrame(id, sections, qnex::user::KEEP_ALL)));
  }
  for (const auto& setter : Setters(*stubs.user)) {
    for (const auto& [id, name] : held) {
      SCOPED_TRACE(std::string(setter.name) + " on " + id);
      // Read again on each pass because the setters add up: once SetJobCode has run on m1, that
      // user holds a job section, and SetCard has to send it back unchanged too. Five setters on
      // two users make ten passes.
      const auto before = users->Get(id);
      ASSERT_TRUE(before);
      dev->ClearLog();
      auto st = setter.call(id);
      ASSERT_TRUE(st.ok()) << st.error_message();
      auto written = dev->Requests(proto::packet::cmd::VL2_CMD_SET_USER);
      ASSERT_EQ(written.size(), 1u);
      auto sent = SentUsers(written[0]);
      ASSERT_TRUE(sent.contains(id));
      auto& user = sent[id];
      for (const auto& [bit, body] : *before) {
        // The header and the replaced part are left out, as the claim is about the other sections.
        // Sections set by earlier passes are among those compared.
        if (bit == udata::kMaskHdr || bit == setter.section) continue;
        // The lookup goes through contains because user[bit] would insert an empty section for a
        // missing bit, and the count after the loop would then no longer show the loss. continue
        // also avoids a second failure for the same section.
        if (!user.contains(bit)) {
          ADD_FAILURE() << "section " << bit << " left out";
          continue;
        }
        EXPECT_EQ(user[bit], body) << "section " << bit << " rewritten";
      }
      // Replacing a section the user holds leaves the count as it was; setting one the user lacks
      // adds one. SetAccessGroup on m1 is the first kind, and SetJobCode, on its first pass over
      // m1, the second. The loop above finds lost sections, and this line finds extra ones.
      EXPECT_EQ(user.size(), before->size() + (before->contains(setter.section) ? 0 : 1)) << "a section added";
      EXPECT_EQ(users->Section(id, udata::kMaskName), name) << "the device's name changed";
      // Compares the store with what was sent and not with a fixed value, so one line serves the
      // five setters. The planted header carries KEEP_ALL, so this also checks that the device
      // takes the part in spite of it.
      EXPECT_EQ(users->Section(id, setter.section), user[setter.section]) << "the part was not taken";
    }
  }
}

// Write calls of the served services that the table above leaves out, and
// why: every other write call must have a row.
const std::map<std::string, std::string> kNoRoundTrip = {
    {"qnex.cert.Cert.SetServerCertificate", "files of the gateway, read at its next start"},
    {"qnex.cert.Cert.SetGatewayCertificate", "files of the gateway, read by the master link"},
    {"qnex.device.Device.SetHashKey", "the device reads back a checksum of the key only"},
    {"qnex.display.Display.UpdateLanguagePack", "a resource the device cannot give back"},
    {"qnex.display.Display.UpdateNotice", "a resource the device cannot give back"},
    {"qnex.display.Display.UpdateBackgroundImage", "a resource the device cannot give back"},
    {"qnex.display.Display.UpdateSlideImages", "a resource the device cannot give back"},
    {"qnex.display.Display.UpdateSound", "a resource the device cannot give back"},
    {"qnex.device.Device.UpgradeFirmware", "a firmware image the device cannot give back"},
    {"qnex.card.Card.Set1XConfig", "covered by its own test: the device gives the record back as Get1XConfig"},
    {"qnex.connect.Connect.SetConnectionMode", "the gateway's own address, tested with a gateway of its own"},
    {"qnex.rs485.RS485.SetDevice", "a list of slaves the device must find on its bus"},
    {"qnex.wiegand.Wiegand.SetDevice", "Wiegand devices the device must have found"},
    {"qnex.udp.UDP.SetIPConfig", "broadcasts: tested in a network namespace of its own"},
    {"qnex.user.User.SetFace", "faces of the device's kind: tested by the user service's own test"},
    {"qnex.connect.Connect.AddAsyncConnection", "devices for the gateway to dial: the connection service's test"},
};

// Calls that switch a state of records named by id (an alarm, an arm)
// rather than write values to read back; their numbers are in the bounds
// tests of their services.
bool SwitchesAState(const std::string& method) { return method == "SetAlarm" || method == "SetArm"; }

// The write calls (names starting with Set, Add, Enroll or Update) of every
// served service: each is a row of the table or has a reason above.
TEST(RoundTripCoverage, EveryWriteCallHasARowOrAReason) {
  // Goes with the table in Cases(): a new row there needs its name here, or its call is reported
  // as uncovered. The names are full proto names, package, service and method, as the descriptors
  // give them. The operator service is therefore qnex.operator here, although its C++ namespace is
  // operator_ because operator is a keyword.
  std::set<std::string> rows = {
      "qnex.access.Access.Add", "qnex.access.Access.AddLevel", "qnex.access.Access.AddFloorLevel",
      "qnex.door.Door.Add", "qnex.lift.Lift.Add", "qnex.schedule.Schedule.Add", "qnex.schedule.Schedule.AddHoliday",
      "qnex.face.Face.AddAuthGroup", "qnex.card.Card.AddBlacklist", "qnex.auth.Auth.SetConfig",
      "qnex.card.Card.SetConfig", "qnex.card.Card.SetQRConfig", "qnex.display.Display.SetConfig",
      "qnex.face.Face.SetConfig", "qnex.finger.Finger.SetConfig", "qnex.network.Network.SetIPConfig",
      "qnex.network.Network.SetWLANConfig", "qnex.rtsp.RTSP.SetConfig", "qnex.system.System.SetConfig",
      "qnex.status.Status.SetConfig", "qnex.thermal.Thermal.SetConfig", "qnex.time.Time.SetConfig",
      "qnex.time.Time.SetDSTConfig", "qnex.tna.TNA.SetConfig", "qnex.voip.VOIP.SetConfig",
      "qnex.wiegand.Wiegand.SetConfig", "qnex.action.TriggerAction.SetConfig", "qnex.connect.Connect.SetAcceptFilter",
      "qnex.connect.Connect.SetSlaveDevice", "qnex.time.Time.Set", "qnex.event.Event.SetImageFilter",
      "qnex.rs485.RS485.SetConfig", "qnex.apb_zone.APBZone.Add", "qnex.timed_apb_zone.TimedAPBZone.Add",
      "qnex.fire_zone.FireAlarmZone.Add", "qnex.lock_zone.LockZone.Add", "qnex.lift_zone.LiftZone.Add",
      "qnex.intrusion_zone.IntrusionAlarmZone.Add", "qnex.interlock_zone.InterlockZone.Add",
      "qnex.user.User.Enroll", "qnex.user.User.Update", "qnex.user.User.SetAccessGroup", "qnex.user.User.SetCard",
      "qnex.user.User.SetJobCode", "qnex.user.User.SetFinger", "qnex.operator.Operator.Add",
  };
  // The generated pool knows the services whose generated code is linked into this test. A service
  // newly registered at the gateway must be linked here too before it can be found by name. The
  // lookup gives null otherwise, and the ASSERT ends the test before svc is dereferenced.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& reg : gateway::service::Registrations()) {
    const auto* svc = pool->FindServiceByName(std::string(reg.name));
    ASSERT_TRUE(svc) << reg.name;
    for (int i = 0; i < svc->method_count(); ++i) {
      const auto* m = svc->method(i);
      const std::string& n = m->name();
      // What counts as a write call is decided by the start of its name. Door.Add is taken up;
      // AddMulti is left aside for its ending and SetAlarm by SwitchesAState, and so are calls
      // that answer with a stream.
      const bool write = n.starts_with("Set") || n.starts_with("Add") || n.starts_with("Enroll") ||
                         n.starts_with("Update");
      // A Multi call converts as its single call does.
      if (!write || n.ends_with("Multi") || m->server_streaming() || SwitchesAState(n)) continue;
      const std::string full = m->full_name();
      // The two checks together ask for a place in exactly one of the lists. A call in neither is
      // not covered; a call in both has a row and also a reason for having none, so one of the
      // entries is out of date. EXPECT lets a single run name the failing calls of every service.
      EXPECT_TRUE(rows.contains(full) || kNoRoundTrip.contains(full)) << full << " has no row in the round trip";
      EXPECT_FALSE(rows.contains(full) && kNoRoundTrip.contains(full)) << full;
    }
  }
}

}  // namespace
}  // namespace relvane::test
