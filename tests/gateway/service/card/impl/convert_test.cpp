// The card service's conversions and checks, table by table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gateway/service/card/impl/convert.h"
#include "gateway/service/card/impl/convert_config.h"

namespace relvane::gateway::service::card::impl {
namespace {

namespace rec = proto::command::card::data;

std::string Bytes(std::size_t n, char c) { return std::string(n, c); }

// n bytes of value 1 as a card id prints them.
std::string Ones(int n) {
  std::string s = "[1";
  for (int i = 1; i < n; ++i) s += " 1";
  return s + "]";
}

// A smart card that passes every check: 2 fingerprint templates of 384 bytes.
qnex::card::SmartCardData GoodCard() {
  qnex::card::SmartCardData c;
  auto* h = c.mutable_header();
  h->set_type(qnex::card::CARD_TYPE_ACCESS);
  h->set_numoftemplate(2);
  h->set_templatesize(384);
  c.set_cardid("\x01\x02\x03");
  c.mutable_credential()->add_templates(Bytes(384, 'a'));
  c.mutable_credential()->add_templates(Bytes(384, 'b'));
  return c;
}

TEST(CheckSmartCardData, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(qnex::card::SmartCardData&)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, ""},
      {"no header", [](auto& c) { c.clear_header(); }, "Header and ID should not be null for [1 2 3]: <nil>"},
      {"no card id", [](auto& c) { c.clear_cardid(); }, "Header and ID should not be null for []: "},
      {"CSN type", [](auto& c) { c.mutable_header()->set_type(qnex::card::CARD_TYPE_CSN); },
       "SmartCard type should be ACCESS or SECURE: CARD_TYPE_CSN"},
      {"type without a name", [](auto& c) { c.mutable_header()->set_type(static_cast<qnex::card::Type>(8)); },
       "SmartCard type should be ACCESS or SECURE: 8"},
      {"5 fingerprint templates", [](auto& c) { c.mutable_header()->set_numoftemplate(5); },
       "Too many templates for [1 2 3]: 5 > 4"},
      {"5 face templates", [](auto& c) { c.mutable_header()->set_numoffacetemplate(5); },
       "Too many templates for [1 2 3]: 5 > 4"},
      {"fingerprint template of 385", [](auto& c) { c.mutable_header()->set_templatesize(385); },
       "Too large template size for [1 2 3]: 385 > 384"},
      {"face template of 384",
       [](auto& c) { c.mutable_header()->set_numoffacetemplate(1); },
       "Invalid template size for [1 2 3]: 384 > 552"},
      {"33-byte card id", [](auto& c) { c.set_cardid(Bytes(33, 1)); }, "Too long card ID for " + Ones(32) + "... (33 bytes): 33 > 32"},
      {"32-byte card id", [](auto& c) { c.set_cardid(Bytes(32, 1)); }, ""},
      {"31-byte PIN", [](auto& c) { c.mutable_credential()->set_pin(Bytes(31, 0)); },
       "Invalid PIN size for [1 2 3]: 31 != 32"},
      {"empty PIN", [](auto& c) { c.mutable_credential()->set_pin(""); }, ""},
      {"a third template", [](auto& c) { c.mutable_credential()->add_templates(Bytes(384, 'c')); },
       "Incorrect number of template for [1 2 3]: 2"},
      {"count without credential", [](auto& c) { c.clear_credential(); }, "Incorrect number of template for [1 2 3]: 2"},
      {"no count, no credential",
       [](auto& c) {
         c.mutable_header()->clear_templateCount();
         c.clear_credential();
       },
       ""},
      {"a short template", [](auto& c) { c.mutable_credential()->set_templates(1, Bytes(100, 'x')); },
       "Incorrect template size for [1 2 3]: 100 != 384"},
      {"templates checked without a count",
       [](auto& c) { c.mutable_header()->clear_templateCount(); c.mutable_credential()->set_templates(0, "x"); },
       "Incorrect template size for [1 2 3]: 1 != 384"},
      {"17 access groups",
       [](auto& c) {
         for (int i = 0; i < 17; ++i) c.mutable_accessondata()->add_accessgroupids(1);
       },
       "Too many access group IDs for [1 2 3]: 17 > 16"},
      {"16 access groups",
       [](auto& c) {
         for (int i = 0; i < 16; ++i) c.mutable_accessondata()->add_accessgroupids(1);
       },
       ""},
      {"two face templates",
       [](auto& c) {
         c.mutable_header()->set_numoffacetemplate(2);
         c.mutable_header()->set_templatesize(552);
         c.mutable_credential()->set_templates(0, Bytes(552, 'f'));
         c.mutable_credential()->set_templates(1, Bytes(552, 'g'));
       },
       ""},
      // The template area holds two face templates whole: a third is refused
      // rather than cut.
      {"three face templates",
       [](auto& c) {
         c.mutable_header()->set_numoffacetemplate(3);
         c.mutable_header()->set_templatesize(552);
         c.mutable_credential()->clear_templates();
         for (int i = 0; i < 3; ++i) c.mutable_credential()->add_templates(Bytes(552, 'f'));
       },
       "Too many face templates for [1 2 3]: 3 > 2"},
  };
  for (const auto& c : cases) {
    auto card = GoodCard();
    c.change(card);
    auto st = checkSmartCardData(&card);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      if (std::string(c.name) == "no card id")
        EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << st.error().Text();
      else
        EXPECT_EQ(st.error().Text(), c.error) << c.name;
      // Template bytes never reach a message.
      EXPECT_EQ(st.error().Text().find("aaaa"), std::string::npos) << c.name;
    }
  }
  auto none = checkSmartCardData(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Header and ID should not be null for []: <nil>");
}

TEST(SmartCardConversion, MessageToRecord) {
  auto card = GoodCard();
  card.set_cardid(Bytes(32, 7));
  auto* h = card.mutable_header();
  h->set_headercrc(0x12345);  // the writer computes both checksums
  h->set_issuecount(0x10001);
  h->set_duressmask(0x102);
  h->set_usealphanumericid(true);
  card.mutable_credential()->set_pin(Bytes(32, 9));
  auto* a = card.mutable_accessondata();
  a->add_accessgroupids(0x10005);
  a->add_accessgroupids(6);
  a->set_starttime(100);
  a->set_endtime(200);

  // Header values and access groups past their fields are refused, in order.
  EXPECT_EQ(convertToVL2SmartCard(card).error().Text(), "Too large issueCount: 65537 > 65535");
  h->set_issuecount(0xFFFF);
  EXPECT_EQ(convertToVL2SmartCard(card).error().Text(), "Too large duressMask: 258 > 255");
  h->set_duressmask(0xFF);
  EXPECT_EQ(convertToVL2SmartCard(card).error().Text(), "Too large access group ID: 65541 > 65535");
  a->set_accessgroupids(0, 0xFFFF);

  auto rr = convertToVL2SmartCard(card);
  ASSERT_TRUE(rr.has_value());
  const auto& r = *rr;
  EXPECT_EQ(r.Header.HDRCRC, 0);
  EXPECT_EQ(r.Header.CardType, 3);
  EXPECT_EQ(r.Header.NumOfTemplate, 2);
  EXPECT_EQ(r.Header.NumOfFaceTemplate, 0);
  EXPECT_EQ(r.Header.TemplateSize, 384);
  EXPECT_EQ(r.Header.IssueCount, 0xFFFF);
  EXPECT_EQ(r.Header.DuressMask, 0xFF);
  EXPECT_EQ(r.Header.UseAlphanumericID, 1);
  EXPECT_EQ(r.CardID, (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                     7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(r.Credentials.PIN[31], 9);
  EXPECT_EQ(r.Credentials.TemplateData[383], 'a');
  EXPECT_EQ(r.Credentials.TemplateData[384], 'b');
  EXPECT_EQ(r.Credentials.TemplateData[768], 0);
  EXPECT_EQ(r.AccessOnData.AccessGroupID[0], 0xFFFF);
  EXPECT_EQ(r.AccessOnData.AccessGroupID[1], 6);
  EXPECT_EQ(r.AccessOnData.AccessGroupID[2], 0);
  EXPECT_EQ(r.AccessOnData.EndTime, 200u);

  // A short card id from the start of the field; no credential, no PIN.
  auto small = GoodCard();
  small.clear_credential();
  small.mutable_header()->clear_templateCount();
  auto s = convertToVL2SmartCard(small);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->CardID[0], 1);
  EXPECT_EQ(s->CardID[2], 3);
  EXPECT_EQ(s->CardID[3], 0);
  EXPECT_EQ(s->Credentials.PIN, (std::array<std::uint8_t, 32>{}));

  // Face templates: the face count, at 552-byte steps.
  auto face = GoodCard();
  face.mutable_header()->set_numoffacetemplate(2);
  face.mutable_header()->set_templatesize(552);
  face.mutable_credential()->set_templates(0, Bytes(552, 'f'));
  face.mutable_credential()->set_templates(1, Bytes(552, 'g'));
  auto f = convertToVL2SmartCard(face);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Header.NumOfFaceTemplate, 2);
  EXPECT_EQ(f->Header.NumOfTemplate, 0);
  EXPECT_EQ(f->Credentials.TemplateData[551], 'f');
  EXPECT_EQ(f->Credentials.TemplateData[552], 'g');
  EXPECT_EQ(f->Credentials.TemplateData[1104], 0);
}

TEST(SmartCardConversion, RecordToMessage) {
  rec::VL2SmartCardData r;
  r.Header = {1, 2, 2, 0, 552, 3, 4, 5, 2, 6, 2, 0};
  r.Credentials.TemplateData.fill('x');
  r.AccessOnData.AccessGroupID[3] = 9;
  r.AccessOnData.AccessGroupID[15] = 10;
  auto c = convertToSmartCard(r);
  EXPECT_EQ(c.header().templateCount_case(), qnex::card::SmartCardHeader::kNumOfFaceTemplate);
  EXPECT_EQ(c.header().numoffacetemplate(), 2u);
  EXPECT_FALSE(c.header().usealphanumericid()) << "only exactly 1 is true";
  ASSERT_EQ(c.credential().templates_size(), 2);
  EXPECT_EQ(c.credential().templates(1).size(), 552u);
  EXPECT_EQ(c.cardid().size(), 32u);
  EXPECT_EQ(c.credential().pin().size(), 32u);
  EXPECT_EQ(std::vector<std::uint32_t>(c.accessondata().accessgroupids().begin(), c.accessondata().accessgroupids().end()),
            (std::vector<std::uint32_t>{9, 10}));

  // Both counts set: the fingerprint templates win.
  r.Header.NumOfTemplate = 3;
  r.Header.TemplateSize = 384;
  c = convertToSmartCard(r);
  EXPECT_EQ(c.header().templateCount_case(), qnex::card::SmartCardHeader::kNumOfTemplate);
  EXPECT_EQ(c.credential().templates_size(), 3);

  // Counts beyond the area yield only the templates that lie whole in it.
  r.Header.NumOfTemplate = 200;
  r.Header.TemplateSize = 500;
  c = convertToSmartCard(r);
  EXPECT_EQ(c.header().numoftemplate(), 200u);
  EXPECT_EQ(c.credential().templates_size(), 3);
  r.Header.TemplateSize = 0;
  EXPECT_EQ(convertToSmartCard(r).credential().templates_size(), 0);

  // Neither count: no member of the one-of.
  r.Header.NumOfTemplate = 0;
  r.Header.NumOfFaceTemplate = 0;
  EXPECT_EQ(convertToSmartCard(r).header().templateCount_case(), qnex::card::SmartCardHeader::TEMPLATECOUNT_NOT_SET);
}

TEST(BlacklistConversion, IdsAtTheEndOfTheField) {
  qnex::card::BlacklistItem item;
  item.set_cardid("\x01\x02\x03");
  item.set_issuecount(65536);
  EXPECT_EQ(convertToVL2Blacklist(item).error().Text(), "Too large issueCount: 65536 > 65535");
  item.set_issuecount(65535);
  auto r = *convertToVL2Blacklist(item);
  std::array<std::uint8_t, 32> want{};
  want[29] = 1, want[30] = 2, want[31] = 3;
  EXPECT_EQ(r.CardID, want);
  EXPECT_EQ(r.IssueCount, 65535);
  auto back = convertToBlacklist(r);
  EXPECT_EQ(back.cardid(), std::string(29, '\0') + "\x01\x02\x03");
  EXPECT_EQ(back.issuecount(), 65535u);

  google::protobuf::RepeatedPtrField<qnex::card::BlacklistItem> items;
  items.Add()->set_cardid(Bytes(32, 1));
  EXPECT_TRUE(checkBlacklist(items).has_value());
  items.Add()->set_cardid("\x05" + Bytes(32, 0));
  auto st = checkBlacklist(items);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().substr(0, 20), "Too long card ID for");
  EXPECT_EQ(st.error().Text().substr(st.error().Text().size() - 9), ": 33 > 32");

  // An id of no bytes, or of zero bytes only, is the empty field: no card.
  items.Clear();
  items.Add()->set_cardid("\x01");
  items.Add()->set_cardid("");
  EXPECT_EQ(checkBlacklist(items).error().Text(), "Card ID is empty");
  items.Mutable(1)->set_cardid(Bytes(32, 0));
  EXPECT_EQ(convertToVL2Blacklists(items).error().Text(),
            "Card ID holds only zero bytes: [0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]");
  items.Mutable(1)->set_cardid(std::string("\0\x01", 2));
  auto both = convertToVL2Blacklists(items);
  ASSERT_TRUE(both) << "one card, with or without a zero before it";
  EXPECT_EQ((*both)[0], (*both)[1]);
}

TEST(CardConfigConversion, ToRecords) {
  qnex::card::CardConfig c;
  c.set_byteorder(static_cast<qnex::card::CardByteOrder>(0x101));
  c.set_formatid(77);
  c.set_cipher(true);
  c.mutable_mifareconfig()->set_primarykey("\x01\x02\x03");
  c.mutable_mifareconfig()->set_startblockindex(65536);
  c.mutable_desfireconfig()->set_appid("abcdef");
  c.mutable_desfireconfig()->set_fileid(0x1FF);
  // Every value past its field is refused, the first in the record's order.
  EXPECT_EQ(convertToVL2CardConfig(c).error().Text(), "Too large byteOrder: 257 > 255");
  c.set_byteorder(static_cast<qnex::card::CardByteOrder>(1));
  EXPECT_EQ(convertToVL2CardConfig(c).error().Text(), "Too large Mifare startBlockIndex: 65536 > 65535");
  c.mutable_mifareconfig()->set_startblockindex(65535);
  EXPECT_EQ(convertToVL2CardConfig(c).error().Text(), "DESFire appID is too long: 6 > 3");
  c.mutable_desfireconfig()->set_appid("abc");
  EXPECT_EQ(convertToVL2CardConfig(c).error().Text(), "Too large DESFire fileID: 511 > 255");
  c.mutable_desfireconfig()->set_fileid(0xFF);
  auto converted = convertToVL2CardConfig(c);
  ASSERT_TRUE(converted.has_value());
  auto [card, seos] = *converted;
  EXPECT_EQ(card.ByteOrder, 1);
  EXPECT_EQ(card.FormatID, 77u);
  EXPECT_EQ(card.Cipher, 1);
  EXPECT_EQ(card.Mifare.PrimaryKey, (std::array<std::uint8_t, 6>{1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(card.Mifare.StartBlockIndex, 65535);
  EXPECT_EQ(card.DESFire.AppID, (std::array<std::uint8_t, 3>{'a', 'b', 'c'}));
  EXPECT_EQ(card.DESFire.FileID, 0xFF);
  EXPECT_EQ(card.IClass, proto::command::config::data::VL2IClassCard{}) << "an absent section stays zero";
  EXPECT_FALSE(seos.has_value()) << "no SEOSConfig, no SEOS record";

  auto* s = c.mutable_seosconfig();
  for (std::uint32_t i = 1; i <= 10; ++i) s->add_oiddataobjectid(i);
  s->add_sizedataobject(0x10002);
  s->add_sizedataobject(3);
  EXPECT_EQ(convertToVL2CardConfig(c).error().Text(), "Too many SEOS OIDDataObjectIDs: 10 > 8");
  s->mutable_oiddataobjectid()->Truncate(8);
  EXPECT_EQ(convertToVL2CardConfig(c).error().Text(), "Too large SEOS sizeDataObject: 65538 > 65535");
  s->set_sizedataobject(0, 2);
  auto converted2 = convertToVL2CardConfig(c);
  ASSERT_TRUE(converted2.has_value());
  auto [card2, seos2] = *converted2;
  ASSERT_TRUE(seos2.has_value());
  EXPECT_EQ(seos2->SEOS.OIDDataObjectID, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(seos2->SEOS.SizeDataObject, (std::array<std::uint16_t, 8>{2, 3, 0, 0, 0, 0, 0, 0}));

  // Back: keys at their record length, SEOS only when read.
  auto msg = convertToCardConfig(card, nullptr);
  EXPECT_EQ(msg.mifareconfig().primarykey(), std::string("\x01\x02\x03\0\0\0", 6));
  EXPECT_EQ(msg.desfireconfig().primarykey().size(), 16u);
  EXPECT_TRUE(msg.has_iclassconfig());
  EXPECT_FALSE(msg.has_seosconfig());
  msg = convertToCardConfig(card2, &*seos2);
  ASSERT_TRUE(msg.has_seosconfig());
  EXPECT_EQ(msg.seosconfig().oiddataobjectid_size(), 8);
  EXPECT_EQ(msg.seosconfig().oidadf().size(), 13u);
  EXPECT_EQ(msg.seosconfig().sizedataobject(0), 2u);
}

TEST(Card1xConfig, ValidationInOrder) {
  struct Case {
    const char* name;
    std::function<void(qnex::card::Card1XConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, ""},
      {"no primary key", [](auto& c) { c.clear_primarykey(); }, "Primary key should not be null"},
      {"secondary key wanted", [](auto& c) { c.set_usesecondarykey(true); },
       "Secondary key should not be null when UseSecondaryKey is true"},
      {"5 templates", [](auto& c) { c.set_numoftemplate(5); }, "Too many template: 5 > 4"},
      {"no start blocks",
       [](auto& c) {
         c.set_numoftemplate(1);
         c.clear_templatestartblocks();
       },
       "TemplateStartBlocks should not be null when NumOfTemplate > 0"},
      {"2 templates, 3 blocks", [](auto& c) { c.set_numoftemplate(2); }, "Invalid number of starting blocks: 2 != 3"},
      {"no templates, blocks ignored", [](auto& c) { c.set_numoftemplate(0); }, ""},
  };
  for (const auto& c : cases) {
    qnex::card::Card1XConfig cfg;
    cfg.set_primarykey("\x01\x02");
    cfg.set_numoftemplate(3);
    for (std::uint32_t b : {4u, 8u, 12u}) cfg.add_templatestartblocks(b);
    c.change(cfg);
    auto st = validate1xConfig(&cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
  auto none = validate1xConfig(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Card1x config should not be null");
}

TEST(Card1xConfig, Conversions) {
  qnex::card::Card1XConfig cfg;
  cfg.set_disabled(true);
  cfg.set_primarykey("\x01\x02\x03\x04\x05\x06\x07");
  cfg.set_numoftemplate(0);
  cfg.add_templatestartblocks(99);
  // A key cut to its field would be another key.
  EXPECT_EQ(convertToVL1CardConfig(cfg).error().Text(), "primary key is too long: 7 > 6");
  cfg.set_primarykey("\x01\x02\x03\x04\x05\x06");
  auto r = *convertToVL1CardConfig(cfg);
  EXPECT_EQ(r.MagicNO, 0x1F1F1F1Fu);
  EXPECT_EQ(r.Disabled, 1u);
  EXPECT_EQ(r.PrimaryKey, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.SecondaryKey, (std::array<std::uint8_t, 6>{}));
  EXPECT_EQ(r.TemplateStartBlock, (std::array<std::uint32_t, 4>{})) << "no template, no start block";

  // A device that reports 7 templates: four start blocks.
  r.NumOfTemplate = 7;
  r.TemplateStartBlock = {1, 2, 3, 4};
  r.UseCSNOnly = 2;
  auto back = convertToCard1xConfig(r);
  EXPECT_EQ(back.numoftemplate(), 7u);
  EXPECT_EQ(back.templatestartblocks_size(), 4);
  EXPECT_FALSE(back.usecsnonly());
  EXPECT_TRUE(back.disabled());
  EXPECT_EQ(back.primarykey().size(), 6u);
}

TEST(QRConfigConversion, BothWays) {
  qnex::card::QRConfig c;
  c.set_useqrcode(true);
  c.set_scantimeout(300);
  c.set_treatascsn(true);
  EXPECT_EQ(convertToVL2BarcodeConfig(c).error().Text(), "Too large scanTimeout: 300 > 255");
  c.set_scantimeout(44);
  auto r = *convertToVL2BarcodeConfig(c);
  EXPECT_EQ(r.UseBarcode, 1);
  EXPECT_EQ(r.ScanTimeout, 44);
  EXPECT_EQ(r.BypassData, 0);
  EXPECT_EQ(r.TreatAsCSN, 1);
  r.BypassData = 2;
  auto back = convertToQRConfig(r);
  EXPECT_TRUE(back.useqrcode());
  EXPECT_EQ(back.scantimeout(), 44u);
  EXPECT_FALSE(back.bypassdata());
}

}  // namespace
}  // namespace relvane::gateway::service::card::impl
