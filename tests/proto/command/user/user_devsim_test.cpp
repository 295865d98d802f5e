// The user commands and the per-part commands over real loopback links
// against simulated devices: the gateway dials each device, which keeps its
// users as the frames it was given.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/command/user/ext/ext.h"
#include "proto/command/user/user.h"
#include "proto/device/connect/connect.h"
#include "proto/packet/cmd/cmd.h"
#include "proto/settings/settings.h"
#include "proto/socket/connection/connection.h"
#include "tests/support/links.h"
#include "tests/support/record_golden.h"
#include "tools/devsim/device.h"
#include "tools/devsim/user.h"

namespace relvane::proto::command::user {
namespace {

using namespace std::chrono_literals;
using proto::packet::PayloadHeader;
using util::conv::ByteReader;
using util::conv::Bytes;
namespace devsim = tools::devsim;
namespace cmd = proto::packet::cmd;
namespace rec = util::record;
using devsim::SectionsOf;

// A linked simulated device together with its user store. Dial fills in the store, and the tests
// read it to see what the device really kept, apart from what the handlers report.
struct Linked : test::LinkedDevice {
  std::shared_ptr<devsim::UserStore> users;
};

// Builds a user whose header counts agree with its lists. The name, a 32-byte PIN and one access
// group are present for every user, so tests can check that these sections survive a change to
// another part.
data::VL2UserInfo User(std::string_view id, std::size_t cards, std::size_t fingers) {
  data::VL2UserInfo u;
  u.Hdr.UserID.SetText(id);
  u.Hdr.NumOfCard = static_cast<std::uint8_t>(cards);
  u.Hdr.NumOfFinger = static_cast<std::uint8_t>(fingers);
  // The first data byte is the card's position plus one, so the cards of one user differ from each
  // other.
  for (std::size_t i = 0; i < cards; ++i) u.CardData.push_back({1, 4, {static_cast<std::uint8_t>(i + 1)}});
  for (std::size_t i = 0; i < fingers; ++i) {
    data::VL2Fingerprint f;
    f.Index = static_cast<std::uint8_t>(i);
    f.Data[0][0] = 0x5A;
    u.FingerData.push_back(f);
  }
  u.Name = std::string(id) + " name";
  u.PIN = Bytes(32, '4');
  u.AccessGroupID = {3};
  return u;
}


// Gives each test its own links and short command timeouts. The timeout settings are shared by the
// whole process, so they are saved before the change and put back afterwards.
class UserOverLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy must be taken before the two assignments below, or TearDown would restore the
    // shortened values.
    saved_ = settings::GetTimeoutConfig();
    settings::GetTimeoutConfig().CmdTimeout = 1000;
    settings::GetTimeoutConfig().LongCmdTimeout = 1000;
  }
  void TearDown() override {
    // Links go down first, while the short timeouts still apply; the settings are restored after
    // that.
    links_.UnlinkAll();
    settings::GetTimeoutConfig() = saved_;
  }
  // A device that waits for the gateway, dialled and linked; its replies
  // split to `maxPacket` bytes when it is not 0.
  Linked Dial(std::uint32_t id, std::uint32_t maxPacket = 0) {
    // The store is not known until the device exists, so it starts as null and is taken from the
    // device's state on the next line.
    Linked l{links_.Dial(id, maxPacket), nullptr};
    l.users = l.device->State().Slot<devsim::UserStore>();
    return l;
  }
  void Enrol(Linked& l, std::uint32_t id, Users users) {
    // Packs the users into one payload and enrols them without overwrite, so an ID the device
    // already holds makes this fail. A failed ASSERT leaves this helper but not the test that
    // called it.
    auto [count, payload] = ConvertUserToBuf(users);
    auto st = handler.EnrollUser(l.conn, id, count, payload, false);
    ASSERT_TRUE(st) << st.error().Text();
  }

  UserHandler& handler = GetUserHandler();
  ext::UserExtHandler& extHandler = ext::GetUserExtHandler();
  test::DeviceLinks links_;
  settings::TimeoutConfig saved_;
};

// Follows two users through the whole life of a device's user table. The steps build on each
// other: the overwrite of alice changes the later statistic, and the deletions come last.
TEST_F(UserOverLinks, EnrolReadListDeleteAndStatistic) {
  auto dev = Dial(1901, 300);  // replies of many fragments: frames straddle them
  Users users;
  users.push_back(User("alice", 2, 1));
  users.push_back(User("bob", 0, 2));
  users.back().Photo = std::make_unique<data::VL2UserPhoto>();
  users.back().Photo->Size = 5;
  Enrol(dev, 1901, std::move(users));
  EXPECT_EQ(dev.users->Size(), 2u);

  // Enrolling an id the device holds without overwrite: the device's error.
  Users again;
  again.push_back(User("alice", 0, 0));
  auto [n, p] = ConvertUserToBuf(again);
  EXPECT_FALSE(handler.EnrollUser(dev.conn, 1901, n, p, false));
  // Count and payload are those just refused; the last argument alone turns the refusal into a
  // replacement. The new user replaces the old one whole, without merging sections.
  EXPECT_TRUE(handler.EnrollUser(dev.conn, 1901, n, p, true));
  EXPECT_FALSE(dev.users->Section("alice", data::kMaskCard).has_value()) << "overwritten without cards";

  auto list = handler.GetUserList(dev.conn, 1901);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].UserID.Text(), "bob");
  EXPECT_EQ((*list)[1].NumOfFinger, 2);

  auto all = handler.GetUserInfoAll(dev.conn, 1901, {"bob", "nobody", "alice"});
  ASSERT_TRUE(all) << all.error().Text();
  // The answer follows the order of the request, not that of the user list: bob is asked for first
  // and is at index 0 here, but at index 1 in the list above.
  ASSERT_EQ(all->size(), 2u) << "users the device lacks are not reported";
  const auto& bob = (*all)[0];
  EXPECT_EQ(bob.Name, "bob name");
  EXPECT_EQ(bob.FingerData.size(), 2u);
  ASSERT_TRUE(bob.Photo);
  EXPECT_EQ(bob.Photo->Size, 5u);
  EXPECT_EQ(bob.AccessGroupID, (std::vector<std::uint32_t>{3}));

  // The mask chooses the sections to fetch, so the name stays empty although the device has one.
  auto part = handler.GetUserInfo(dev.conn, 1901, {"bob"}, data::kMaskHdr | data::kMaskFinger);
  ASSERT_TRUE(part) << part.error().Text();
  ASSERT_EQ(part->size(), 1u);
  EXPECT_TRUE((*part)[0].Name.empty());
  EXPECT_EQ((*part)[0].FingerData.size(), 2u);
  auto sent = dev.device->Requests(cmd::VL2_CMD_GET_USER).back();
  // Param1 carries the number of IDs and Param2 the section mask: 0x1 for the header and 0x40 for
  // fingers give 0x41.
  EXPECT_EQ(sent.header.Param1, 1u);
  EXPECT_EQ(sent.header.Param2, 0x41u);

  auto stat = handler.GetUserStatistic(dev.conn, 1901);
  ASSERT_TRUE(stat) << stat.error().Text();
  // The figures reflect the overwrite: alice's two cards and one finger are gone, which leaves two
  // users, bob's two fingers and his one photo.
  EXPECT_EQ(*stat, (data::VL2UserStatistic{2, 0, 2, 0, 2, 1, 0}));

  ASSERT_TRUE(handler.DeleteUser(dev.conn, 1901, {"bob"}));
  EXPECT_EQ(dev.users->IDs(), (std::vector<std::string>{"alice"}));
  ASSERT_TRUE(handler.DeleteAllUser(dev.conn, 1901));
  EXPECT_EQ(dev.users->Size(), 0u);
  // Asking for a user the device lacks is a success with an empty list, even when the device holds
  // no users at all.
  auto empty = handler.GetUserInfoAll(dev.conn, 1901, {"alice"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A part setter reads the named users from the device, changes one section and enrols them again
// with overwrite. The checks therefore look at the sections that were not named as much as at the
// one that was.
TEST_F(UserOverLinks, PartSettersKeepTheOtherSections) {
  auto dev = Dial(1902);
  Users users;
  users.push_back(User("alice", 1, 2));
  users.push_back(User("bob", 2, 0));
  Enrol(dev, 1902, std::move(users));
  // Drops the SET_USER request sent by Enrol; otherwise the check below that nothing was written
  // would find it.
  dev.device->ClearLog();

  // A record for a user the device lacks: nothing is written at all.
  ext::Records<ext::VL2UserCard> cards{{"alice", {{1, 4, {7}}, {2, 4, {8}}, {3, 4, {9}}}},
                                      {"alice", {}},
                                      {"nobody", {{1, 1, {}}}}};
  // The unknown user stands last, after valid records for alice. That no SET_USER follows shows
  // that all users are looked up before the first write.
  auto missing = extHandler.SetCard(dev.conn, 1902, cards);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ext::IsUserNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "User not found: nobody");
  EXPECT_TRUE(dev.device->Requests(cmd::VL2_CMD_SET_USER).empty());

  // Three cards for alice; a second record for her changes nothing.
  cards.pop_back();
  ASSERT_TRUE(extHandler.SetCard(dev.conn, 1902, cards));
  auto enrol = dev.device->WaitForCommand(cmd::VL2_CMD_SET_USER);
  ASSERT_TRUE(enrol);
  EXPECT_EQ(enrol->header.Code, 1) << "with overwrite";
  // Two records name alice, yet one user is enrolled.
  EXPECT_EQ(enrol->header.Param1, 1u);
  auto sections = SectionsOf(enrol->payload);
  ASSERT_EQ(sections.size(), 1u);
  // Sizes follow from the counts: three cards of 34 bytes make 102, two fingers of 772 bytes make
  // 1544, and one access group takes 4. Only the card section differs from what was enrolled,
  // where one card took 34.
  EXPECT_EQ(sections[0], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                             {0x1, 48}, {0x2, 12}, {0x4, 192}, {0x10, 32}, {0x20, 102}, {0x40, 1544}, {0x100, 4}}));
  auto alice = dev.users->Decode("alice");
  ASSERT_TRUE(alice);
  // The header count must rise from 1 to 3 along with the list.
  EXPECT_EQ(alice->Hdr.NumOfCard, 3);
  EXPECT_EQ(alice->CardData[2].Data[0], 9);
  EXPECT_EQ(alice->Name, "alice name");
  EXPECT_EQ(alice->FingerData.size(), 2u);

  auto got = extHandler.GetCard(dev.conn, 1902, {"alice", "nobody"});
  ASSERT_TRUE(got) << got.error().Text();
  // Getters leave out a user the device lacks, where setters fail with "User not found".
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].UserID, "alice");
  EXPECT_EQ((*got)[0].CardData.size(), 3u);
  // The getter asks for no more than it needs: header 0x1 and cards 0x20.
  EXPECT_EQ(dev.device->Requests(cmd::VL2_CMD_GET_USER).back().header.Param2, 0x21u);

  // No access groups: the section goes.
  ASSERT_TRUE(extHandler.SetAccessGroup(dev.conn, 1902, {{"bob", {}}}));
  EXPECT_FALSE(dev.users->Section("bob", data::kMaskAccessGroup));
  EXPECT_EQ(dev.users->Decode("bob")->CardData.size(), 2u);

  // Job codes in and out.
  data::VL2Job job;
  job.NumOfJobs = 1;
  job.Jobs[0].Code = 42;
  ASSERT_TRUE(extHandler.SetJobCode(dev.conn, 1902, {{"bob", job}}));
  auto jobs = extHandler.GetJobCode(dev.conn, 1902, {"bob"});
  ASSERT_TRUE(jobs);
  ASSERT_TRUE((*jobs)[0].JobData);
  EXPECT_EQ((*jobs)[0].JobData->Jobs[0].Code, 42u);

  // Ids sent and compared exactly, white space and all (" alice" is not
  // alice); one longer than the field, with a zero byte inside, empty or
  // blank is refused (never cut or trimmed to match), and nothing is asked of
  // the device.
  const std::string longID = "alice" + std::string(27, 'x');
  // longID is 5 + 27 = 32 bytes and fills the ID field with no zero byte after it. It is enrolled
  // so that the longest allowed ID can be found below.
  Users more;
  more.push_back(User(longID, 0, 0));
  Enrol(dev, 1902, std::move(more));
  // IDs that are valid to send; found says both whether the setter succeeds and whether an
  // enrolment follows.
  struct IDCase {
    std::string id;
    bool found;
  };
  // IDs refused before any request; error is the text after the setter's own prefix.
  struct RefusedCase {
    std::string id;
    const char* error;
  };
  for (const auto& c : std::vector<IDCase>{
           {"alice", true}, {" alice", false}, {"alice\t", false}, {"Alice", false}, {longID, true}}) {
    SCOPED_TRACE(c.id);
    // The log is cleared on each turn, so the requests checked below belong to this ID alone.
    dev.device->ClearLog();
    auto st = extHandler.SetFinger(dev.conn, 1902, {{c.id, {}}});
    EXPECT_EQ(st.has_value(), c.found) << (st ? "" : st.error().Text());
    EXPECT_EQ(dev.device->Requests(cmd::VL2_CMD_SET_USER).empty(), !c.found);
  }
  // The first ID is 32 + 4 = 36 bytes. The second is built with an explicit length of 5, since a
  // plain C string would end at the zero byte and leave just "bob".
  for (const auto& c : std::vector<RefusedCase>{
           {longID + "tail", "User ID is too long alicexxxxxxxxxxxxxxxxxxxxxxxxxxx... (36 bytes): 36 > 32"},
           {std::string("bob\0x", 5), "User ID holds a zero byte: bob\\0x"},
           {"", "User ID is empty"},
           {" \t", "User ID is only white space: \" \t\""}}) {
    SCOPED_TRACE(c.id);
    dev.device->ClearLog();
    auto st = extHandler.SetFinger(dev.conn, 1902, {{c.id, {}}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("Cannot get user info for finger: ") + c.error);
    EXPECT_TRUE(dev.device->Requests(cmd::VL2_CMD_GET_USER).empty());
  }
}

// Devices that do not answer or lie about their sizes: the read fails with
// the part's text and no enrolment follows.
TEST_F(UserOverLinks, MisbehavingDevices) {
  auto mute = Dial(1903);
  // The request is received but not answered, so the setter can return only when its wait runs
  // out; the short timeouts from SetUp keep that brief.
  mute.device->SetFault(cmd::VL2_CMD_GET_USER, devsim::Fault{.noReply = true});
  auto st = extHandler.SetAccessGroup(mute.conn, 1903, {{"alice", {1}}});
  ASSERT_FALSE(st);
  // Searching with rfind from position 0 is a prefix test; the text after the prefix, which comes
  // from the lower layer, is left open.
  EXPECT_EQ(st.error().Text().rfind("Cannot get user info for access group: Cannot get user info: ", 0), 0u)
      << st.error().Text();
  EXPECT_TRUE(mute.device->Requests(cmd::VL2_CMD_SET_USER).empty());

  auto liar = Dial(1904, 128);
  // One valid frame to spoil in different ways. Its main size 0x4c is 76: an 8-byte sub-header
  // with 48 bytes, then another with 12.
  const Bytes frame = test::Hex("03000000 4c000000 | 01000000 30000000 61 00*47 | 02000000 0c000000 00*12");
  struct Lie {
    const char* name;
    Bytes payload;
    const char* error;
  };
  Bytes longer = frame;
  // Offset 4 is the low byte of the main size, so the frame now claims 255 bytes where 76 follow.
  longer[4] = 0xFF;  // a main size past the end
  Bytes section = frame;
  // The first sub-header starts at offset 8 and its size at 12, so the header section now claims
  // 255 bytes inside a frame of 76.
  section[12] = 0xFF;  // a header section longer than the frame
  // The last case is a correct frame with one byte over. That byte is taken as the start of
  // another main header, which needs 8 bytes, so its error names the main header and not the user
  // info.
  const std::vector<Lie> lies{
      {"main size past the end", longer, "Cannot get user info for card: Invalid user info: Cannot unmarshall user info: unexpected EOF"},
      {"section past its frame", section,
       "Cannot get user info for card: Invalid user info: Cannot unmarshall user info: unexpected EOF"},
      {"a stray byte after the frame", [&] { Bytes b = frame; b.push_back(1); return b; }(),
       "Cannot get user info for card: Invalid main header: unexpected EOF"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    // Sets this turn's answer for the command; the payload is copied into the handler, which then
    // owns its bytes.
    liar.device->On(cmd::VL2_CMD_GET_USER,
                    [p = lie.payload](const devsim::Request&, devsim::DeviceState&) { return devsim::Reply::WithPayload(p); });
    auto got = extHandler.GetCard(liar.conn, 1904, {"a"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), lie.error);
  }
  liar.device->On(cmd::VL2_CMD_GET_USER, [](const devsim::Request&, devsim::DeviceState&) {
    // A list entry is 64 bytes, two 8-byte headers and the 48-byte user header, so 100 bytes are
    // one entry and 36 bytes over.
    return devsim::Reply::WithPayload(Bytes(100, 0));
  });
  auto list = handler.GetUserList(liar.conn, 1904);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "Invalid user list data: unexpected EOF");
  liar.device->On(kGetUserStatistic, [](const devsim::Request&, devsim::DeviceState&) {
    // The statistic is seven 4-byte numbers, 28 bytes; this reply is one byte short.
    return devsim::Reply::WithPayload(Bytes(27, 0));
  });
  auto stat = handler.GetUserStatistic(liar.conn, 1904);
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().Text(), "Cannot parse user statistic: unexpected EOF");
}

// One payload goes to three devices, one of which stays silent. Its failure must be reported under
// its own ID without stopping the other two.
TEST_F(UserOverLinks, ManyDevicesGetTheSameUsers) {
  auto a = Dial(1905);
  auto b = Dial(1906);
  auto slow = Dial(1907);
  slow.device->SetFault(cmd::VL2_CMD_SET_USER, devsim::Fault{.noReply = true});
  Users users;
  users.push_back(User("alice", 1, 1));
  auto [count, payload] = ConvertUserToBuf(users);
  ConnTable conns{{1905, a.conn}, {1906, b.conn}, {1907, slow.conn}};
  auto errors = handler.EnrollUserMulti(conns, count, payload, false);
  // The result lists failures alone, so devices that succeeded do not appear and an empty result
  // means success everywhere.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].DeviceID, 1907u);
  EXPECT_TRUE(a.users->Decode("alice"));
  // The users are packed once, and both devices must receive those same bytes.
  EXPECT_EQ(a.device->WaitForCommand(cmd::VL2_CMD_SET_USER)->payload, payload.ToBytes());
  EXPECT_EQ(b.device->WaitForCommand(cmd::VL2_CMD_SET_USER)->payload, payload.ToBytes());

  // A part on many devices: each re-enrols its own users.
  slow.device->ClearFaults();
  // An empty card list removes alice's cards on both devices. The finger check below shows that
  // the rest of her record was kept.
  EXPECT_TRUE(extHandler.SetCardMulti({{1905, a.conn}, {1906, b.conn}}, {{"alice", {}}}).empty());
  EXPECT_EQ(a.users->Decode("alice")->CardData.size(), 0u);
  EXPECT_EQ(b.users->Decode("alice")->FingerData.size(), 1u);
  EXPECT_TRUE(handler.DeleteAllUserMulti({{1905, a.conn}, {1906, b.conn}}).empty());
  EXPECT_EQ(a.users->Size() + b.users->Size(), 0u);
}

}  // namespace
}  // namespace relvane::proto::command::user
