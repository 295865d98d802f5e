// The card service end to end: simulated card readers on the gateway's
// device server, calls through a TLS client, what the devices received and
// what the client got.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/command/card/data/card.h"
#include "proto/command/config/data/credential.h"
#include "proto/packet/cmd/cmd.h"
#include "service/card/card.grpc.pb.h"
#include "tests/support/conformance.h"
#include "tests/support/devices.h"
#include "tests/support/record_golden.h"
#include "tests/support/service_test.h"
#include "tools/devsim/card.h"
#include "util/record/record.h"

namespace relvane::test {
namespace {

using namespace std::chrono_literals;
using tools::devsim::Bytes;
using tools::devsim::CardStore;
using tools::devsim::ConfigSpace;
using tools::devsim::Device;
using tools::devsim::Fault;
using tools::devsim::Reply;
using tools::devsim::Request;
using Stub = qnex::card::Card::Stub;
namespace cmd = proto::packet::cmd;
namespace card = proto::command::card::data;
namespace cfg = proto::command::config::data;

// Takes the length from the iterators, so zero bytes inside or at the end of a padded field stay
// in the string and count in a comparison.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Fixture with two simulated readers, 2001 and 2002, connected through the gateway before each
// test body. Tests that need another device make their own, and 4242 is the id used for a device
// that is not there.
class CardServiceTest : public ServiceTest<qnex::card::Card> {
 protected:
  // The base set-up runs first because connecting the devices needs gw. A failed ASSERT here is
  // fatal, so the test body does not run against a reader that is not connected.
  void SetUp() override {
    ServiceTest::SetUp();
    dev1 = ConnectDevice(gw, 2001);
    dev2 = ConnectDevice(gw, 2002, 2, true);
    ASSERT_TRUE(WaitConnected(gw, {dev1.get(), dev2.get()}));
  }

  // Hands out the store kept in the device's own state, so a card presented here is what the next
  // scan finds, and what the gateway wrote, erased or listed can be read back after the call.
  std::shared_ptr<CardStore> Reader(Device& d) { return d.State().Slot<CardStore>(); }

  std::unique_ptr<Device> dev1;
  std::unique_ptr<Device> dev2;
};

// A smart card of type ACCESS with one 4-byte fingerprint template, card id
// 1 2 3 and access group 5; its checksums as the client sends them.
qnex::card::SmartCardData SampleCard(std::uint32_t headerCRC, std::uint32_t cardCRC) {
  // The checksums are parameters because the gateway works out its own; tests can pass any value.
  // The count of 1 and the size of 4 must agree with the single four-byte template added below.
  qnex::card::SmartCardData c;
  auto* h = c.mutable_header();
  h->set_headercrc(headerCRC);
  h->set_cardcrc(cardCRC);
  h->set_type(qnex::card::CARD_TYPE_ACCESS);
  h->set_numoftemplate(1);
  h->set_templatesize(4);
  h->set_issuecount(2);
  c.set_cardid("\x01\x02\x03");
  c.mutable_credential()->add_templates("\xAA\xBB\xCC\xDD");
  c.mutable_accessondata()->add_accessgroupids(5);
  c.mutable_accessondata()->set_starttime(0x10);
  c.mutable_accessondata()->set_endtime(0x20);
  return c;
}

// The sample card as the device must receive it: both checksums computed by
// the gateway (CRC-16/MCRF4XX, worked out apart from the gateway's code).
const char* kSampleCardHex =
    "e6e6 5cab | 03 01 0400 0200 00 00 00 00 00 00 | 010203 00*29 | 00*32 | aabbccdd 00*1532 | 0500 00*30 "
    "10000000 20000000";

// One run through the life of a card: nothing at the reader, a serial-number card, a written smart
// card read back, then erased. The steps depend on their order, since the second scan reads what
// the write left in dev2's store.
TEST_F(CardServiceTest, ScanWriteAndErase) {
  qnex::card::ScanRequest scan;
  scan.set_deviceid(2001);
  qnex::card::ScanResponse scanned;

  // No card at the reader: the device's error.
  auto st = Call(*stub, &Stub::Scan, scan, &scanned);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // prefix is left open.
  EXPECT_EQ(st.error_message().rfind("Cannot scan card: ", 0), 0u) << st.error_message();

  // A serial-number card whose size says 4: all 32 data bytes come back.
  Reader(*dev1)->Present(Hex("01 04 deadbeef 00*28"));
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  EXPECT_EQ(scanned.carddata().type(), qnex::card::CARD_TYPE_CSN);
  ASSERT_TRUE(scanned.carddata().has_csncarddata());
  EXPECT_FALSE(scanned.carddata().has_smartcarddata());
  // The size comes from the record's second byte, while the data is the whole field: four given
  // bytes and 28 zeros. A client has to cut the data to the size itself.
  EXPECT_EQ(scanned.carddata().csncarddata().size(), 4);
  EXPECT_EQ(scanned.carddata().csncarddata().data(), Str(Hex("deadbeef 00*28")));

  // A write over TLS with made-up checksums: the device gets the computed ones.
  qnex::card::WriteRequest write;
  write.set_deviceid(2002);
  *write.mutable_smartcarddata() = SampleCard(0xFFFF, 0x12345);
  qnex::card::WriteResponse written;
  // 0x12345 does not fit the two bytes the record has for a checksum, so a call that succeeds
  // shows that the client's value is neither used nor refused.
  st = Call(*stub, &Stub::Write, write, &written);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto sent = dev2->WaitForCommand(cmd::VL2_CMD_WRITE_CARD);
  ASSERT_TRUE(sent.has_value());
  // The record has a fixed size however little it holds: 16 bytes of header, 32 of card id, 32 of
  // zeros, 1536 for templates, 32 for access groups and 8 for the two times make 1656.
  EXPECT_EQ(sent->header.Param1, 1656u);
  // Both sides go through HexOf, so the spacing and bars of the constant drop out and a mismatch
  // prints as readable hex.
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex(kSampleCardHex)));
  ASSERT_EQ(Reader(*dev2)->Written().size(), 1u);

  // The written card stays at the reader: a scan reads it back.
  scan.set_deviceid(2002);
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  EXPECT_EQ(scanned.carddata().type(), qnex::card::CARD_TYPE_ACCESS);
  ASSERT_TRUE(scanned.carddata().has_smartcarddata());
  EXPECT_FALSE(scanned.carddata().has_csncarddata());
  const auto& smart = scanned.carddata().smartcarddata();
  EXPECT_EQ(smart.header().headercrc(), 0xE6E6u);
  // The record holds this checksum as the bytes 5c ab, low byte first, which read back as 0xAB5C.
  EXPECT_EQ(smart.header().cardcrc(), 0xAB5Cu);
  EXPECT_EQ(smart.header().numoftemplate(), 1u);
  // The template area is 1536 bytes, but the header's count of 1 and size of 4 limit what comes
  // back to one template of four bytes.
  ASSERT_EQ(smart.credential().templates_size(), 1);
  EXPECT_EQ(smart.credential().templates(0), "\xAA\xBB\xCC\xDD");
  // Unlike the template, the id comes back at its full field width: the three bytes sent, then 29
  // zeros.
  EXPECT_EQ(smart.cardid(), Str(Hex("010203 00*29")));
  // The 32-byte group field holds 0500 and zeros; only the entry that is not zero is returned.
  EXPECT_EQ(smart.accessondata().accessgroupids_size(), 1);
  EXPECT_EQ(smart.accessondata().endtime(), 0x20u);

  // Erase.
  qnex::card::EraseRequest erase;
  erase.set_deviceid(2002);
  qnex::card::EraseResponse erased;
  ASSERT_TRUE(Call(*stub, &Stub::Erase, erase, &erased).ok());
  EXPECT_EQ(Reader(*dev2)->Erases(), 1u);

  // A rejected write names no device: InvalidArgument, even for an unknown one.
  write.set_deviceid(4242);
  // The write now names an unknown device and has no header. InvalidArgument instead of NotFound
  // shows that the card is checked before the device is looked up.
  write.mutable_smartcarddata()->clear_header();
  st = Call(*stub, &Stub::Write, write, &written);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The message prints the card id as decimal bytes and the absent header as <nil>.
  EXPECT_EQ(st.error_message(), "Header and ID should not be null for [1 2 3]: <nil>");
  *write.mutable_smartcarddata() = SampleCard(0, 0);
  // The sample card was put back first because its header had been cleared; now the type is the
  // only thing wrong with it.
  write.mutable_smartcarddata()->mutable_header()->set_type(qnex::card::CARD_TYPE_CSN);
  st = Call(*stub, &Stub::Write, write, &written);
  EXPECT_EQ(st.error_message(), "SmartCard type should be ACCESS or SECURE: CARD_TYPE_CSN");

  // Unknown devices.
  for (auto s : {Call(*stub, &Stub::Scan, [] {
                   qnex::card::ScanRequest r;
                   r.set_deviceid(4242);
                   return r;
                 }(), &scanned),
                 Call(*stub, &Stub::Erase, [] {
                   qnex::card::EraseRequest r;
                   r.set_deviceid(4242);
                   return r;
                 }(), &erased),
                 Call(*stub, &Stub::Write, [] {
                   qnex::card::WriteRequest r;
                   r.set_deviceid(4242);
                   *r.mutable_smartcarddata() = SampleCard(0, 0);
                   return r;
                 }(), &written)}) {
    // The list is built first, so all three calls are over before the first status is checked. The
    // write carries a valid card, since otherwise it would stop at the argument checks and never
    // reach the look-up.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "Cannot get connection");
  }
}

// Devices that answer a scan with a size that is no card, or not at all.
TEST_F(CardServiceTest, MisbehavingReaders) {
  qnex::card::ScanRequest scan;
  scan.set_deviceid(2001);
  qnex::card::ScanResponse scanned;
  // A plain card record is 34 bytes (type, size, 32 of data) and a smart card 1656. The sizes
  // tried are nothing at all, one byte more than the first and one byte less than the second.
  for (std::size_t size : {0u, 35u, 1655u}) {
    dev1->On(cmd::VL2_CMD_SCAN_CARD, [size](const Request&, tools::devsim::DeviceState&) {
      return Reply::WithPayload(Bytes(size, 7));
    });
    // The handler holds its size by value because it stays installed on the device after the loop
    // variable is gone.
    auto st = Call(*stub, &Stub::Scan, scan, &scanned);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << size;
    EXPECT_EQ(st.error_message(), "Invalid card data") << size;
  }
  EXPECT_TRUE(gw.WaitForLog("payloadSize"));

  // A blacklist that ends in a partial entry.
  dev1->On(cmd::VL2_CMD_GET_BLACK_LIST, [](const Request&, tools::devsim::DeviceState&) {
    // A blacklist entry takes 34 bytes, 32 of id and 2 of issue count, so 35 bytes are one whole
    // entry and one byte of the next. The call then fails as a whole and does not return the entry
    // that could be read.
    return Reply::WithPayload(Bytes(35, 1));
  });
  qnex::card::GetBlacklistRequest get;
  get.set_deviceid(2001);
  qnex::card::GetBlacklistResponse list;
  auto st = Call(*stub, &Stub::GetBlacklist, get, &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Invalid blacklist item: unexpected EOF");

  // A reader that never answers, and one that answers twice: the call ends
  // with the time-out, and the next call gets its own reply.
  dev2->SetFault(cmd::VL2_CMD_ERASE_CARD, Fault{.noReply = true});
  qnex::card::EraseRequest erase;
  erase.set_deviceid(2002);
  qnex::card::EraseResponse erased;
  st = Call(*stub, &Stub::Erase, erase, &erased);
  // INTERNAL, not DEADLINE_EXCEEDED: the gateway's own wait for the device ends before the
  // client's deadline does.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Cannot erase card: Cannot receive the async packet: Timeout for receiving an async packet");
  dev2->SetFault(cmd::VL2_CMD_SCAN_CARD, Fault{.duplicate = true});
  // Type 6, size 0x20 (32), then the letter A (0x41) and 31 zeros: again a 34-byte record.
  Reader(*dev2)->Present(Hex("06 20 41 00*31"));
  scan.set_deviceid(2002);
  ASSERT_TRUE(Call(*stub, &Stub::Scan, scan, &scanned).ok());
  EXPECT_EQ(scanned.carddata().type(), qnex::card::CARD_TYPE_QR);
  dev2->ClearFaults();
  // The erase fault set earlier is still in place until ClearFaults, and would time this call out
  // again. The second scan reply may still arrive on this link, and the erase must not take it for
  // its own.
  ASSERT_TRUE(Call(*stub, &Stub::Erase, erase, &erased).ok());
}

// Follows dev1's blacklist through add, read, an empty delete and delete-all. The entry added
// first is needed later: it has to survive the empty delete and be gone after delete-all.
TEST_F(CardServiceTest, BlacklistPlacementAndForms) {
  qnex::card::AddBlacklistRequest add;
  add.set_deviceid(2001);
  auto* item = add.add_cardinfos();
  item->set_cardid("\x01\x02\x03");
  item->set_issuecount(1);
  qnex::card::AddBlacklistResponse added;
  ASSERT_TRUE(Call(*stub, &Stub::AddBlacklist, add, &added).ok());
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_BLACK_LIST);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->header.Param1, 1u);
  // A blacklist id sits at the end of its field, with 29 zeros before the three bytes, whereas a
  // smart card's id sits at the start with the zeros after it. The issue count follows, low byte
  // first.
  EXPECT_EQ(HexOf(sent->payload), HexOf(Hex("00*29 010203 0100")));

  qnex::card::GetBlacklistRequest get;
  get.set_deviceid(2001);
  qnex::card::GetBlacklistResponse list;
  ASSERT_TRUE(Call(*stub, &Stub::GetBlacklist, get, &list).ok());
  ASSERT_EQ(list.blacklist_size(), 1);
  // The read gives the padded 32 bytes, not the three that were added, so a client that compares
  // ids has to allow for the zeros in front.
  EXPECT_EQ(list.blacklist(0).cardid(), Str(Hex("00*29 010203")));
  EXPECT_EQ(list.blacklist(0).issuecount(), 1u);

  // A list longer than a packet arrives in pieces and is joined first.
  auto opts = DeviceOptions(gw, 2003);
  // Five entries of 34 bytes are 170 bytes, which takes four packets: three of 48 and one of 26.
  // As 48 is not a multiple of 34, entries run across packet ends, and decoding each packet by
  // itself would fail.
  opts.replyMaxPacketSize = 36 + 48;  // 48 payload bytes per packet
  Device small(opts);
  ASSERT_TRUE(small.Connect("127.0.0.1", gw.DevicePort()).has_value());
  ASSERT_TRUE(WaitStatus(gw, 2003, qnex::connect::TCP_CONNECTED));
  std::vector<card::VL2Blacklist> five;
  // Entry i has i as its first id byte, zeros after it, and i as its issue count, so the fifth
  // entry shows that order and boundaries survived the joining.
  for (std::uint8_t i = 1; i <= 5; ++i) five.push_back(card::VL2Blacklist{{i}, i});
  small.State().Slot<CardStore>()->SetBlacklist(five);
  get.set_deviceid(2003);
  ASSERT_TRUE(Call(*stub, &Stub::GetBlacklist, get, &list).ok());
  ASSERT_EQ(list.blacklist_size(), 5);
  EXPECT_EQ(list.blacklist(4).cardid()[0], 5);
  EXPECT_EQ(list.blacklist(4).issuecount(), 5u);

  // An empty delete list is a list of no entries, never delete-all.
  qnex::card::DeleteBlacklistRequest del;
  del.set_deviceid(2001);
  qnex::card::DeleteBlacklistResponse deleted;
  ASSERT_TRUE(Call(*stub, &Stub::DeleteBlacklist, del, &deleted).ok());
  sent = dev1->WaitForCommand(cmd::VL2_CMD_DEL_BLACK_LIST);
  ASSERT_TRUE(sent.has_value());
  // Code 0 with a Param1 of 0 means a list of zero entries. Delete-all, checked further down,
  // differs by Code 1 and TotalNo 0; both have an empty payload, so only the header keeps them
  // apart.
  EXPECT_EQ(sent->header.Code, 0);
  EXPECT_EQ(sent->header.TotalNo, 1);
  EXPECT_EQ(sent->header.Param1, 0u);
  EXPECT_TRUE(sent->payload.empty());
  EXPECT_EQ(Reader(*dev1)->Blacklist().size(), 1u);

  // Delete-all, on one device and on several.
  dev1->ClearLog();
  qnex::card::DeleteAllBlacklistRequest all;
  all.set_deviceid(2001);
  qnex::card::DeleteAllBlacklistResponse allDone;
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAllBlacklist, all, &allDone).ok());
  EXPECT_TRUE(Reader(*dev1)->Blacklist().empty());
  qnex::card::DeleteAllBlacklistMultiRequest allMulti;
  for (std::uint32_t id : {2001u, 2002u, 2003u}) allMulti.add_deviceids(id);
  qnex::card::DeleteAllBlacklistMultiResponse allMultiDone;
  // By now dev1's list is already empty, dev2 was given no entries, and the third device still has
  // five. Clearing an empty list counts as success, or the call would not be ok.
  ASSERT_TRUE(Call(*stub, &Stub::DeleteAllBlacklistMulti, allMulti, &allMultiDone).ok());
  EXPECT_TRUE(small.State().Slot<CardStore>()->Blacklist().empty());
  for (Device* d : {dev1.get(), dev2.get(), &small}) {
    // dev1's log was cleared before the delete-all calls. Otherwise this search could find the
    // earlier empty delete, which uses the same command but has Code 0.
    auto req = d->WaitFor([](const Request& r) { return r.Command() == cmd::VL2_CMD_DEL_BLACK_LIST; });
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->header.Code, 1);
    EXPECT_EQ(req->header.TotalNo, 0);
    EXPECT_TRUE(req->payload.empty());
  }

  // A card id that has no place in the entry: refused before any device.
  dev1->ClearLog();
  // item still points into the add request, so this changes the entry that the next call sends; a
  // copy of it then goes into the Multi delete.
  item->set_cardid(std::string(33, '\x01'));
  auto st = Call(*stub, &Stub::AddBlacklist, add, &added);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st.error_message().find(": 33 > 32"), std::string::npos) << st.error_message();
  qnex::card::DeleteBlacklistMultiRequest delMulti;
  delMulti.add_deviceids(2001);
  *delMulti.add_cardinfos() = *item;
  qnex::card::DeleteBlacklistMultiResponse delMultiDone;
  st = Call(*stub, &Stub::DeleteBlacklistMulti, delMulti, &delMultiDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The single add and the Multi delete were both refused, so neither command may appear in the
  // log since it was cleared.
  EXPECT_TRUE(dev1->Requests(cmd::VL2_CMD_SET_BLACK_LIST).empty());
  EXPECT_TRUE(dev1->Requests(cmd::VL2_CMD_DEL_BLACK_LIST).empty());
}

// Every single/Multi pair: missing devices, failing devices, the detail.
TEST_F(CardServiceTest, PairsFollowTheConventions) {
  // The fillers take their request as auto& so that one function fills both the single and the
  // Multi form, which name these fields alike. This one serves adding and deleting.
  auto blacklist = [](auto& req) {
    auto* i = req.add_cardinfos();
    i->set_cardid("\x09");
    i->set_issuecount(3);
  };
  auto cardConfig = [](auto& req) { req.mutable_config()->set_formatid(7); };
  // Sets a key but no templates: a count of 0 agrees with an empty list of start blocks, so the
  // request passes the check that refuses unequal numbers.
  auto oneX = [](auto& req) { req.mutable_config()->set_primarykey("\x01\x02\x03\x04\x05\x06"); };
  auto qr = [](auto& req) { req.mutable_config()->set_useqrcode(true); };
  // Each pair names the device command it ends in; QR settings go through the extended one.
  // Delete-all has no filler, as its requests carry nothing but device ids.
  CheckPairs({Pair("AddBlacklist", cmd::VL2_CMD_SET_BLACK_LIST, *stub, &Stub::AddBlacklist, &Stub::AddBlacklistMulti,
                   blacklist),
              Pair("DeleteBlacklist", cmd::VL2_CMD_DEL_BLACK_LIST, *stub, &Stub::DeleteBlacklist,
                   &Stub::DeleteBlacklistMulti, blacklist),
              Pair("DeleteAllBlacklist", cmd::VL2_CMD_DEL_BLACK_LIST, *stub, &Stub::DeleteAllBlacklist,
                   &Stub::DeleteAllBlacklistMulti),
              Pair("SetConfig", cmd::VL2_CMD_SET_CONFIG, *stub, &Stub::SetConfig, &Stub::SetConfigMulti, cardConfig),
              Pair("Set1XConfig", cmd::VL2_CMD_SET_CONFIG, *stub, &Stub::Set1XConfig, &Stub::Set1XConfigMulti, oneX),
              Pair("SetQRConfig", cmd::VL2_CMD_SET_CONFIG_EX, *stub, &Stub::SetQRConfig, &Stub::SetQRConfigMulti, qr)},
             {.ok = *dev1, .failing = *dev2});
}

// Takes each kind of configuration to a device, compares the stored record byte by byte and reads
// it back, then checks QR card data, which needs no device. Later steps use what earlier ones
// stored or installed, so they cannot be reordered freely.
TEST_F(CardServiceTest, ConfigurationsAndQRCardData) {
  // Card configuration without SEOS: only the card record goes out, and a
  // device without a SEOS record answers without SEOSConfig.
  qnex::card::SetConfigRequest set;
  set.set_deviceid(2001);
  auto* c = set.mutable_config();
  c->set_byteorder(qnex::card::LSB);
  c->set_datatype(qnex::card::DATA_BCD);
  c->mutable_mifareconfig()->set_primarykey("\x01\x02\x03");
  c->mutable_mifareconfig()->set_startblockindex(4);
  qnex::card::SetConfigResponse setDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetConfig, set, &setDone).ok());
  auto sent = dev1->WaitForCommand(cmd::VL2_CMD_SET_CONFIG);
  ASSERT_TRUE(sent.has_value());
  // Param2 is the mask of the records being written; 0x40 alone means that the absent SEOS part
  // added no bit.
  EXPECT_EQ(sent->header.Param2, 0x40u);
  auto record = dev1->State().Config(ConfigSpace::kNormal, 0x40);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(HexOf(*record), HexOf(Hex("01 00 03 00 | 010203 000000 0000 00*6 0000 0400 00*6 | 00*24 | 00*40 | "
                                      "00000000 00 00 00*22")));
  // One block: the main header names the card mask alone.
  EXPECT_EQ(HexOf(Bytes(sent->payload.begin(), sent->payload.begin() + 16)),
            HexOf(Hex("40000000 80000000 40000000 78000000")));
  // The main header gives the mask 0x40 and a length of 0x80 (128), which is the 8-byte block
  // header plus a record of 0x78 (120). With the main header's own 8 bytes the payload is 136.
  EXPECT_EQ(sent->payload.size(), 136u);

  // A device that keeps no SEOS record answers the card block alone.
  dev1->On(cmd::VL2_CMD_GET_CONFIG, [](const Request&, tools::devsim::DeviceState& st) {
    // Builds the same two headers by hand, main and block, around the stored card record. The
    // record is dereferenced unchecked, so this relies on the SetConfig above having stored it.
    util::conv::ByteWriter w;
    w.U32(0x40).U32(128).U32(0x40).U32(120).Raw(*st.Config(ConfigSpace::kNormal, 0x40));
    return Reply::WithPayload(w.Take());
  });
  qnex::card::GetConfigRequest get;
  get.set_deviceid(2001);
  qnex::card::GetConfigResponse got;
  ASSERT_TRUE(Call(*stub, &Stub::GetConfig, get, &got).ok());
  EXPECT_FALSE(got.config().has_seosconfig());
  // The length is given because the key holds zeros; built from the literal alone, the string
  // would end after three bytes.
  EXPECT_EQ(got.config().mifareconfig().primarykey(), std::string("\x01\x02\x03\0\0\0", 6));
  EXPECT_EQ(got.config().mifareconfig().startblockindex(), 4);
  EXPECT_EQ(got.config().datatype(), qnex::card::DATA_BCD);
  EXPECT_TRUE(gw.WaitForLog("No SEOS config"));

  // With SEOS both records go out and come back; keys never reach the log.
  auto* seos = c->mutable_seosconfig();
  seos->set_oidadf("\x2B\x06");
  seos->set_primarykeyauth(std::string(16, '\x5A'));
  // The calls move to 2002 because 2001 still has the handler installed above, which answers with
  // the card block and no SEOS. The card settings made through c are still in the request and go
  // along.
  set.set_deviceid(2002);
  get.set_deviceid(2002);
  ASSERT_TRUE(Call(*stub, &Stub::SetConfig, set, &setDone).ok());
  auto seosRecord = dev2->State().Config(ConfigSpace::kNormal, 0x20000000);
  ASSERT_TRUE(seosRecord.has_value());
  EXPECT_EQ(seosRecord->size(), 120u);
  ASSERT_TRUE(Call(*stub, &Stub::GetConfig, get, &got).ok());
  ASSERT_TRUE(got.config().has_seosconfig());
  EXPECT_EQ(got.config().seosconfig().primarykeyauth(), std::string(16, '\x5A'));
  // Two bytes were set, but the field comes back at its fixed width of 13.
  EXPECT_EQ(got.config().seosconfig().oidadf().size(), 13u);

  // A write without a configuration has nothing to write.
  set.clear_config();
  auto st = Call(*stub, &Stub::SetConfig, set, &setDone);
  // The request still names a connected device, so the refusal is due to the missing configuration
  // alone. c and seos pointed into the part just cleared and are not used again.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");
  qnex::card::SetQRConfigMultiRequest qrMulti;
  qrMulti.add_deviceids(2001);
  qnex::card::SetQRConfigMultiResponse qrMultiDone;
  st = Call(*stub, &Stub::SetQRConfigMulti, qrMulti, &qrMultiDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Config should not be null");

  // 1x: checked first, MagicNO always written, blocks only for templates.
  qnex::card::Set1XConfigRequest set1x;
  set1x.set_deviceid(4242);
  auto* x = set1x.mutable_config();
  x->set_primarykey("\x01\x02\x03\x04\x05\x06");
  // Two templates are announced and three start blocks given. The device id is unknown as well, so
  // InvalidArgument also shows that this check comes before the look-up.
  x->set_numoftemplate(2);
  for (std::uint32_t b : {4u, 8u, 12u}) x->add_templatestartblocks(b);
  qnex::card::Set1XConfigResponse set1xDone;
  st = Call(*stub, &Stub::Set1XConfig, set1x, &set1xDone);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Invalid number of starting blocks: 2 != 3");
  x->clear_templatestartblocks();
  x->add_templatestartblocks(4);
  x->add_templatestartblocks(8);
  x->set_templatesize(384);
  set1x.set_deviceid(2002);
  ASSERT_TRUE(Call(*stub, &Stub::Set1XConfig, set1x, &set1xDone).ok());
  auto oneX = dev2->State().Config(ConfigSpace::kNormal, 0x1000000);
  ASSERT_TRUE(oneX.has_value());
  // The leading 1f1f1f1f appears although the request never set it. The key is padded from 6 to 8
  // bytes; later come the count 2, the size 0x180 (384) and the start blocks 4 and 8, with zeros
  // in the unused places.
  EXPECT_EQ(HexOf(*oneX), HexOf(Hex("1f1f1f1f 00*20 | 010203040506 0000 00*8 | 00000000 02000000 80010000 | "
                                   "04000000 08000000 00*8 | 00*60")));
  qnex::card::Get1XConfigRequest get1x;
  get1x.set_deviceid(2002);
  qnex::card::Get1XConfigResponse got1x;
  ASSERT_TRUE(Call(*stub, &Stub::Get1XConfig, get1x, &got1x).ok());
  EXPECT_EQ(got1x.config().numoftemplate(), 2u);
  // The count of 2 limits the list, so the zeros in the unused places are not returned as blocks.
  EXPECT_EQ(got1x.config().templatestartblocks_size(), 2);
  EXPECT_EQ(got1x.config().templatesize(), 384u);

  // QR configuration in the extended space.
  qnex::card::SetQRConfigRequest setQR;
  setQR.set_deviceid(2001);
  setQR.mutable_config()->set_useqrcode(true);
  setQR.mutable_config()->set_scantimeout(44);
  qnex::card::SetQRConfigResponse setQRDone;
  ASSERT_TRUE(Call(*stub, &Stub::SetQRConfig, setQR, &setQRDone).ok());
  auto barcode = dev1->State().Config(ConfigSpace::kExtended, 0x10);
  ASSERT_TRUE(barcode.has_value());
  // 0x2c is the scan time-out of 44; the rest of the 16-byte record stays zero.
  EXPECT_EQ(HexOf(*barcode), HexOf(Hex("01 2c 00 00 00*12")));
  qnex::card::GetQRConfigRequest getQR;
  getQR.set_deviceid(2001);
  qnex::card::GetQRConfigResponse gotQR;
  ASSERT_TRUE(Call(*stub, &Stub::GetQRConfig, getQR, &gotQR).ok());
  EXPECT_TRUE(gotQR.config().useqrcode());
  EXPECT_EQ(gotQR.config().scantimeout(), 44u);

  // Reads of an unknown device, and of a device that fails.
  get.set_deviceid(4242);
  st = Call(*stub, &Stub::GetConfig, get, &got);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  // The fault covers only the extended read, the command that the QR configuration uses; an
  // ordinary configuration read on this device is not affected.
  dev2->SetFault(cmd::VL2_CMD_GET_CONFIG_EX, Fault{.code = tools::devsim::kCodeInvalidParam});
  getQR.set_deviceid(2002);
  st = Call(*stub, &Stub::GetQRConfig, getQR, &gotQR);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("Cannot get barcode config: ", 0), 0u) << st.error_message();

  // QR card data: no device at all.
  qnex::card::WriteQRCodeRequest qrText;
  qrText.set_qrtext("A");
  qnex::card::WriteQRCodeResponse qrCard;
  ASSERT_TRUE(Call(*stub, &Stub::WriteQRCode, qrText, &qrCard).ok());
  EXPECT_EQ(qrCard.carddata().type(), qnex::card::CARD_TYPE_QR);
  EXPECT_EQ(qrCard.carddata().size(), 32);
  // The text goes to the end of the 32 bytes with zeros in front, and the size reported is the
  // full 32, not the length of the text.
  EXPECT_EQ(qrCard.carddata().data(), std::string(31, '\0') + "A");
  for (auto [text, error] : {std::pair<std::string, std::string>{"", "Empty QR text: 0"},
                             {std::string(33, 'q'), "Too large QR text: 33 > 32"},
                             {"a\tb", "Invalid QR character: 9"},
                             {"caf\xC3\xA9", "Invalid QR character: 195"}}) {
    qrText.set_qrtext(text);
    st = Call(*stub, &Stub::WriteQRCode, qrText, &qrCard);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << text;
    // Characters are checked byte by byte as unsigned values: a tab is 9, and the accented letter
    // fails at its first UTF-8 byte, 0xC3, which is 195.
    EXPECT_EQ(st.error_message(), error);
  }

  // Keys never reached the log.
  EXPECT_EQ(gw.Log().find("90 90 90"), std::string::npos);
  // The SEOS key was sixteen bytes of 0x5A, which is 90 in decimal, the form in which this
  // service's messages print bytes; hence the search for a run of 90s as well as for the field's
  // name. Both come last so that the log of all the calls above is covered.
  EXPECT_EQ(gw.Log().find("PrimaryKeyAuth"), std::string::npos);
}

}  // namespace
}  // namespace relvane::test
