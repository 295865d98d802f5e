// Users, cards, faces and fingers: every bounded field of their write
// requests reaches the device whole at its largest value and is refused,
// with nothing sent, one past it. Users are converted only once their device
// is known, so a large enrolment for an unknown device is answered at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/command/card/data/card.h"
#include "proto/command/config/data/credential.h"
#include "proto/command/user/data/user.h"
#include "proto/packet/cmd/cmd.h"
#include "service/card/card.grpc.pb.h"
#include "service/face/face.grpc.pb.h"
#include "service/finger/finger.grpc.pb.h"
#include "service/user/user.grpc.pb.h"
#include "tests/support/call.h"
#include "tests/support/devices.h"
#include "tests/support/service_test.h"
#include "tools/devsim/card.h"
#include "tools/devsim/user.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using tools::devsim::ConfigSpace;
using tools::devsim::Device;
namespace cmd = proto::packet::cmd;
namespace cfg = proto::command::config::data;
namespace card = proto::command::card::data;
namespace udata = proto::command::user::data;
using US = qnex::user::User::Stub;
using CS = qnex::card::Card::Stub;
using FS = qnex::face::Face::Stub;
using GS = qnex::finger::Finger::Stub;

// Sends pairs of requests through the gateway to simulated devices: one with a field at its
// largest accepted value, backed by a check of what the device stored or received, and one with a
// value too large, matched against an exact error text. Small builders make a valid message and
// change one field, the fixture wraps it in a call that runs later, and CheckBounds takes a table
// of such rows. Rows share the devices' state, so their order in the table counts. The last test
// times enrolments for a device that is not connected.
constexpr std::uint32_t kDev = 3301;
constexpr std::uint32_t kExtended = 3302;  // extended faces and setting
constexpr std::uint32_t kR8Type = 30;
// The fixture connects no device with this ID, so requests for it find no connection.
constexpr std::uint32_t kUnknown = 3399;
// Exactly 32 characters, the longest user ID accepted. Error texts quote the first 32 bytes of a
// refused ID, so with the suffix -alice the message repeats this constant, drops the suffix and
// gives the full length, 32 + 6 = 38.
const std::string kLongID = std::string(32, 'A');

// Reads the record the device holds under mask and decodes it as Rec. A missing or undecodable
// record is marked with EXPECT, because ASSERT needs a function returning void; the caller then
// gets a default Rec to compare and the run goes on.
template <typename Rec>
Rec StoredConfig(Device& dev, std::uint32_t mask, ConfigSpace space = ConfigSpace::kNormal) {
  auto bytes = dev.State().Config(space, mask);
  EXPECT_TRUE(bytes.has_value());
  // An absent record is replaced by empty bytes, so the empty optional is not dereferenced.
  auto rec = util::record::Decode<Rec>(bytes ? *bytes : util::conv::Bytes{});
  EXPECT_TRUE(rec.has_value());
  return rec ? *rec : Rec{};
}

// A user with one finger and one card, each within bounds.
qnex::user::UserInfo BaseUser(const std::string& id) {
  qnex::user::UserInfo u;
  // Only the ID is set. Fingers, cards, faces and their counts are left to the caller, so a
  // request breaks a limit only through what its row adds.
  u.mutable_hdr()->set_id(id);
  return u;
}

// Adds one finger with two templates. Only the first takes the tested size; the second stays at 10
// bytes, so a refusal such as 385 > 384 can come only from the first. The different fill bytes
// tell the two apart in the stored record.
void AddFinger(qnex::user::UserInfo& u, std::size_t templateSize, int index) {
  // The count is fixed at 1 to match the one finger added below, so call this once for a user.
  u.mutable_hdr()->set_numoffinger(1);
  auto* f = u.add_fingers();
  f->set_index(index);
  f->add_templates(std::string(templateSize, '\x21'));
  f->add_templates(std::string(10, '\x22'));
}

// A valid card for the write tests to alter. Its header must agree with its content: one template
// of 4 bytes, as added to the credential below.
qnex::card::SmartCardData SmartCard() {
  qnex::card::SmartCardData c;
  auto* h = c.mutable_header();
  h->set_type(qnex::card::CARD_TYPE_ACCESS);
  h->set_numoftemplate(1);
  h->set_templatesize(4);
  c.set_cardid("\x01\x02\x03");
  c.mutable_credential()->add_templates("\xAA\xBB\xCC\xDD");
  return c;
}

// Holds two devices, since some fields exist only with extended faces: dev takes the ordinary
// rows, ext those for faceAuthExtMode and the extended face. The helpers either build a call to
// run later or read back what a device holds.
class CredentialBoundsTest : public GatewayTest {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests may use both devices
  // and all four stubs without checking them.
  void SetUp() override {
    GatewayTest::SetUp();
    dev = ConnectDevice(gw, kDev);
    // Built by hand rather than with ConnectDevice, so that its capabilities can be changed before
    // it connects.
    ext = std::make_unique<Device>(DeviceOptions(gw, kExtended, kR8Type, true));
    auto caps = tools::devsim::DefaultCapabilities();
    // The OR keeps the other bits of this byte as the defaults have them.
    caps.at(55) |= 0x40;  // extended faces
    ext->State().SetCapabilities(caps);
    ASSERT_TRUE(ext->Connect("127.0.0.1", gw.DeviceSSLPort()));
    // Calls made before the gateway knows both devices could be answered as if there were no
    // connection, so wait for both.
    ASSERT_TRUE(WaitConnected(gw, {dev.get(), ext.get()}));
    users = qnex::user::User::NewStub(gw.Channel());
    cards = qnex::card::Card::NewStub(gw.Channel());
    faces = qnex::face::Face::NewStub(gw.Channel());
    fingers = qnex::finger::Finger::NewStub(gw.Channel());
  }

  // Builds the call without running it. The user is captured by copy because the call runs after
  // the argument is gone.
  std::function<grpc::Status()> Enroll(qnex::user::UserInfo u, std::uint32_t id = kDev) {
    return OnDevice(*users, &US::Enroll, id, [u](qnex::user::EnrollRequest& r) {
      *r.add_users() = u;
      // Rows enrol the same ID again, for example "setting" once for each setting field, so a
      // later row has to replace the user an earlier one left.
      r.set_overwrite(true);
    });
  }
  // Reads from dev unless another device is given. The result is empty when the device has no such
  // user, which is what the delete row looks for.
  std::optional<udata::VL2UserInfo> Stored(const std::string& id, Device* on = nullptr) {
    return (on ? on : dev.get())->State().Slot<tools::devsim::UserStore>()->Decode(id);
  }
  // The header of the last enrolment the device received.
  udata::VL2UserHdr SentHeader() {
    // Looks at the request itself rather than at the stored user, which suits the updateMask row:
    // it asks what value was sent.
    auto sent = dev->WaitForCommand(cmd::VL2_CMD_SET_USER);
    EXPECT_TRUE(sent.has_value());
    if (!sent) return {};
    // The header is taken from bytes 16 to 63 of the payload, so the payload must be at least 64
    // bytes long.
    auto hdr = util::record::Decode<udata::VL2UserHdr>(util::conv::ByteSpan(sent->payload).subspan(16, 48));
    EXPECT_TRUE(hdr.has_value());
    return hdr ? *hdr : udata::VL2UserHdr{};
  }
  // Decodes the latest card written. Several rows write cards to the same device, so only the last
  // record belongs to the row being checked.
  card::VL2SmartCardData Written() {
    auto written = dev->State().Slot<tools::devsim::CardStore>()->Written();
    EXPECT_FALSE(written.empty());
    // Calling back() on an empty list is undefined, so leave with a default record once the
    // failure is noted.
    if (written.empty()) return {};
    auto rec = util::record::Decode<card::VL2SmartCardData>(written.back());
    EXPECT_TRUE(rec.has_value());
    return rec ? *rec : card::VL2SmartCardData{};
  }

  std::unique_ptr<Device> dev, ext;
  std::unique_ptr<US> users;
  std::unique_ptr<CS> cards;
  std::unique_ptr<FS> faces;
  std::unique_ptr<GS> fingers;
};

TEST_F(CredentialBoundsTest, UserFieldsWholeOrRefused) {
  // Takes a function that fills in the setting, so each row names just the field it tests and the
  // others keep their defaults.
  auto withSetting = [](auto set) {
    auto u = BaseUser("setting");
    set(*u.mutable_setting());
    return u;
  };
  // Size and index vary apart: the template rows use index 0, and the index rows use a 10 byte
  // template, so one limit is tested at a time.
  auto withFinger = [](std::size_t size, int index) {
    auto u = BaseUser("finger");
    AddFinger(u, size, index);
    return u;
  };
  // dataSize is the real length of the data and size the value claimed in the size field. They
  // need not agree: the rows send 32 bytes with size 4, then 4 bytes with size 255, and expect
  // both to be stored as given.
  auto withCard = [](std::size_t dataSize, int size) {
    auto u = BaseUser("card");
    u.mutable_hdr()->set_numofcard(1);
    auto* c = u.add_cards();
    c->set_type(qnex::card::CARD_TYPE_CSN);
    c->set_size(size);
    c->set_data(std::string(dataSize, '\x31'));
    return u;
  };
  // One face with one template, filled with 0x41 so that its last byte, index 3007 of 3008, can be
  // told from zero padding.
  auto withFace = [](std::size_t templateSize) {
    auto u = BaseUser("face");
    u.mutable_hdr()->set_numofface(1);
    auto* f = u.add_faces();
    f->set_index(1);
    f->add_templates(std::string(templateSize, '\x41'));
    return u;
  };
  auto withPin = [](std::size_t n) {
    auto u = BaseUser("pin");
    u.set_pin(std::string(n, 'p'));
    return u;
  };
  // No other header field is set, so the check can compare the mask sent with the one asked for.
  auto withMask = [](std::uint32_t mask) {
    auto u = BaseUser("mask");
    u.mutable_hdr()->set_updatemask(mask);
    return u;
  };
  // The ID is captured by value, since the call runs after this lambda has returned.
  auto del = [&](const std::string& id) {
    return OnDevice(*users, &US::Delete, kDev, [id](qnex::user::DeleteRequest& r) { r.add_userids(id); });
  };
  // Assigns the single group 9, so the check can expect a list of exactly one entry.
  auto setGroups = [&](const std::string& id) {
    return OnDevice(*users, &US::SetAccessGroup, kDev, [id](qnex::user::SetAccessGroupRequest& r) {
      auto* g = r.add_useraccessgroups();
      g->set_userid(id);
      g->add_accessgroupids(9);
    });
  };
  using Setting = qnex::user::UserSetting;
  // The first three rows belong together and must stay in this order: the first enrols the 32
  // character ID, the second gives that user a group and the third deletes it.
  CheckBounds({dev.get(), ext.get()}, {
      {"user id", Enroll(BaseUser(kLongID)), [&] { EXPECT_TRUE(Stored(kLongID).has_value()); },
       Enroll(BaseUser(kLongID + "-alice")), "User ID is too long " + kLongID + "... (38 bytes): 38 > 32"},
      {"access group setter", setGroups(kLongID),
       [&] {
         // The user comes from the row above. ASSERT leaves this lambda before an empty result is
         // read.
         auto u = Stored(kLongID);
         ASSERT_TRUE(u.has_value());
         EXPECT_EQ(u->AccessGroupID, std::vector<std::uint32_t>{9});
       },
       setGroups(kLongID + "-bob"), "User ID is too long " + kLongID + "... (36 bytes): 36 > 32"},
      {"delete", del(kLongID), [&] { EXPECT_FALSE(Stored(kLongID).has_value()); }, del(kLongID + "-carol"),
       "User ID is too long " + kLongID + "... (38 bytes): 38 > 32"},
      {"biometricAuthMode", Enroll(withSetting([](Setting& s) { s.set_biometricauthmode(255); })),
       [&] { EXPECT_EQ(Stored("setting")->Setting.BiometricAuthMode, 255); },
       Enroll(withSetting([](Setting& s) { s.set_biometricauthmode(256); })),
       "Too large biometricAuthMode: 256 > 255"},
      {"cardAuthMode", Enroll(withSetting([](Setting& s) { s.set_cardauthmode(255); })),
       [&] { EXPECT_EQ(Stored("setting")->Setting.CardAuthMode, 255); },
       Enroll(withSetting([](Setting& s) { s.set_cardauthmode(0x102); })), "Too large cardAuthMode: 258 > 255"},
      {"IDAuthMode", Enroll(withSetting([](Setting& s) { s.set_idauthmode(254); })),
       [&] { EXPECT_EQ(Stored("setting")->Setting.IDAuthMode, 254); },
       Enroll(withSetting([](Setting& s) { s.set_idauthmode(256); })), "Too large IDAuthMode: 256 > 255"},
      {"securityLevel",
       Enroll(withSetting([](Setting& s) { s.set_securitylevel(static_cast<qnex::user::SecurityLevel>(255)); })),
       [&] { EXPECT_EQ(Stored("setting")->Setting.SecurityLevel, 255); },
       Enroll(withSetting([](Setting& s) { s.set_securitylevel(static_cast<qnex::user::SecurityLevel>(256)); })),
       "Too large securityLevel: 256 > 255"},
      {"faceAuthExtMode", Enroll(withSetting([](Setting& s) { s.set_faceauthextmode(255); }), kExtended),
       [&] {
         // The extended setting is optional within the stored user, so both the user and that part
         // must be there before the mode is read.
         auto u = Stored("setting", ext.get());
         ASSERT_TRUE(u && u->SettingEx);
         EXPECT_EQ(u->SettingEx->FaceAuthMode, 255);
       },
       Enroll(withSetting([](Setting& s) { s.set_faceauthextmode(256); }), kExtended),
       "Too large faceAuthExtMode: 256 > 255"},
      {"extended face flag",
       Enroll(
           [] {
             auto u = BaseUser("exface");
             u.mutable_hdr()->set_numofface(1);
             auto* f = u.add_faces();
             // The value sent is 0x1FF, yet the stored flag is 0xFF: bit 0x100 is accepted in the
             // request but does not show in the device's flag.
             f->set_flag(0x100 | 0xFF);
             f->add_templates(std::string(552, '\x42'));
             return u;
           }(),
           kExtended),
       [&] {
         // Byte 551 is the last of the 552 sent, so finding the fill there shows that the template
         // was not cut short.
         auto u = Stored("exface", ext.get());
         ASSERT_TRUE(u.has_value());
         ASSERT_EQ(u->FaceExData.size(), 1u);
         EXPECT_EQ(u->FaceExData[0].Flag, 0xFF);
         EXPECT_EQ(u->FaceExData[0].TemplateData[0].Data[551], 0x42);
       },
       Enroll(
           [] {
             auto u = BaseUser("exface");
             u.mutable_hdr()->set_numofface(1);
             auto* f = u.add_faces();
             f->set_flag(0x100);
             // One byte past 552. The flag is an accepted one, so the refusal names the template.
             f->add_templates(std::string(553, '\x42'));
             return u;
           }(),
           kExtended),
       "Too large face template: 553 > 552"},
      {"updateMask", Enroll(withMask(0xF0)), [&] { EXPECT_EQ(SentHeader().InfoMask, 0xF0); },
       Enroll(withMask(0x100)), "Too large updateMask: 256 > 255"},
      {"PIN", Enroll(withPin(32)), [&] { EXPECT_EQ(Stored("pin")->PIN, util::conv::Bytes(32, 'p')); },
       Enroll(withPin(33)), "PIN is too long: 33 > 32"},
      {"finger template", Enroll(withFinger(384, 0)),
       [&] { EXPECT_EQ(Stored("finger")->FingerData.at(0).Data[0][383], 0x21); }, Enroll(withFinger(385, 0)),
       "Too large template: 385 > 384"},
      {"finger index", Enroll(withFinger(10, 255)),
       [&] { EXPECT_EQ(Stored("finger")->FingerData.at(0).Index, 255); }, Enroll(withFinger(10, 256)),
       "Too large finger index: 256 > 255"},
      {"card data", Enroll(withCard(32, 4)),
       [&] { EXPECT_EQ(Stored("card")->CardData.at(0).Data[31], 0x31); }, Enroll(withCard(33, 4)),
       "Card data is too long: 33 > 32"},
      {"card size", Enroll(withCard(4, 255)), [&] { EXPECT_EQ(Stored("card")->CardData.at(0).Size, 255); },
       Enroll(withCard(4, 256)), "Too large card size: 256 > 255"},
      {"face template", Enroll(withFace(3008)),
       [&] { EXPECT_EQ(Stored("face")->FaceData.at(0).TemplateData[0][3007], 0x41); }, Enroll(withFace(3009)),
       "Too large face template: 3009 > 3008"},
  });
}

TEST_F(CredentialBoundsTest, CardFaceAndFingerFieldsWholeOrRefused) {
  // Each call starts from a fresh valid card and lets set change it, so no change carries over
  // from one row to the next.
  auto write = [&](auto set) {
    return OnDevice(*cards, &CS::Write, kDev, [set](qnex::card::WriteRequest& r) {
      auto c = SmartCard();
      set(c);
      *r.mutable_smartcarddata() = c;
    });
  };
  // Narrows write to the card header, for the rows that test a single header field.
  auto header = [&](auto set) { return write([set](qnex::card::SmartCardData& c) { set(*c.mutable_header()); }); };
  // The refused value is 0x10002, or 65538. Kept in 16 bits it would turn into group 2, a
  // different group, which is why it must be refused and not cut.
  auto group = [&](std::uint32_t g) {
    return write([g](qnex::card::SmartCardData& c) { c.mutable_accessondata()->add_accessgroupids(g); });
  };
  // Here issueCount belongs to a blacklist entry and is checked apart from the one in the card
  // header, with the same limit of 65535.
  auto blacklist = [&](std::uint32_t count) {
    return OnDevice(*cards, &CS::AddBlacklist, kDev, [count](qnex::card::AddBlacklistRequest& r) {
      auto* item = r.add_cardinfos();
      item->set_cardid("\x07");
      item->set_issuecount(count);
    });
  };
  // Sets key and start block together, so the key row also checks the block. The refused block is
  // 65536 + 4, whose low 16 bits are 4 and would pass for an ordinary index.
  auto cardConfig = [&](std::string key, int block) {
    return OnDevice(*cards, &CS::SetConfig, kDev, [key, block](qnex::card::SetConfigRequest& r) {
      // The keys in the rows contain no zero byte, because a literal turned into std::string ends
      // at the first one.
      r.mutable_config()->mutable_mifareconfig()->set_primarykey(key);
      r.mutable_config()->mutable_mifareconfig()->set_startblockindex(block);
    });
  };
  auto qr = [&](std::uint32_t timeout) {
    return OnDevice(*cards, &CS::SetQRConfig, kDev,
                    [timeout](qnex::card::SetQRConfigRequest& r) { r.mutable_config()->set_scantimeout(timeout); });
  };
  // Starts from an empty config and sets one field, as fingerConfig does, so the error can concern
  // only that field.
  auto faceConfig = [&](auto set) {
    return OnDevice(*faces, &FS::SetConfig, kDev,
                    [set](qnex::face::SetConfigRequest& r) { set(*r.mutable_config()); });
  };
  auto fingerConfig = [&](auto set) {
    return OnDevice(*fingers, &GS::SetConfig, kDev,
                    [set](qnex::finger::SetConfigRequest& r) { set(*r.mutable_config()); });
  };
  using Hdr = qnex::card::SmartCardHeader;
  using FaceConfig = qnex::face::FaceConfig;
  using FingerConfig = qnex::finger::FingerConfig;
  // All these rows use dev. Each check reads the device's own copy, from the last card written,
  // the blacklist or the stored config.
  CheckBounds({dev.get()}, {
      {"issueCount", header([](Hdr& h) { h.set_issuecount(65535); }),
       [&] { EXPECT_EQ(Written().Header.IssueCount, 65535); }, header([](Hdr& h) { h.set_issuecount(65536); }),
       "Too large issueCount: 65536 > 65535"},
      {"duressMask", header([](Hdr& h) { h.set_duressmask(255); }),
       [&] { EXPECT_EQ(Written().Header.DuressMask, 255); }, header([](Hdr& h) { h.set_duressmask(256); }),
       "Too large duressMask: 256 > 255"},
      {"cardAuthMode", header([](Hdr& h) { h.set_cardauthmode(255); }),
       [&] { EXPECT_EQ(Written().Header.CardAuthMode, 255); }, header([](Hdr& h) { h.set_cardauthmode(256); }),
       "Too large cardAuthMode: 256 > 255"},
      {"cardAuthModeEx", header([](Hdr& h) { h.set_cardauthmodeex(255); }),
       [&] { EXPECT_EQ(Written().Header.CardAuthModeEx, 255); }, header([](Hdr& h) { h.set_cardauthmodeex(256); }),
       "Too large cardAuthModeEx: 256 > 255"},
      {"access group", group(0xFFFF), [&] { EXPECT_EQ(Written().AccessOnData.AccessGroupID[0], 0xFFFF); },
       group(0x10002), "Too large access group ID: 65538 > 65535"},
      {"blacklist issueCount", blacklist(65535),
       [&] {
         // The entry just added is looked for at the end of the list, and back() needs a list that
         // is not empty.
         auto list = dev->State().Slot<tools::devsim::CardStore>()->Blacklist();
         ASSERT_FALSE(list.empty());
         EXPECT_EQ(list.back().IssueCount, 65535);
       },
       blacklist(65536), "Too large issueCount: 65536 > 65535"},
      {"Mifare key", cardConfig("\x01\x02\x03\x04\x05\x06", 65535),
       [&] {
         // The key is compared as six separate bytes, so a lost or reordered one shows up.
         auto c = StoredConfig<cfg::VL2CardConfig>(*dev, 0x40);
         EXPECT_EQ(c.Mifare.PrimaryKey, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
         EXPECT_EQ(c.Mifare.StartBlockIndex, 65535);
       },
       cardConfig("\x01\x02\x03\x04\x05\x06\x07", 1), "Mifare primary key is too long: 7 > 6"},
      {"Mifare startBlockIndex", cardConfig("\x01", 65535),
       [&] { EXPECT_EQ(StoredConfig<cfg::VL2CardConfig>(*dev, 0x40).Mifare.StartBlockIndex, 65535); },
       cardConfig("\x01", 65536 + 4), "Too large Mifare startBlockIndex: 65540 > 65535"},
      {"QR scanTimeout", qr(255),
       [&] { EXPECT_EQ(StoredConfig<cfg::VL2BarcodeConfig>(*dev, 0x10, ConfigSpace::kExtended).ScanTimeout, 255); }, qr(256),
       "Too large scanTimeout: 256 > 255"},
      {"face enrollTimeout", faceConfig([](FaceConfig& c) { c.set_enrolltimeout(65535); }),
       [&] { EXPECT_EQ(StoredConfig<cfg::VL2FaceConfig>(*dev, 0x100).EnrollTimeout, 65535); },
       faceConfig([](FaceConfig& c) { c.set_enrolltimeout(65536); }), "Too large enrollTimeout: 65536 > 65535"},
      {"face maxRotation", faceConfig([](FaceConfig& c) { c.set_maxrotation(255); }),
       [&] { EXPECT_EQ(StoredConfig<cfg::VL2FaceConfig>(*dev, 0x100).MaxRotation, 255); },
       faceConfig([](FaceConfig& c) { c.set_maxrotation(256); }), "Too large maxRotation: 256 > 255"},
      {"finger scanTimeout", fingerConfig([](FingerConfig& c) { c.set_scantimeout(65535); }),
       [&] { EXPECT_EQ(StoredConfig<cfg::VL2FingerprintConfig>(*dev, 0x80).ScanTimeout, 65535); },
       fingerConfig([](FingerConfig& c) { c.set_scantimeout(65536); }), "Too large scanTimeout: 65536 > 65535"},
  });
}

// A large enrolment for a device that is not connected is answered NotFound
// before any user is converted: 400 users with five faces each would be
// 200 MB of face records.
TEST_F(CredentialBoundsTest, EnrollToAnUnknownDeviceBuildsNoRecords) {
  qnex::user::EnrollRequest req;
  req.set_deviceid(kUnknown);
  for (int i = 0; i < 400; ++i) {
    auto* u = req.add_users();
    u->mutable_hdr()->set_id("user" + std::to_string(i));
    u->mutable_hdr()->set_numofface(5);
    // The faces are empty, so the request stays small while the 2000 records built from it would
    // be about 100 KB each.
    for (int f = 0; f < 5; ++f) u->add_faces();
  }
  qnex::user::EnrollResponse resp;
  // Enroll and Update are separate calls, so each has to show that it looks for the device first.
  for (bool update : {false, true}) {
    // For Update the timed span also covers copying the 400 users into its request. The steady
    // clock is not moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    grpc::Status st;
    if (update) {
      qnex::user::UpdateRequest up;
      up.set_deviceid(kUnknown);
      *up.mutable_users() = req.users();
      qnex::user::UpdateResponse done;
      st = Call(*users, &US::Update, up, &done);
    } else {
      st = Call(*users, &US::Enroll, req, &resp);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The value printed on failure tells the calls apart: true is Update, false is Enroll.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << update;
    EXPECT_EQ(st.error_message(), "Cannot get connection") << update;
    EXPECT_LT(took, std::chrono::seconds(2)) << update;
  }
  // The Multi form builds the records only for a group with a connection.
  qnex::user::EnrollMultiRequest multi;
  // The only device in the list is unknown, so there is no group to build records for.
  multi.add_deviceids(kUnknown);
  *multi.mutable_users() = req.users();
  qnex::user::EnrollMultiResponse multiResp;
  const auto start = std::chrono::steady_clock::now();
  auto st = Call(*users, &US::EnrollMulti, multi, &multiResp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A Multi call answers INTERNAL with a count of successes and failures, where the single calls
  // above answer NOT_FOUND.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "0 successes, 1 failures");
}

}  // namespace
}  // namespace relvane::test
