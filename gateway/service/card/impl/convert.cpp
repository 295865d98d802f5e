/*
 * Checks smart card and blacklist messages and converts them to and from the fixed-size records
 * used on cards and devices. For a smart card, the check has to run before the conversion, which
 * repeats only part of its limits. The blacklist conversion runs its own check first. Building a
 * record collects failures in a Checked, while reading one back accepts whatever it holds and only
 * guards against running past the template area. Ids, PINs and templates are raw bytes throughout
 * and may contain zeros.
 */
#include "gateway/service/card/impl/convert.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "gateway/service/message_text.h"
#include "gateway/service/reject.h"
#include "util/conv/quote.h"
#include "util/log/log.h"

namespace relvane::gateway::service::card::impl {

using proto::command::card::data::kCardIDSize;
using proto::command::card::data::VL2Blacklist;
using proto::command::card::data::VL2SmartCardCredentials;
using proto::command::card::data::VL2SmartCardData;
using proto::command::card::data::VL2SmartCardHeader;

namespace {

// The limits come from the message definition and are given the unsigned type of the counts and
// sizes they are compared with.
constexpr std::uint32_t kMaxTemplates = qnex::card::MAX_TEMPLATES;
constexpr std::uint32_t kMaxTemplateSize = qnex::card::DEFAULT_TEMPLATE_SIZE;
constexpr std::uint32_t kFaceTemplateSize = qnex::card::FACE_TEMPLATE_SIZE;
constexpr std::size_t kPINSize = VL2SmartCardCredentials::kPINSize;
constexpr std::size_t kTemplateArea = VL2SmartCardCredentials::kTemplateAreaSize;
constexpr std::size_t kMaxAccessGroups = proto::command::card::data::VL2AccessOnCardData::kMaxAccessGroups;
// Face templates the template area holds whole.
constexpr std::uint32_t kMaxFaceTemplates = kTemplateArea / kFaceTemplateSize;

// A protobuf enum may carry a number without a name. Type_Name would return an empty string for
// it, so the number itself is shown.
std::string TypeName(int type) {
  return qnex::card::Type_IsValid(type) ? qnex::card::Type_Name(static_cast<qnex::card::Type>(type))
                                        : std::to_string(type);
}

// The two counts share a oneof, so at most one of FingerCount and FaceCount is nonzero for a given
// header. The callers rely on this.
std::uint32_t FingerCount(const qnex::card::SmartCardHeader& h) {
  return h.templateCount_case() == qnex::card::SmartCardHeader::kNumOfTemplate ? h.numoftemplate() : 0;
}
std::uint32_t FaceCount(const qnex::card::SmartCardHeader& h) {
  return h.templateCount_case() == qnex::card::SmartCardHeader::kNumOfFaceTemplate ? h.numoffacetemplate() : 0;
}

}  // namespace

std::string BytesText(const std::string& bytes) { return util::conv::QuoteBytes(bytes); }

util::err::Status checkSmartCardData(const qnex::card::SmartCardData* card) {
  // Built before the null test because the first rejection already needs an id text, even when
  // there is no card.
  const std::string id = card ? BytesText(card->cardid()) : "[]";
  if (!card || !card->has_header() || card->cardid().empty()) {
    const std::string header = card && card->has_header() ? MessageText(card->header()) : "<nil>";
    return Reject(fmt::format("Header and ID should not be null for {}: {}", id, header));
  }
  const auto& h = card->header();
  if (h.type() != qnex::card::CARD_TYPE_ACCESS && h.type() != qnex::card::CARD_TYPE_SECURE)
    return Reject(fmt::format("SmartCard type should be ACCESS or SECURE: {}", TypeName(h.type())));
  // From here on, a nonzero value also tells which kind of template the card claims to carry.
  const std::uint32_t fingers = FingerCount(h);
  const std::uint32_t faces = FaceCount(h);
  if (fingers > kMaxTemplates)
    return Reject(fmt::format("Too many templates for {}: {} > {}", id, fingers, kMaxTemplates));
  if (faces > kMaxTemplates) return Reject(fmt::format("Too many templates for {}: {} > {}", id, faces, kMaxTemplates));
  // Fingerprint templates may be smaller than the limit, whereas face templates must have exactly
  // one size. With a count of zero, the size is not tested in either case.
  if (fingers != 0 && h.templatesize() > kMaxTemplateSize)
    return Reject(fmt::format("Too large template size for {}: {} > {}", id, h.templatesize(), kMaxTemplateSize));
  if (faces != 0 && h.templatesize() != kFaceTemplateSize)
    return Reject(fmt::format("Invalid template size for {}: {} > {}", id, h.templatesize(), kFaceTemplateSize));
  if (card->cardid().size() > kCardIDSize)
    return Reject(fmt::format("Too long card ID for {}: {} > {}", id, card->cardid().size(), kCardIDSize));
  // An empty PIN means that none is given and passes. Any other PIN must fill the field exactly.
  if (card->has_credential() && !card->credential().pin().empty() && card->credential().pin().size() != kPINSize)
    return Reject(fmt::format("Invalid PIN size for {}: {} != {}", id, card->credential().pin().size(), kPINSize));
  const std::uint32_t count = fingers ? fingers : faces;
  const int templates = card->has_credential() ? card->credential().templates_size() : 0;
  // The header's count must match the list: a count of 2 with one template, or with no credential
  // at all, is refused. A count of 0 skips this test. The comparison helper is used because one
  // side is signed and the other is not.
  if (count != 0 && (templates == 0 || std::cmp_not_equal(templates, count)))
    return Reject(fmt::format("Incorrect number of template for {}: {}", id, count));
  if (card->has_credential()) {
    // Templates are later placed at multiples of templateSize, so a shorter or longer one would
    // leave a gap or run into its neighbour.
    for (const auto& t : card->credential().templates())
      if (t.size() != h.templatesize())
        return Reject(fmt::format("Incorrect template size for {}: {} != {}", id, t.size(), h.templatesize()));
  }
  if (card->has_accessondata() && static_cast<std::size_t>(card->accessondata().accessgroupids_size()) > kMaxAccessGroups)
    return Reject(fmt::format("Too many access group IDs for {}: {} > {}", id,
                              card->accessondata().accessgroupids_size(), kMaxAccessGroups));
  // Only two face templates fit the card's template area whole; a third
  // would be cut and a fourth would lie beyond the card's data.
  if (faces > kMaxFaceTemplates)
    return Reject(fmt::format("Too many face templates for {}: {} > {}", id, faces, kMaxFaceTemplates));
  return {};
}

// Expects a card that passed checkSmartCardData. Values too large for their record fields are
// still caught here, through the Checked.
util::err::Result<VL2SmartCardData> convertToVL2SmartCard(const qnex::card::SmartCardData& card) {
  VL2SmartCardData rec;
  const auto& h = card.header();
  auto& hdr = rec.Header;
  Checked in;
  // The checksums are left to the card's writer, which computes both over
  // the record; the client's values never reach the card.
  in.Set(hdr.CardType, "type", h.type());
  in.Set(hdr.TemplateSize, "templateSize", h.templatesize());
  in.Set(hdr.IssueCount, "issueCount", h.issuecount());
  in.Set(hdr.DuressMask, "duressMask", h.duressmask());
  in.Set(hdr.CardAuthMode, "cardAuthMode", h.cardauthmode());
  in.Set(hdr.CardAuthModeEx, "cardAuthModeEx", h.cardauthmodeex());
  hdr.UseAlphanumericID = h.usealphanumericid() ? 1 : 0;
  // The size decides which count is written, and the other keeps its initial value. The check ties
  // face templates to this exact size, so a face count takes this branch.
  if (h.templatesize() == kFaceTemplateSize)
    in.Set(hdr.NumOfFaceTemplate, "numOfFaceTemplate", FaceCount(h));
  else
    in.Set(hdr.NumOfTemplate, "numOfTemplate", FingerCount(h));
  in.SetBytes(rec.CardID, "Card ID", card.cardid());

  if (card.has_credential()) {
    const auto& cred = card.credential();
    in.SetBytes(rec.Credentials.PIN, "PIN", cred.pin());
    // Template i at i x templateSize; the check before keeps them within the area.
    auto place = [&](std::uint32_t n) {
      // Bounded by the header's count and by the list's length, so a count larger than the list
      // cannot index past its end.
      for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(cred.templates_size()); ++i) {
        // The offset comes from the declared size, not from the template's own length: with size
        // 300, template 0 starts at 0 and template 1 at 300.
        const std::size_t at = i * h.templatesize();
        const auto& t = At(cred.templates(), i);
        // The copy below has no bounds of its own, so the end position is tested first. Leaving
        // the lambda is enough, since the failure is kept in the Checked.
        if (at + t.size() > kTemplateArea) {
          in.Check(util::err::Fail(util::err::Errorf("Too large templates for {}: {} > {}", BytesText(card.cardid()),
                                                     at + t.size(), kTemplateArea)));
          return;
        }
        std::copy(t.begin(), t.end(), rec.Credentials.TemplateData.begin() + static_cast<std::ptrdiff_t>(at));
      }
    };
    // Both calls start at offset 0, which works because the header step above filled only one of
    // the two counts. The header must therefore be converted before the templates.
    place(hdr.NumOfTemplate);
    place(hdr.NumOfFaceTemplate);
  }

  if (card.has_accessondata()) {
    const auto& a = card.accessondata();
    rec.AccessOnData.StartTime = a.starttime();
    rec.AccessOnData.EndTime = a.endtime();
    const auto n = in.Count("access group IDs", a.accessgroupids(), kMaxAccessGroups);
    // Slots from n onwards keep their initial value. On the way back, a slot of 0 is read as no
    // group.
    for (std::size_t i = 0; i < n; ++i)
      in.Set(rec.AccessOnData.AccessGroupID[i], "access group ID", At(a.accessgroupids(), i));
  }
  // The level is tested first so that the header texts are not built when nobody will see them.
  if (in.ok() && util::log::Enabled(util::log::Level::Debug))
    util::log::DebugLogger.Printf("{} => {:+}", MessageText(h), hdr);
  return std::move(in).Finish(std::move(rec));
}

qnex::card::SmartCardData convertToSmartCard(const VL2SmartCardData& rec) {
  qnex::card::SmartCardData card;
  const auto& hdr = rec.Header;
  auto* h = card.mutable_header();
  // The checksums are passed on to the client as the record holds them, and are not compared with
  // its content here.
  h->set_headercrc(hdr.HDRCRC);
  h->set_cardcrc(hdr.CardCRC);
  h->set_type(static_cast<qnex::card::Type>(hdr.CardType));
  h->set_templatesize(hdr.TemplateSize);
  h->set_issuecount(hdr.IssueCount);
  h->set_duressmask(hdr.DuressMask);
  h->set_cardauthmode(hdr.CardAuthMode);
  h->set_cardauthmodeex(hdr.CardAuthModeEx);
  h->set_usealphanumericid(hdr.UseAlphanumericID == 1);
  std::uint32_t count = 0;
  // The message can carry only one of the counts, as setting one clears the other. If a record has
  // both, the fingerprint count wins, and templates are cut out by that count.
  if (hdr.NumOfTemplate != 0) {
    h->set_numoftemplate(hdr.NumOfTemplate);
    count = hdr.NumOfTemplate;
  } else if (hdr.NumOfFaceTemplate != 0) {
    h->set_numoffacetemplate(hdr.NumOfFaceTemplate);
    count = hdr.NumOfFaceTemplate;
  }

  // The id and the PIN come back at the full length of their fields, zeros included, so a shorter
  // value does not return at the length it was sent with.
  card.set_cardid(std::string(rec.CardID.begin(), rec.CardID.end()));
  auto* cred = card.mutable_credential();
  cred->set_pin(std::string(rec.Credentials.PIN.begin(), rec.Credentials.PIN.end()));
  // Only templates that lie whole within the area; a size of 0 gives none.
  const std::size_t size = hdr.TemplateSize;
  for (std::uint32_t i = 0; i < count && size != 0; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * size;
    // Later templates start even further along, so once one does not fit, the loop can stop.
    if (at + size > kTemplateArea) break;
    const auto* p = rec.Credentials.TemplateData.data() + at;
    cred->add_templates(std::string(p, p + size));
  }

  // The access part is marked as present even when the record has no groups. Zero slots are left
  // out and the rest close up: 5, 0, 7 becomes 5, 7.
  auto* access = card.mutable_accessondata();
  for (auto g : rec.AccessOnData.AccessGroupID)
    if (g != 0) access->add_accessgroupids(g);
  access->set_starttime(rec.AccessOnData.StartTime);
  access->set_endtime(rec.AccessOnData.EndTime);
  if (util::log::Enabled(util::log::Level::Debug))
    util::log::DebugLogger.Printf("{:+} => {}", hdr, h->ShortDebugString());
  return card;
}

util::err::Status checkBlacklist(const google::protobuf::RepeatedPtrField<qnex::card::BlacklistItem>& items) {
  // Stops at the first bad item, so only that one is reported. An empty list passes.
  for (const auto& item : items) {
    const auto& id = item.cardid();
    if (id.size() > kCardIDSize)
      return Reject(fmt::format("Too long card ID for {}: {} > {}", BytesText(id), id.size(), kCardIDSize));
    // The field is zero where an id does not reach: an id of no bytes, or of
    // zero bytes only, is the empty field and names no card.
    if (id.empty()) return Reject("Card ID is empty");
    // The character overload is needed here: a string literal holding only a zero would count as
    // an empty set of characters.
    if (id.find_first_not_of('\0') == std::string::npos)
      return Reject(fmt::format("Card ID holds only zero bytes: {}", util::conv::QuoteBytes(id)));
  }
  return {};
}

// An issue count above 65535 does not fit the 16-bit field and fails the item instead of being
// cut.
util::err::Result<VL2Blacklist> convertToVL2Blacklist(const qnex::card::BlacklistItem& item) {
  VL2Blacklist rec;
  if (auto count = Narrow<std::uint16_t>("issueCount", item.issuecount()))
    rec.IssueCount = *count;
  else
    return util::err::Fail(count.error());
  // Checked before: at most 32 bytes, placed at the end of the field.
  const auto& id = item.cardid();
  // A 4-byte id fills bytes 28 to 31 of the 32-byte field. The minimum keeps the copy within the
  // field even for an id that was not checked.
  const std::size_t n = std::min(id.size(), kCardIDSize);
  std::copy_n(id.end() - static_cast<std::ptrdiff_t>(n), n, rec.CardID.end() - static_cast<std::ptrdiff_t>(n));
  return rec;
}

qnex::card::BlacklistItem convertToBlacklist(const VL2Blacklist& rec) {
  qnex::card::BlacklistItem item;
  // Gives all 32 bytes, leading zeros included. Sending this id back fills the field with the same
  // bytes, so an entry that was read can be used to delete it.
  item.set_cardid(std::string(rec.CardID.begin(), rec.CardID.end()));
  item.set_issuecount(rec.IssueCount);
  return item;
}

util::err::Result<proto::command::card::Blacklist> convertToVL2Blacklists(
    const google::protobuf::RepeatedPtrField<qnex::card::BlacklistItem>& items) {
  // Must come before the conversion, which would keep just the last 32 bytes of a longer id and so
  // could name a different card.
  if (auto st = checkBlacklist(items); !st) return util::err::Fail(st.error());
  // The device keeps one entry per card: the key is the whole field, named by
  // the id's bytes without the zeros before it.
  return RecordsOnce("Card ID", items, convertToVL2Blacklist, [](const VL2Blacklist& r) {
    const std::string_view field(reinterpret_cast<const char*>(r.CardID.data()), r.CardID.size());
    // Ids 00 12 and 12 share the key 12, as both fill the field alike. For a field of zeros the
    // search finds nothing, and the minimum then gives an empty key where substr would otherwise
    // throw.
    return BytesKey{std::string(field.substr(std::min(field.find_first_not_of('\0'), field.size())))};
  });
}

}  // namespace relvane::gateway::service::card::impl
