// A device's matching request as the subscriber receives it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/service/server/impl/convert.h"

namespace relvane::gateway::service::server::impl {
namespace {

namespace data = proto::command::server::data;
using util::conv::Bytes;

// Takes a view so that zero bytes inside the text survive. A plain literal would end at its first
// zero, so callers with embedded zeros pass a std::string built with an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fills just the part common to all requests. The caller then sets the one payload that belongs to
// the type. 65535 shows that the highest 16-bit sequence number comes through unchanged.
data::VL2ServerRequest Make(data::RequestType type) {
  return data::VL2ServerRequest{.ReqType = type, .DeviceID = 9, .SeqNO = 65535};
}

// Data has two meanings, chosen by IsCard: raw card bytes, or a user ID as text. The field that
// was not chosen must stay empty, so a subscriber cannot mistake one for the other.
TEST(ServerConvertTest, VerifyCarriesCardDataOrUserID) {
  auto card = Make(data::RequestType::Verify);
  card.VerifyReq = data::VL2VerifyRequest{.IsCard = true, .CardType = 10, .Data = Bytes{0, 1, 0, 2}};
  auto c = convertToServerRequest(card);
  EXPECT_EQ(c.reqtype(), qnex::server::VERIFY_REQUEST);
  EXPECT_EQ(c.deviceid(), 9u);
  EXPECT_EQ(c.seqno(), 65535u);
  EXPECT_TRUE(c.verifyreq().iscard());
  EXPECT_EQ(c.verifyreq().cardtype(), qnex::card::CARD_TYPE_WIEGAND);
  // The length of 4 is needed because the data starts with a zero byte; without it the expected
  // string would be empty. Card data is binary and keeps its zeros.
  EXPECT_EQ(c.verifyreq().carddata(), std::string("\0\1\0\2", 4));
  EXPECT_EQ(c.verifyreq().userid(), "");
  EXPECT_FALSE(c.has_identifyreq() || c.has_globalapbreq() || c.has_userphrasereq());

  auto user = Make(data::RequestType::Verify);
  // As text, the same field ends at the first zero byte: of the five bytes ab, zero, cd, the user
  // ID is "ab" and the rest is dropped.
  user.VerifyReq = data::VL2VerifyRequest{.IsCard = false, .CardType = 3, .Data = B(std::string("ab\0cd", 5))};
  auto u = convertToServerRequest(user);
  EXPECT_FALSE(u.verifyreq().iscard());
  EXPECT_EQ(u.verifyreq().cardtype(), qnex::card::CARD_TYPE_ACCESS);
  EXPECT_EQ(u.verifyreq().userid(), "ab");
  EXPECT_EQ(u.verifyreq().carddata(), "");
}

TEST(ServerConvertTest, TextsOfEveryKind) {
  std::string full32(32, 'x');
  // Three letters and 29 zeros make 32 bytes, the width of the first ID field. What a case appends
  // therefore starts exactly where the second ID begins.
  std::string first = std::string("one") + std::string(29, '\0');
  struct Case {
    std::string name;
    data::RequestType type;
    bool dual;
    Bytes data;
    std::vector<std::string> texts;
  };
  // A full field of 32 bytes has no terminator and is read whole. The byte 0xFF is not valid
  // UTF-8, which a protobuf string field requires, so it becomes U+FFFD, the bytes EF BF BD. The
  // expected literal is split before the b because the hex escape would otherwise swallow it.
  std::vector<Case> cases = {
      {"APB single ignores what follows", data::RequestType::APB, false, B(first + "two"), {"one"}},
      {"APB dual, nothing after the field", data::RequestType::APB, true, B(first), {"one", ""}},
      {"APB dual", data::RequestType::APB, true, B(first + std::string("two\0zz", 6)), {"one", "two"}},
      {"APB first id without a zero byte", data::RequestType::APB, false, B(full32), {full32}},
      {"phrase", data::RequestType::UserPhrase, false, B(std::string("u-1\0junk", 8)), {"u-1"}},
      {"ill-formed text replaced", data::RequestType::UserPhrase, false, Bytes{'a', 0xFF, 'b'}, {"a\xEF\xBF\xBD" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Make(c.type);
    std::vector<std::string> got;
    // Both kinds end up in one list of texts. An APB request gives one ID, or two when dual, even
    // if the second is empty; a phrase request gives exactly one.
    if (c.type == data::RequestType::APB) {
      r.APBReq = data::VL2APBRequest{.IsDual = c.dual, .Data = c.data};
      auto m = convertToServerRequest(r);
      EXPECT_EQ(m.reqtype(), qnex::server::GLOBAL_APB_REQUEST);
      got.assign(m.globalapbreq().userids().begin(), m.globalapbreq().userids().end());
    } else {
      r.UserPhraseReq = data::VL2UserPhraseRequest{.UserID = c.data};
      auto m = convertToServerRequest(r);
      EXPECT_EQ(m.reqtype(), qnex::server::USER_PHRASE_REQUEST);
      got.push_back(m.userphrasereq().userid());
    }
    EXPECT_EQ(got, c.texts);
  }
}

TEST(ServerConvertTest, IdentifyAndUnknownKind) {
  auto r = Make(data::RequestType::Identify);
  r.IdentifyReq = data::VL2IdentifyRequest{.TemplateFormat = 2, .Data = Bytes{0, 0, 7}};
  auto m = convertToServerRequest(r);
  EXPECT_EQ(m.identifyreq().templateformat(), qnex::finger::TEMPLATE_FORMAT_ANSI);
  // Template data is binary like card data, so the leading zeros must survive.
  EXPECT_EQ(m.identifyreq().templatedata(), std::string("\0\0\7", 3));

  // No type is set, so the default one applies. The request is still delivered with its device ID,
  // but with NO_REQUEST and without any of the four payloads.
  auto none = convertToServerRequest(data::VL2ServerRequest{.DeviceID = 1, .SeqNO = 2});
  EXPECT_EQ(none.reqtype(), qnex::server::NO_REQUEST);
  EXPECT_EQ(none.deviceid(), 1u);
  EXPECT_FALSE(none.has_verifyreq() || none.has_identifyreq() || none.has_globalapbreq() || none.has_userphrasereq());
}

}  // namespace
}  // namespace relvane::gateway::service::server::impl
