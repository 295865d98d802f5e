/*
 * Translates card, 1x card and QR settings between protobuf messages and fixed-layout device
 * records. Reading a record cannot fail: byte arrays become strings of the full field length and
 * flag bytes become bools. Writing one goes through a local Checked, which remembers the first
 * value that does not fit while the remaining lines still run, and Finish then yields either the
 * complete record or that failure. The 1x path has a separate validation step that belongs before
 * its conversion, because the conversion does not repeat the checks on counts and missing keys.
 */
#include "gateway/service/card/impl/convert_config.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/log/log.h"

namespace relvane::gateway::service::card::impl {

namespace {

// Copies all N bytes, zeros included, so a key that was padded when written comes back at field
// length and still fits when sent again.
template <std::size_t N>
std::string Text(const std::array<std::uint8_t, N>& a) {
  return std::string(a.begin(), a.end());
}

// Writes exactly 1 or 0. The reading side tests for == 1, so a stored 2 would read as false.
std::uint8_t Flag(bool b) { return b ? 1 : 0; }

}  // namespace

// A null seos leaves seosConfig absent from the message, which the opposite conversion takes as no
// SEOS record.
qnex::card::CardConfig convertToCardConfig(const data::VL2CardConfig& card, const data::VL2CardConfigEx* seos) {
  qnex::card::CardConfig c;
  c.set_byteorder(static_cast<qnex::card::CardByteOrder>(card.ByteOrder));
  c.set_usewiegandformat(card.UseWiegandFormat == 1);
  c.set_datatype(static_cast<qnex::card::CardDataType>(card.DataType));
  c.set_usesecondarykey(card.UseSecondaryKey == 1);
  c.set_formatid(card.FormatID);
  c.set_cipher(card.Cipher == 1);
  c.set_smartcardbyteorder(static_cast<qnex::card::CardByteOrder>(card.SmartCardByteOrder));

  // Calling mutable_ marks the submessage as present even when its fields are all zero, so the
  // Mifare, iClass and DESFire parts are set in every result.
  auto* mifare = c.mutable_mifareconfig();
  mifare->set_primarykey(Text(card.Mifare.PrimaryKey));
  mifare->set_secondarykey(Text(card.Mifare.SecondaryKey));
  mifare->set_startblockindex(card.Mifare.StartBlockIndex);

  auto* iclass = c.mutable_iclassconfig();
  iclass->set_primarykey(Text(card.IClass.PrimaryKey));
  iclass->set_secondarykey(Text(card.IClass.SecondaryKey));
  iclass->set_startblockindex(card.IClass.StartBlockIndex);

  auto* des = c.mutable_desfireconfig();
  des->set_primarykey(Text(card.DESFire.PrimaryKey));
  des->set_secondarykey(Text(card.DESFire.SecondaryKey));
  des->set_appid(Text(card.DESFire.AppID));
  des->set_fileid(card.DESFire.FileID);
  des->set_encryptiontype(static_cast<qnex::card::DESFireEncryptionType>(card.DESFire.EncryptionType));
  des->set_operationmode(static_cast<qnex::card::DESFireOperationMode>(card.DESFire.OperationMode));

  if (seos) {
    const auto& s = seos->SEOS;
    auto* out = c.mutable_seosconfig();
    out->set_oidadf(Text(s.OIDADF));
    out->set_sizeadf(s.SizeADF);
    // Both lists receive every array slot, unused ones included, so their length equals the array
    // capacity and passes the Count check on the way back.
    for (auto v : s.OIDDataObjectID) out->add_oiddataobjectid(v);
    for (auto v : s.SizeDataObject) out->add_sizedataobject(v);
    out->set_primarykeyauth(Text(s.PrimaryKeyAuth));
    out->set_secondarykeyauth(Text(s.SecondaryKeyAuth));
  }
  return c;
}

// Values are written in order, and that order decides which failure is reported when several do
// not fit.
util::err::Result<CardConfigs> convertToVL2CardConfig(const qnex::card::CardConfig& c) {
  data::VL2CardConfig card;
  Checked in;
  // For the enumerations, Set tests only that the number fits the field, not that it names a known
  // enumerator.
  in.Set(card.ByteOrder, "byteOrder", c.byteorder());
  in.Set(card.DataType, "dataType", c.datatype());
  in.Set(card.SmartCardByteOrder, "smartCardByteOrder", c.smartcardbyteorder());
  // Plain assignment is enough where nothing narrows; the build treats -Wconversion as an error,
  // so a narrowing one would have to go through Checked.
  card.FormatID = c.formatid();
  card.UseWiegandFormat = Flag(c.usewiegandformat());
  card.UseSecondaryKey = Flag(c.usesecondarykey());
  card.Cipher = Flag(c.cipher());
  // An absent submessage skips its block, leaving that part of the record as it was constructed.
  if (c.has_mifareconfig()) {
    const auto& m = c.mifareconfig();
    // SetBytes refuses a long key and reports lengths only: 7 bytes for a 6-byte field would give
    // "Mifare primary key is too long: 7 > 6".
    in.SetBytes(card.Mifare.PrimaryKey, "Mifare primary key", m.primarykey());
    in.SetBytes(card.Mifare.SecondaryKey, "Mifare secondary key", m.secondarykey());
    in.Set(card.Mifare.StartBlockIndex, "Mifare startBlockIndex", m.startblockindex());
  }
  if (c.has_iclassconfig()) {
    const auto& m = c.iclassconfig();
    in.SetBytes(card.IClass.PrimaryKey, "iClass primary key", m.primarykey());
    in.SetBytes(card.IClass.SecondaryKey, "iClass secondary key", m.secondarykey());
    in.Set(card.IClass.StartBlockIndex, "iClass startBlockIndex", m.startblockindex());
  }
  if (c.has_desfireconfig()) {
    const auto& d = c.desfireconfig();
    in.SetBytes(card.DESFire.PrimaryKey, "DESFire primary key", d.primarykey());
    in.SetBytes(card.DESFire.SecondaryKey, "DESFire secondary key", d.secondarykey());
    in.SetBytes(card.DESFire.AppID, "DESFire appID", d.appid());
    in.Set(card.DESFire.FileID, "DESFire fileID", d.fileid());
    in.Set(card.DESFire.EncryptionType, "DESFire encryptionType", d.encryptiontype());
    in.Set(card.DESFire.OperationMode, "DESFire operationMode", d.operationmode());
  }
  std::optional<data::VL2CardConfigEx> seos;
  if (c.has_seosconfig()) {
    const auto& s = c.seosconfig();
    // The reference points into the optional's own storage, so seos must not be reset or emplaced
    // again while out is in use.
    auto& out = seos.emplace().SEOS;
    in.SetBytes(out.OIDADF, "SEOS OIDADF", s.oidadf());
    in.Set(out.SizeADF, "SEOS sizeADF", s.sizeadf());
    // Count returns 0 for a list above the array's capacity, so the loop below is skipped and
    // cannot index past the array; the failure is kept for Finish.
    const auto ids = in.Count("SEOS OIDDataObjectIDs", s.oiddataobjectid(), out.OIDDataObjectID.size());
    for (std::size_t i = 0; i < ids; ++i) in.Set(out.OIDDataObjectID[i], "SEOS OIDDataObjectID", At(s.oiddataobjectid(), i));
    const auto sizes = in.Count("SEOS sizeDataObjects", s.sizedataobject(), out.SizeDataObject.size());
    for (std::size_t i = 0; i < sizes; ++i) in.Set(out.SizeDataObject[i], "SEOS sizeDataObject", At(s.sizedataobject(), i));
    in.SetBytes(out.PrimaryKeyAuth, "SEOS primaryKeyAuth", s.primarykeyauth());
    in.SetBytes(out.SecondaryKeyAuth, "SEOS secondaryKeyAuth", s.secondarykeyauth());
  }
  // Finish consumes the Checked, hence the move. After any failure the partly filled records are
  // dropped and only the error is returned.
  return std::move(in).Finish(CardConfigs{card, seos});
}

// MagicNO is not carried into the message; the opposite conversion sets it again from the
// constant.
qnex::card::Card1XConfig convertToCard1xConfig(const data::VL1CardConfig& r) {
  qnex::card::Card1XConfig c;
  c.set_disabled(r.Disabled == 1);
  c.set_usecsnonly(r.UseCSNOnly == 1);
  c.set_arvencompatible(r.ArvenCompatible == 1);
  c.set_usesecondarykey(r.UseSecondaryKey == 1);
  c.set_primarykey(Text(r.PrimaryKey));
  c.set_secondarykey(Text(r.SecondaryKey));
  c.set_cisindex(r.CISIndex);
  // The count is passed on as stored, whereas the block list below is capped by the array.
  c.set_numoftemplate(r.NumOfTemplate);
  c.set_templatesize(r.TemplateSize);
  // A count from the device is trusted only up to the four entries.
  for (auto block : util::record::Used(r.TemplateStartBlock, r.NumOfTemplate)) c.add_templatestartblocks(block);
  return c;
}

// Expects a message that passed validate1xConfig. Only the key lengths can make this conversion
// fail; a template count is not refused here.
util::err::Result<data::VL1CardConfig> convertToVL1CardConfig(const qnex::card::Card1XConfig& c) {
  data::VL1CardConfig r;
  Checked in;
  r.MagicNO = data::VL1CardConfig::kMagicNO;
  r.Disabled = Flag(c.disabled());
  r.UseCSNOnly = Flag(c.usecsnonly());
  r.ArvenCompatible = Flag(c.arvencompatible());
  r.UseSecondaryKey = Flag(c.usesecondarykey());
  in.SetBytes(r.PrimaryKey, "primary key", c.primarykey());
  in.SetBytes(r.SecondaryKey, "secondary key", c.secondarykey());
  r.CISIndex = c.cisindex();
  r.NumOfTemplate = c.numoftemplate();
  r.TemplateSize = c.templatesize();
  // Three limits apply: the array, the declared count and the blocks supplied. A count of 3 with
  // only 2 blocks would copy 2, so indexing stays in range even for an unchecked message.
  for (std::size_t i = 0; i < r.TemplateStartBlock.size() && i < c.numoftemplate() &&
                          i < static_cast<std::size_t>(c.templatestartblocks_size());
       ++i)
    r.TemplateStartBlock[i] = At(c.templatestartblocks(), i);
  return std::move(in).Finish(r);
}

// Tests presence and counts only; key lengths are left to SetBytes in convertToVL1CardConfig. The
// null test has to come first because the later ones dereference c.
util::err::Status validate1xConfig(const qnex::card::Card1XConfig* c) {
  // Logs the message and returns the same text as the error, so the log and the caller agree.
  auto reject = [](std::string message) -> util::err::Status {
    util::log::Error(message);
    return util::err::Fail(std::move(message));
  };
  constexpr std::uint32_t kMax = data::VL1CardConfig::kMaxTemplates;
  if (!c) return reject("Card1x config should not be null");
  if (c->primarykey().empty()) return reject("Primary key should not be null");
  // An empty secondary key is accepted as long as its use is switched off.
  if (c->usesecondarykey() && c->secondarykey().empty())
    return reject("Secondary key should not be null when UseSecondaryKey is true");
  if (c->numoftemplate() > kMax) return reject(fmt::format("Too many template: {} > {}", c->numoftemplate(), kMax));
  if (c->numoftemplate() != 0 && c->templatestartblocks_size() == 0)
    return reject("TemplateStartBlocks should not be null when NumOfTemplate > 0");
  // cmp_not_equal compares the unsigned count with protobuf's int size by value. A count of 3 with
  // 2 blocks gives "Invalid number of starting blocks: 3 != 2"; with a count of 0 the list is not
  // examined.
  if (c->numoftemplate() != 0 && std::cmp_not_equal(c->numoftemplate(), c->templatestartblocks_size()))
    return reject(fmt::format("Invalid number of starting blocks: {} != {}", c->numoftemplate(),
                              c->templatestartblocks_size()));
  return {};
}

qnex::card::QRConfig convertToQRConfig(const data::VL2BarcodeConfig& r) {
  qnex::card::QRConfig c;
  c.set_useqrcode(r.UseBarcode == 1);
  c.set_scantimeout(r.ScanTimeout);
  c.set_bypassdata(r.BypassData == 1);
  c.set_treatascsn(r.TreatAsCSN == 1);
  return c;
}

util::err::Result<data::VL2BarcodeConfig> convertToVL2BarcodeConfig(const qnex::card::QRConfig& c) {
  data::VL2BarcodeConfig r;
  Checked in;
  r.UseBarcode = Flag(c.useqrcode());
  // The only value here that can be refused: for an 8-bit field, 300 would give "Too large
  // scanTimeout: 300 > 255".
  in.Set(r.ScanTimeout, "scanTimeout", c.scantimeout());
  r.BypassData = Flag(c.bypassdata());
  r.TreatAsCSN = Flag(c.treatascsn());
  return std::move(in).Finish(r);
}

}  // namespace relvane::gateway::service::card::impl
