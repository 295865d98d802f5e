// The user service end to end: simulated devices keep their users as the
// frames they were given; calls through a TLS client; what the devices
// received and stored and what the client got.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gateway/service/multi.h"
#include "proto/command/user/user.h"
#include "proto/packet/cmd/cmd.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "tools/devsim/state.h"
#include "tools/devsim/user.h"
#include "util/crypto/crypto.h"

namespace relvane::test {
namespace {

using tools::devsim::Bytes;
using namespace std::chrono_literals;
using tools::devsim::Device;
using tools::devsim::Fault;
using tools::devsim::UserStore;
using Sections = tools::devsim::FrameSections;
using tools::devsim::SectionsOf;
using Stub = qnex::user::User::Stub;
namespace cmd = proto::packet::cmd;
namespace data = proto::command::user::data;
namespace rec = util::record;

constexpr std::uint32_t kClassic = 3201;   // plain faces, plain TCP
constexpr std::uint32_t kExtended = 3202;  // an R8 terminal with extended faces, over TLS
constexpr std::uint32_t kR8Type = 30;

// The capability record with the extended-face feature bit (bit 6 of the
// feature flags at byte 55).
Bytes ExtendedFaceCapabilities() {
  Bytes caps = tools::devsim::DefaultCapabilities();
  caps.at(55) |= 0x40;
  return caps;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool Has(const Sections& s, std::uint32_t bit) {
  return std::any_of(s.begin(), s.end(), [bit](auto& e) { return e.first == bit; });
}

// A user with every section: two cards, two fingers, a plain and an
// extended face, access groups, job codes, PIN and photo.
qnex::user::UserInfo FullUser(const std::string& id) {
  qnex::user::UserInfo u;
  auto* h = u.mutable_hdr();
  h->set_id(id);
  h->set_numofcard(2);
  h->set_numoffinger(2);
  h->set_numofface(2);
  h->set_authgroupid(77);
  auto* s = u.mutable_setting();
  s->set_starttime(1000);
  s->set_endtime(2000);
  s->set_biometricauthmode(1);
  s->set_cardauthmode(2);
  s->set_idauthmode(3);
  s->set_securitylevel(qnex::user::SECURITY_LEVEL_HIGH);
  s->set_faceauthextmode(4);
  s->set_cardauthextmode(6);
  u.set_name(id + " Example");
  for (int i = 0; i < 2; ++i) {
    auto* c = u.add_cards();
    c->set_type(qnex::card::CARD_TYPE_CSN);
    c->set_size(4);
    c->set_data(std::string(4, static_cast<char>(0x10 + i)));
    auto* f = u.add_fingers();
    f->set_index(i);
    f->add_templates(std::string(300, static_cast<char>(0x20 + i)));
    f->add_templates(std::string(384, static_cast<char>(0x30 + i)));
  }
  auto* plain = u.add_faces();
  plain->set_index(1);
  plain->add_templates(std::string(100, '\x41'));
  plain->set_imagedata("jpeg");
  auto* ex = u.add_faces();
  ex->set_index(2);
  ex->set_flag(0x100);
  ex->add_templates(std::string(552, '\x42'));
  ex->add_irtemplates(std::string(552, '\x43'));
  u.add_accessgroupids(5);
  u.add_accessgroupids(6);
  auto* j = u.add_jobcodes();
  j->set_code(12);
  j->set_label("night shift");
  u.set_pin("1234");
  u.set_photo("photo-bytes");
  return u;
}

class UserServiceTest : public ServiceTest<qnex::user::User> {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    classic = ConnectDevice(gw, kClassic);
    extended = std::make_unique<Device>(DeviceOptions(gw, kExtended, kR8Type, true));
    extended->State().SetCapabilities(ExtendedFaceCapabilities());
    ASSERT_TRUE(extended->Connect("127.0.0.1", gw.DeviceSSLPort()));
    ASSERT_TRUE(WaitConnected(gw, {classic.get(), extended.get()}));
  }

  std::shared_ptr<UserStore> Users(Device& d) { return d.State().Slot<UserStore>(); }

  std::unique_ptr<Device> classic;
  std::unique_ptr<Device> extended;
};

TEST_F(UserServiceTest, EnrolThenReadEverySection) {
  // On the plain device: the plain face only, no extended setting.
  qnex::user::EnrollRequest enrol;
  enrol.set_deviceid(kClassic);
  *enrol.add_users() = FullUser("alice");
  qnex::user::EnrollResponse enrolled;
  auto st = Call(*stub, &Stub::Enroll, enrol, &enrolled);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto sent = classic->WaitForCommand(cmd::VL2_CMD_SET_USER);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header.Code, 0);
  EXPECT_EQ(sent->header.Param1, 1u);
  EXPECT_EQ(SectionsOf(sent->payload),
            (std::vector<Sections>{{{0x1, 48}, {0x2, 12}, {0x4, 192}, {0x8, 16388}, {0x10, 32}, {0x20, 68},
                                    {0x40, 1544}, {0x80, 106632}, {0x200, 836}, {0x100, 8}}}));
  auto stored = Users(*classic)->Decode("alice");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Hdr.NumOfFace, 1);
  EXPECT_EQ(stored->Hdr.AuthGroupID, 77u);

  // On the extended device: both kinds, the face count of the extended one.
  enrol.set_deviceid(kExtended);
  ASSERT_TRUE(Call(*stub, &Stub::Enroll, enrol, &enrolled).ok());
  sent = extended->WaitForCommand(cmd::VL2_CMD_SET_USER);
  ASSERT_TRUE(sent);
  auto sections = SectionsOf(sent->payload)[0];
  EXPECT_TRUE(Has(sections, 0x80) && Has(sections, 0x800) && Has(sections, 0x1000));
  EXPECT_EQ(rec::Decode<data::VL2UserHdr>(util::conv::ByteSpan(sent->payload).subspan(16))->NumOfFace, 1);

  // Read back whole: every section as sent.
  qnex::user::GetRequest get;
  get.set_deviceid(kClassic);
  get.add_userids("alice");
  get.add_userids("nobody");
  qnex::user::GetResponse got;
  ASSERT_TRUE(Call(*stub, &Stub::Get, get, &got).ok());
  ASSERT_EQ(got.users_size(), 1);
  const auto& a = got.users(0);
  EXPECT_EQ(a.hdr().id(), "alice");
  EXPECT_EQ(a.hdr().numofcard(), 2);
  EXPECT_EQ(a.hdr().numofface(), 1);
  EXPECT_EQ(a.setting().securitylevel(), qnex::user::SECURITY_LEVEL_HIGH);
  EXPECT_EQ(a.setting().faceauthextmode(), 255u) << "the plain device has no extended setting";
  EXPECT_EQ(a.name(), "alice Example");
  ASSERT_EQ(a.cards_size(), 2);
  EXPECT_EQ(a.cards(1).data(), std::string(4, '\x11') + std::string(28, '\0'));
  ASSERT_EQ(a.fingers_size(), 2);
  EXPECT_EQ(a.fingers(0).templates(0), std::string(300, '\x20') + std::string(84, '\0'));
  ASSERT_EQ(a.faces_size(), 1);
  EXPECT_EQ(a.faces(0).imagedata(), "jpeg");
  EXPECT_EQ(a.accessgroupids_size(), 2);
  ASSERT_EQ(a.jobcodes_size(), 1);
  EXPECT_EQ(a.jobcodes(0).label(), "night shift");
  EXPECT_EQ(a.pin(), std::string("1234") + std::string(28, '\0'));
  EXPECT_EQ(a.photo(), "photo-bytes");

  get.set_deviceid(kExtended);
  ASSERT_TRUE(Call(*stub, &Stub::Get, get, &got).ok());
  ASSERT_EQ(got.users(0).faces_size(), 2) << "plain faces first, then the extended ones";
  EXPECT_EQ(got.users(0).faces(1).flag() & 0x100, 0x100u);
  EXPECT_EQ(got.users(0).faces(1).irtemplates(0), std::string(552, '\x43'));
  EXPECT_EQ(got.users(0).setting().faceauthextmode(), 4u);
  EXPECT_EQ(got.users(0).setting().fingerauthextmode(), 255u) << "0 went out as 255";

  // A partial read with mask 0 goes to the device as it is.
  qnex::user::GetPartialRequest partial;
  partial.set_deviceid(kClassic);
  partial.add_userids("alice");
  qnex::user::GetPartialResponse partialGot;
  ASSERT_TRUE(Call(*stub, &Stub::GetPartial, partial, &partialGot).ok());
  EXPECT_EQ(classic->Requests(cmd::VL2_CMD_GET_USER).back().header.Param2, 0u);
  ASSERT_EQ(partialGot.users_size(), 1);
  EXPECT_EQ(partialGot.users(0).hdr().id(), "alice");
  EXPECT_TRUE(partialGot.users(0).name().empty());

  // Faces by capability: the extended device answers its extended faces.
  qnex::user::GetFaceRequest faces;
  faces.add_userids("alice");
  qnex::user::GetFaceResponse facesGot;
  faces.set_deviceid(kExtended);
  ASSERT_TRUE(Call(*stub, &Stub::GetFace, faces, &facesGot).ok());
  EXPECT_EQ(extended->Requests(cmd::VL2_CMD_GET_USER).back().header.Param2, 0xFFFFu);
  ASSERT_EQ(facesGot.userfaces_size(), 1);
  ASSERT_EQ(facesGot.userfaces(0).faces_size(), 1);
  EXPECT_EQ(facesGot.userfaces(0).faces(0).index(), 2);
  faces.set_deviceid(kClassic);
  ASSERT_TRUE(Call(*stub, &Stub::GetFace, faces, &facesGot).ok());
  EXPECT_EQ(classic->Requests(cmd::VL2_CMD_GET_USER).back().header.Param2, 0x81u);
  EXPECT_EQ(facesGot.userfaces(0).faces(0).index(), 1);

  // List and statistic.
  qnex::user::GetListRequest list;
  list.set_deviceid(kClassic);
  qnex::user::GetListResponse listed;
  ASSERT_TRUE(Call(*stub, &Stub::GetList, list, &listed).ok());
  ASSERT_EQ(listed.hdrs_size(), 1);
  EXPECT_EQ(listed.hdrs(0).numoffinger(), 2);
  qnex::user::GetStatisticRequest stat;
  stat.set_deviceid(kExtended);
  qnex::user::GetStatisticResponse statGot;
  ASSERT_TRUE(Call(*stub, &Stub::GetStatistic, stat, &statGot).ok());
  EXPECT_EQ(statGot.userstatistic().numofusers(), 1u);
  EXPECT_EQ(statGot.userstatistic().numofcards(), 2u);
  EXPECT_EQ(statGot.userstatistic().numoffaces(), 2u);
  EXPECT_EQ(statGot.userstatistic().numofimages(), 1u);

  // Update: a new name, cards kept by the device.
  qnex::user::UpdateRequest update;
  update.set_deviceid(kClassic);
  auto* u = update.add_users();
  u->mutable_hdr()->set_id("alice");
  u->mutable_hdr()->set_numofcard(2);
  u->mutable_hdr()->set_updatemask(qnex::user::KEEP_USER_CARD | qnex::user::KEEP_USER_FINGER);
  u->set_name("Alice B.");
  qnex::user::UpdateResponse updated;
  ASSERT_TRUE(Call(*stub, &Stub::Update, update, &updated).ok());
  sent = classic->WaitForCommand(proto::command::user::kUpdateUser);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(Has(SectionsOf(sent->payload)[0], 0x20)) << "no cards listed, none sent";
  stored = Users(*classic)->Decode("alice");
  EXPECT_EQ(stored->Name, "Alice B.");
  EXPECT_EQ(stored->CardData.size(), 2u);
  EXPECT_EQ(stored->FingerData.size(), 2u);
}

TEST_F(UserServiceTest, PartSettersKeepTheOtherSections) {
  qnex::user::EnrollRequest enrol;
  enrol.set_deviceid(kClassic);
  *enrol.add_users() = FullUser("bob");
  *enrol.add_users() = FullUser("carol");
  qnex::user::EnrollResponse enrolled;
  ASSERT_TRUE(Call(*stub, &Stub::Enroll, enrol, &enrolled).ok());

  qnex::user::SetCardRequest cards;
  cards.set_deviceid(kClassic);
  auto* uc = cards.add_usercards();
  uc->set_userid("bob");
  for (int i = 0; i < 3; ++i) uc->add_cards()->set_data(std::string(1, static_cast<char>(0x60 + i)));
  qnex::user::SetCardResponse cardsDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetCard, cards, &cardsDone).ok());
  auto bob = Users(*classic)->Decode("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Hdr.NumOfCard, 3);
  EXPECT_EQ(bob->CardData[2].Data[0], 0x62);
  EXPECT_EQ(bob->Name, "bob Example");
  EXPECT_EQ(bob->FingerData.size(), 2u);
  EXPECT_EQ(bob->FaceData.size(), 1u);
  EXPECT_EQ(Str(bob->PIN).substr(0, 4), "1234");
  ASSERT_TRUE(bob->Photo);

  qnex::user::GetCardRequest getCards;
  getCards.set_deviceid(kClassic);
  getCards.add_userids("bob");
  getCards.add_userids("nobody");
  qnex::user::GetCardResponse gotCards;
  ASSERT_TRUE(Call(*stub, &Stub::GetCard, getCards, &gotCards).ok());
  ASSERT_EQ(gotCards.usercards_size(), 1);
  EXPECT_EQ(gotCards.usercards(0).cards_size(), 3);

  qnex::user::SetFingerRequest fingers;
  fingers.set_deviceid(kClassic);
  auto* uf = fingers.add_userfingers();
  uf->set_userid("carol");
  auto* f = uf->add_fingers();
  f->set_index(9);
  f->add_templates("x");
  f->add_templates("y");
  qnex::user::SetFingerResponse fingersDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetFinger, fingers, &fingersDone).ok());
  qnex::user::GetFingerRequest getFingers;
  getFingers.set_deviceid(kClassic);
  getFingers.add_userids("carol");
  qnex::user::GetFingerResponse gotFingers;
  ASSERT_TRUE(Call(*stub, &Stub::GetFinger, getFingers, &gotFingers).ok());
  ASSERT_EQ(gotFingers.userfingers(0).fingers_size(), 1);
  EXPECT_EQ(gotFingers.userfingers(0).fingers(0).index(), 9);

  qnex::user::SetAccessGroupRequest groups;
  groups.set_deviceid(kClassic);
  auto* ug = groups.add_useraccessgroups();
  ug->set_userid("carol");
  ug->add_accessgroupids(99);
  qnex::user::SetAccessGroupResponse groupsDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetAccessGroup, groups, &groupsDone).ok());
  qnex::user::GetAccessGroupRequest getGroups;
  getGroups.set_deviceid(kClassic);
  getGroups.add_userids("carol");
  qnex::user::GetAccessGroupResponse gotGroups;
  ASSERT_TRUE(Call(*stub, &Stub::GetAccessGroup, getGroups, &gotGroups).ok());
  ASSERT_EQ(gotGroups.useraccessgroups(0).accessgroupids_size(), 1);
  EXPECT_EQ(gotGroups.useraccessgroups(0).accessgroupids(0), 99u);

  qnex::user::SetJobCodeRequest jobs;
  jobs.set_deviceid(kClassic);
  auto* uj = jobs.add_userjobcodes();
  uj->set_userid("carol");
  uj->add_jobcodes()->set_code(5);
  uj->add_jobcodes()->set_code(6);
  qnex::user::SetJobCodeResponse jobsDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetJobCode, jobs, &jobsDone).ok());
  qnex::user::GetJobCodeRequest getJobs;
  getJobs.set_deviceid(kClassic);
  getJobs.add_userids("carol");
  qnex::user::GetJobCodeResponse gotJobs;
  ASSERT_TRUE(Call(*stub, &Stub::GetJobCode, getJobs, &gotJobs).ok());
  ASSERT_EQ(gotJobs.userjobcodes(0).jobcodes_size(), 2);
  auto carol = Users(*classic)->Decode("carol");
  EXPECT_EQ(carol->CardData.size(), 2u) << "cards untouched by the other setters";
  EXPECT_EQ(carol->Name, "carol Example");

  // Faces by capability: on the plain device a plain face replaces carol's.
  qnex::user::SetFaceRequest face;
  face.set_deviceid(kClassic);
  auto* ufa = face.add_userfaces();
  ufa->set_userid("carol");
  ufa->add_faces()->set_index(4);
  auto* exFace = ufa->add_faces();
  exFace->set_flag(0x100);
  exFace->set_index(5);
  qnex::user::SetFaceResponse faceDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetFace, face, &faceDone).ok());
  carol = Users(*classic)->Decode("carol");
  ASSERT_EQ(carol->FaceData.size(), 1u);
  EXPECT_EQ(carol->FaceData[0].FaceIndex, 4);
  EXPECT_TRUE(carol->FaceExData.empty()) << "the extended face of the request is not sent";

  // The extended device with only plain faces: nothing it could take, so
  // refused for it and nothing sent.
  face.set_deviceid(kExtended);
  face.mutable_userfaces(0)->mutable_faces()->RemoveLast();
  extended->ClearLog();
  auto refused = Call(*stub, &Stub::SetFace, face, &faceDone);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "User carol has no extended face for this device");
  EXPECT_TRUE(extended->Requests(cmd::VL2_CMD_GET_USER).empty());
  qnex::user::SetFaceMultiRequest faceMulti;
  faceMulti.add_deviceids(kExtended);
  *faceMulti.add_userfaces() = face.userfaces(0);
  qnex::user::SetFaceMultiResponse faceMultiDone;
  refused = Call(*stub, &Stub::SetFaceMulti, faceMulti, &faceMultiDone);
  EXPECT_EQ(refused.error_message(), "0 successes, 1 failures");
  auto refusedDetail = gateway::service::GetMultiError(refused);
  ASSERT_TRUE(refusedDetail);
  ASSERT_EQ(refusedDetail->deviceerrors_size(), 1);
  EXPECT_EQ(refusedDetail->deviceerrors(0).code(), 3);
  EXPECT_TRUE(extended->Requests(cmd::VL2_CMD_GET_USER).empty());

  // Deletes.
  qnex::user::DeleteRequest del;
  del.set_deviceid(kClassic);
  del.add_userids("bob");
  qnex::user::DeleteResponse delDone;
  ASSERT_TRUE(Call(*stub, &Stub::Delete, del, &delDone).ok());
  EXPECT_EQ(Users(*classic)->IDs(), (std::vector<std::string>{"carol"}));
  qnex::user::DeleteAllRequest delAll;
  delAll.set_deviceid(kClassic);
  qnex::user::DeleteAllResponse delAllDone;
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAll, delAll, &delAllDone).ok());
  EXPECT_EQ(Users(*classic)->Size(), 0u);
}

TEST_F(UserServiceTest, RefusalsHashesAndTheMultiDeviceConventions) {
  // Refused before any device is contacted, with the checks' texts.
  qnex::user::EnrollRequest enrol;
  enrol.set_deviceid(kClassic);
  *enrol.add_users() = FullUser("dave");
  auto* bad = enrol.add_users();
  bad->mutable_hdr()->set_id("erin");
  bad->mutable_hdr()->set_numofcard(9);
  for (int i = 0; i < 9; ++i) bad->add_cards();
  qnex::user::EnrollResponse enrolled;
  auto st = Call(*stub, &Stub::Enroll, enrol, &enrolled);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Too many cards erin: 9 > 8");
  enrol.mutable_users()->RemoveLast();
  enrol.mutable_users(0)->set_photo(std::string(16385, 'p'));
  st = Call(*stub, &Stub::Enroll, enrol, &enrolled);
  EXPECT_EQ(st.error_message(), "Too large photo dave: 16385 > 16384");
  qnex::user::SetCardRequest noCards;
  noCards.set_deviceid(kClassic);
  qnex::user::SetCardResponse noCardsDone;
  st = Call(*stub, &Stub::SetCard, noCards, &noCardsDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "User cards should not be null");
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_SET_USER).empty());
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_GET_USER).empty());
  enrol.set_deviceid(4242);
  enrol.mutable_users(0)->clear_photo();
  st = Call(*stub, &Stub::Enroll, enrol, &enrolled);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Cannot get connection");

  // PIN hashes: the built-in key, or the client's cut or padded to 32 bytes.
  auto digest = [](Bytes key, const std::string& pin) {
    key.resize(32, 0);
    key.insert(key.end(), pin.begin(), pin.end());
    auto d = util::crypto::SHA256(key);
    return std::string(d.begin(), d.end());
  };
  qnex::user::GetPINHashRequest hash;
  hash.set_pin("1234");
  qnex::user::GetPINHashResponse hashed;
  ASSERT_TRUE(Call(*stub, &Stub::GetPINHash, hash, &hashed).ok());
  auto builtin = util::crypto::GetPINHashKey();
  EXPECT_EQ(hashed.hashval(), digest(Bytes(builtin.begin(), builtin.end()), "1234"));
  qnex::user::GetPINHashWithKeyRequest keyed;
  keyed.set_pin("1234");
  for (std::size_t n : {10u, 40u}) {
    keyed.set_hashkey(std::string(n, '\x07'));
    ASSERT_TRUE(Call(*stub, &Stub::GetPINHashWithKey, keyed, &hashed).ok());
    EXPECT_EQ(hashed.hashval(), digest(Bytes(std::min<std::size_t>(n, 32), 7), "1234")) << n;
  }

  // EnrollMulti by device type: the R8 terminal gets the extended faces and
  // setting, the plain device neither.
  qnex::user::EnrollMultiRequest multi;
  multi.add_deviceids(kClassic);
  multi.add_deviceids(kExtended);
  *multi.add_users() = FullUser("frank");
  qnex::user::EnrollMultiResponse multiDone;
  ASSERT_TRUE(Call(*stub, &Stub::EnrollMulti, multi, &multiDone).ok());
  auto plainSent = SectionsOf(classic->WaitForCommand(cmd::VL2_CMD_SET_USER)->payload)[0];
  auto exSent = SectionsOf(extended->WaitForCommand(cmd::VL2_CMD_SET_USER)->payload)[0];
  EXPECT_FALSE(Has(plainSent, 0x800) || Has(plainSent, 0x1000));
  EXPECT_TRUE(Has(exSent, 0x800) && Has(exSent, 0x1000));
  EXPECT_TRUE(Users(*classic)->Decode("frank") && Users(*extended)->Decode("frank"));

  // No device connected: "Not found" entries under Internal, never "No device found".
  multi.clear_deviceids();
  multi.add_deviceids(7);
  multi.add_deviceids(8);
  st = Call(*stub, &Stub::EnrollMulti, multi, &multiDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "0 successes, 2 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->deviceerrors_size(), 2);
  EXPECT_EQ(detail->deviceerrors(1).deviceid(), 8u);
  EXPECT_EQ(detail->deviceerrors(1).msg(), "Not found");
  // No device at all: nothing checked, nothing sent.
  multi.clear_deviceids();
  multi.mutable_users(0)->mutable_hdr()->set_numofcard(-3);
  EXPECT_TRUE(Call(*stub, &Stub::EnrollMulti, multi, &multiDone).ok());

  // UpdateMulti on a device that fails and one that is missing.
  qnex::user::UpdateMultiRequest updateMulti;
  updateMulti.add_deviceids(kExtended);
  updateMulti.add_deviceids(9);
  auto* u = updateMulti.add_users();
  u->mutable_hdr()->set_id("frank");
  u->set_name("Frank %d");
  qnex::user::UpdateMultiResponse updateDone;
  st = Call(*stub, &Stub::UpdateMulti, updateMulti, &updateDone);
  EXPECT_EQ(st.error_message(), "1 successes, 1 failures");
  EXPECT_EQ(Users(*extended)->Decode("frank")->Name, "Frank %d");

  // The standard pairs.
  auto userIDs = [](auto& req) { req.add_userids("frank"); };
  auto userCards = [](auto& req) {
    auto* c = req.add_usercards();
    c->set_userid("frank");
    c->add_cards()->set_data("z");
  };
  auto userFingers = [](auto& req) {
    auto* uf = req.add_userfingers();
    uf->set_userid("frank");
    auto* f = uf->add_fingers();
    f->add_templates("a");
    f->add_templates("b");
  };
  auto userGroups = [](auto& req) { req.add_useraccessgroups()->set_userid("frank"); };
  auto userJobs = [](auto& req) { req.add_userjobcodes()->set_userid("frank"); };
  // The setters first: they need frank on both devices, the deletes remove him.
  CheckPairs({Pair("SetCard", cmd::VL2_CMD_GET_USER, *stub, &Stub::SetCard, &Stub::SetCardMulti, userCards),
              Pair("SetFinger", cmd::VL2_CMD_GET_USER, *stub, &Stub::SetFinger, &Stub::SetFingerMulti, userFingers),
              Pair("SetAccessGroup", cmd::VL2_CMD_GET_USER, *stub, &Stub::SetAccessGroup, &Stub::SetAccessGroupMulti,
                   userGroups),
              Pair("SetJobCode", cmd::VL2_CMD_GET_USER, *stub, &Stub::SetJobCode, &Stub::SetJobCodeMulti, userJobs),
              Pair("Delete", cmd::VL2_CMD_DEL_USER, *stub, &Stub::Delete, &Stub::DeleteMulti, userIDs),
              Pair("DeleteAll", cmd::VL2_CMD_DEL_USER, *stub, &Stub::DeleteAll, &Stub::DeleteAllMulti)},
             {.ok = *classic, .failing = *extended});
}

// A user with a card, on one device.
void EnrolPlain(Stub& stub, std::uint32_t device, const std::string& id) {
  qnex::user::EnrollRequest enrol;
  enrol.set_deviceid(device);
  auto* u = enrol.add_users();
  u->mutable_hdr()->set_id(id);
  u->set_name(id + " Example");
  ASSERT_TRUE(Call(stub, &Stub::Enroll, enrol).ok()) << id;
}

qnex::user::SetAccessGroupRequest Groups(std::uint32_t device, const std::string& id, std::uint32_t group) {
  qnex::user::SetAccessGroupRequest req;
  req.set_deviceid(device);
  auto* g = req.add_useraccessgroups();
  g->set_userid(id);
  g->add_accessgroupids(group);
  return req;
}

TEST_F(UserServiceTest, WritersOfOneDeviceTakeTurns) {
  EnrolPlain(*stub, kClassic, "p1");

  // A setter whose read is slow, and a delete meanwhile: the delete waits for
  // the setter's write, so the user stays deleted.
  classic->ClearLog();
  classic->SetFault(cmd::VL2_CMD_GET_USER, Fault{.delay = 800ms, .times = 1});
  grpc::Status setterSt;
  std::thread setter([&] { setterSt = Call(*stub, &Stub::SetAccessGroup, Groups(kClassic, "p1", 9)); });
  ASSERT_TRUE(classic->WaitForCommand(cmd::VL2_CMD_GET_USER));
  qnex::user::DeleteRequest del;
  del.set_deviceid(kClassic);
  del.add_userids("p1");
  auto delSt = Call(*stub, &Stub::Delete, del);
  setter.join();
  EXPECT_TRUE(setterSt.ok()) << setterSt.error_message();
  EXPECT_TRUE(delSt.ok()) << delSt.error_message();
  EXPECT_EQ(Users(*classic)->Size(), 0u) << "the deleted user came back";
  std::vector<std::uint16_t> order;
  for (const auto& r : classic->Requests())
    if (r.Command() >= cmd::VL2_CMD_SET_USER && r.Command() <= cmd::VL2_CMD_DEL_USER) order.push_back(r.Command());
  EXPECT_EQ(order, (std::vector<std::uint16_t>{cmd::VL2_CMD_GET_USER, cmd::VL2_CMD_SET_USER, cmd::VL2_CMD_DEL_USER}));

  // The other way round: a slow delete, and a setter meanwhile that finds its
  // user gone once it may read: NotFound, nothing written.
  EnrolPlain(*stub, kClassic, "p2");
  classic->ClearLog();
  classic->SetFault(cmd::VL2_CMD_DEL_USER, Fault{.delay = 800ms, .times = 1});
  grpc::Status deleteSt;
  del.set_userids(0, "p2");
  std::thread deleter([&] { deleteSt = Call(*stub, &Stub::Delete, del); });
  ASSERT_TRUE(classic->WaitForCommand(cmd::VL2_CMD_DEL_USER));
  setterSt = Call(*stub, &Stub::SetAccessGroup, Groups(kClassic, "p2", 9));
  deleter.join();
  EXPECT_TRUE(deleteSt.ok()) << deleteSt.error_message();
  EXPECT_EQ(setterSt.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(setterSt.error_message(), "User not found: p2");
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_SET_USER).empty());
  EXPECT_EQ(Users(*classic)->Size(), 0u);

  // Two Multi calls naming the same devices in opposite orders, both slow:
  // neither waits for the other forever, and both changes stay.
  EnrolPlain(*stub, kClassic, "p3");
  EnrolPlain(*stub, kExtended, "p3");
  for (auto* d : {classic.get(), extended.get()}) d->SetFault(cmd::VL2_CMD_GET_USER, Fault{.delay = 300ms, .times = 2});
  qnex::user::SetCardMultiRequest cards;
  cards.add_deviceids(kClassic);
  cards.add_deviceids(kExtended);
  auto* uc = cards.add_usercards();
  uc->set_userid("p3");
  uc->add_cards()->set_data("c");
  qnex::user::SetAccessGroupMultiRequest groups;
  groups.add_deviceids(kExtended);
  groups.add_deviceids(kClassic);
  *groups.add_useraccessgroups() = Groups(0, "p3", 12).useraccessgroups(0);
  grpc::Status cardsSt, groupsSt;
  std::thread a([&] { cardsSt = Call(*stub, &Stub::SetCardMulti, cards); });
  std::thread b([&] { groupsSt = Call(*stub, &Stub::SetAccessGroupMulti, groups); });
  a.join();
  b.join();
  EXPECT_TRUE(cardsSt.ok()) << cardsSt.error_message();
  EXPECT_TRUE(groupsSt.ok()) << groupsSt.error_message();
  for (auto* d : {classic.get(), extended.get()}) {
    auto p3 = Users(*d)->Decode("p3");
    ASSERT_TRUE(p3);
    EXPECT_EQ(p3->CardData.size(), 1u) << d->ID();
    EXPECT_EQ(p3->AccessGroupID, (std::vector<std::uint32_t>{12})) << d->ID();
  }
}

TEST_F(UserServiceTest, SettersAnswerForEveryDeviceTheyDidNotWrite) {
  EnrolPlain(*stub, kClassic, "p1");
  EnrolPlain(*stub, kExtended, "p1");

  // Ids compared exactly as the device's id field keeps them: " p1 " is not
  // p1. One the device does not hold is NotFound, and nothing is written.
  for (const std::string id : {"ghost", "P1", " p1 ", "p1\u00a0", "p1"}) {
    SCOPED_TRACE(id);
    const bool held = id == "p1";
    classic->ClearLog();
    qnex::user::SetCardRequest req;
    req.set_deviceid(kClassic);
    auto* uc = req.add_usercards();
    uc->set_userid(id);
    uc->add_cards()->set_data("x");
    auto st = Call(*stub, &Stub::SetCard, req);
    if (held) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(Users(*classic)->Decode("p1")->CardData.size(), 1u);
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "User not found: " + id);
    EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_SET_USER).empty());
  }
  // One unknown user among known ones: nothing written at all.
  classic->ClearLog();
  auto req = Groups(kClassic, "p1", 4);
  *req.add_useraccessgroups() = Groups(0, "ghost", 4).useraccessgroups(0);
  EXPECT_EQ(Call(*stub, &Stub::SetAccessGroup, req).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_SET_USER).empty());
  EXPECT_TRUE(Users(*classic)->Decode("p1")->AccessGroupID.empty());

  // The Multi form: code 5 naming the id for each device that lacks the user.
  EnrolPlain(*stub, kExtended, "p9");
  qnex::user::SetCardMultiRequest multi;
  multi.add_deviceids(kClassic);
  multi.add_deviceids(kExtended);
  auto* uc = multi.add_usercards();
  uc->set_userid("p9");
  uc->add_cards()->set_data("y");
  auto st = Call(*stub, &Stub::SetCardMulti, multi);
  EXPECT_EQ(st.error_message(), "1 successes, 1 failures");
  auto detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->deviceerrors_size(), 1);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), kClassic);
  EXPECT_EQ(detail->deviceerrors(0).code(), 5);
  EXPECT_EQ(detail->deviceerrors(0).msg(), "User not found: p9");
  EXPECT_EQ(Users(*extended)->Decode("p9")->CardData.size(), 1u);

  // Faces: only an extended face, to a plain-face device and to one that is
  // not connected. Each gets its entry; the plain one receives nothing.
  classic->ClearLog();
  qnex::user::SetFaceMultiRequest faces;
  faces.add_deviceids(kClassic);
  faces.add_deviceids(4242);
  auto* uf = faces.add_userfaces();
  uf->set_userid("p1");
  auto* ex = uf->add_faces();
  ex->set_flag(0x100);
  ex->add_templates(std::string(552, '\x42'));
  ex->add_irtemplates(std::string(552, '\x43'));
  st = Call(*stub, &Stub::SetFaceMulti, faces);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "0 successes, 2 failures");
  detail = gateway::service::GetMultiError(st);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->deviceerrors_size(), 2);
  EXPECT_EQ(detail->deviceerrors(0).deviceid(), 4242u);
  EXPECT_EQ(detail->deviceerrors(0).code(), 5);
  EXPECT_EQ(detail->deviceerrors(1).deviceid(), kClassic);
  EXPECT_EQ(detail->deviceerrors(1).code(), 3);
  EXPECT_EQ(detail->deviceerrors(1).msg(), "User p1 has no plain face for this device");
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_GET_USER).empty());
  EXPECT_TRUE(classic->Requests(cmd::VL2_CMD_SET_USER).empty());
  // The same face to the extended device is written.
  faces.set_deviceids(0, kExtended);
  faces.mutable_deviceids()->RemoveLast();
  st = Call(*stub, &Stub::SetFaceMulti, faces);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Users(*extended)->Decode("p1")->FaceExData.size(), 1u);
}

TEST_F(UserServiceTest, SettersKeepThePhrase) {
  // A user as the device holds it, with a phrase section.
  data::VL2UserInfo held;
  held.Hdr.UserID = data::VL2_USER_ID::Of("p1");
  held.Name = "p1 Example";
  const Bytes phrase = {'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  held.Phrase = phrase;
  proto::command::user::Users users;
  users.push_back(std::move(held));
  auto [count, payload] = proto::command::user::ConvertUserToBuf(users);
  ASSERT_EQ(count, 1u);
  ASSERT_TRUE(Users(*classic)->Put(payload.Span()));

  ASSERT_TRUE(Call(*stub, &Stub::SetAccessGroup, Groups(kClassic, "p1", 3)).ok());
  auto sent = classic->WaitForCommand(cmd::VL2_CMD_SET_USER);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(Has(SectionsOf(sent->payload)[0], 0x400));
  EXPECT_EQ(Users(*classic)->Section("p1", 0x400), phrase);
  EXPECT_EQ(Users(*classic)->Decode("p1")->AccessGroupID, (std::vector<std::uint32_t>{3}));
}

// A call is bound to the link it started on. A second link of the same id
// that takes the device's place while an Enrol waits (for the capability
// question or for the write) ends the Enrol with an error, and nothing of it
// goes to the new link. What was learnt of the device belongs to the old
// link: the new one, whose device now takes extended faces, is asked again.
TEST_F(UserServiceTest, AnEnrolEndsWithTheLinkItStartedOn) {
  constexpr std::uint32_t kID = 3203;
  qnex::user::EnrollRequest enrol;
  enrol.set_deviceid(kID);
  *enrol.add_users() = FullUser("carol");
  // The Enrol runs while `replace` connects a second link of the id once the
  // old link has the slow request; the new link, admitted.
  auto enrolReplaced = [&](Device& old, std::uint16_t slow, bool extendedFaces) {
    old.ClearLog();
    old.SetFault(slow, Fault{.delay = 3000ms, .times = 1});
    grpc::Status st;
    std::thread call([&] { st = Call(*stub, &Stub::Enroll, enrol); });
    EXPECT_TRUE(old.WaitForCommand(slow));
    auto next = std::make_unique<Device>(DeviceOptions(gw, kID));
    if (extendedFaces) next->State().SetCapabilities(ExtendedFaceCapabilities());
    EXPECT_TRUE(next->Connect("127.0.0.1", gw.DevicePort()));
    call.join();
    EXPECT_FALSE(st.ok()) << "answered OK for a link that ended";
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
    EXPECT_TRUE(WaitConnected(gw, {next.get()}));
    EXPECT_TRUE(next->Requests(cmd::VL2_CMD_SET_USER).empty()) << "the call wrote to the new link";
    EXPECT_TRUE(next->Requests(tools::devsim::cmd::kGetCapability).empty()) << "the call asked the new link";
    EXPECT_FALSE(Users(*next)->Decode("carol")) << "the new link got the call's user";
    return next;
  };

  auto first = ConnectDevice(gw, kID);
  ASSERT_TRUE(WaitConnected(gw, {first.get()}));
  ASSERT_TRUE(Call(*stub, &Stub::Enroll, enrol).ok());
  Users(*first)->Clear();

  // The write waits; the device's capabilities were learnt on this link.
  auto second = enrolReplaced(*first, cmd::VL2_CMD_SET_USER, true);
  // The next Enrol asks the new link and writes in its form.
  ASSERT_TRUE(Call(*stub, &Stub::Enroll, enrol).ok());
  auto sent = second->WaitForCommand(cmd::VL2_CMD_SET_USER);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(Has(SectionsOf(sent->payload)[0], 0x800)) << "written in the form of the link before";
  EXPECT_EQ(second->Requests(tools::devsim::cmd::kGetCapability).size(), 1u);

  // A new link whose capability question waits: the question fails with the
  // link and the Enrol with it; it is never read as "no extended faces".
  auto third = std::make_unique<Device>(DeviceOptions(gw, kID));
  ASSERT_TRUE(third->Connect("127.0.0.1", gw.DevicePort()));
  ASSERT_TRUE(WaitConnected(gw, {third.get()}));
  auto fourth = enrolReplaced(*third, tools::devsim::cmd::kGetCapability, false);
  EXPECT_TRUE(third->Requests(cmd::VL2_CMD_SET_USER).empty());
}

}  // namespace
}  // namespace relvane::test
