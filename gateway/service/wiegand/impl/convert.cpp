/*
 * Checks Wiegand settings and converts them between API messages and device records. A message
 * holds a frame as one byte per bit, while a record packs it into the end of a fixed mask; ToMask
 * and getBitArray translate between the two. A configuration with a single card format and nothing
 * else fits in the main record, and any other is spread over numbered slots that the main record
 * refers to by masks and an index. Validation and conversion both rely on SingleForm and
 * PlanSlots, so they agree on the layout. Validation has to come first, since the conversion
 * ignores some of what validation refuses.
 */
#include "gateway/service/wiegand/impl/convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "gateway/service/checked.h"
#include "util/log/log.h"

namespace relvane::gateway::service::wiegand::impl {

namespace {

using qnex::wiegand::WiegandConfig;
using qnex::wiegand::WiegandFormat;
using util::err::Status;

constexpr std::size_t kMaxBits = VL2WiegandFormat::kMaxBits;
constexpr std::size_t kMaxFields = VL2WiegandFormat::kMaxFields;

// Logs the text first, because the move into the failure leaves the string's contents unspecified.
Status Refuse(std::string text) {
  util::log::Error(text);
  return util::err::Fail(std::move(text));
}

// Mask position p is bit 0x80 >> (p % 8) of byte p / 8.
constexpr std::array<std::uint8_t, 8> kMaskBits{0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
bool BitAt(const VL2WiegandFormat::Mask& mask, std::size_t p) { return (mask[p / 8] & kMaskBits[p % 8]) != 0; }
void SetBit(VL2WiegandFormat::Mask& mask, std::size_t p) { mask[p / 8] |= kMaskBits[p % 8]; }

// Entries from index `length` on are ignored; the value 1 marks a bit (the
// validation lets only 0 and 1 through).
VL2WiegandFormat::Mask ToMask(const std::string& bits, std::uint32_t length) {
  VL2WiegandFormat::Mask mask{};
  // A list shorter than the format leaves the last positions clear, and the cap at kMaxBits keeps
  // the loop within the size of a mask.
  const std::size_t n = std::min<std::size_t>({bits.size(), length, kMaxBits});
  for (std::size_t i = 0; i < n; ++i) {
    // Frames sit at the end of the mask. With kMaxBits at 256, a 26-bit frame starts at position
    // 230, which is bit 0x02 of byte 28, and ends at 255, bit 0x01 of byte 31. The subtraction is
    // unsigned, so length must not exceed kMaxBits; validateWiegandFormat refuses longer formats.
    if (bits[i] == 1) SetBit(mask, kMaxBits - length + i);
  }
  return mask;
}

// Slot k is the mask bit 1 << (k + 1); bit 0x0001 stands for no slot.
constexpr std::array<std::uint16_t, 15> kSlotBits{0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100,
                                                  0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000};
// Ties the table to kMaxSlots: the loops that run up to kMaxSlots may index kSlotBits only while
// the two sizes agree.
static_assert(kSlotBits.size() == kMaxSlots);
std::uint16_t SlotBit(std::size_t slot) { return kSlotBits[slot]; }

void FillFormat(Checked& in, VL2WiegandFormat& rec, const WiegandFormat& f) {
  rec.Length = f.length();
  // Stops at kMaxFields, so surplus fields are left out here; validateWiegandFormat refuses them
  // beforehand.
  const auto ids = std::min(static_cast<std::size_t>(f.idfields_size()), kMaxFields);
  for (std::size_t k = 0; k < ids; ++k) rec.IDFields[k] = ToMask(At(f.idfields(), k), f.length());
  const auto parities = std::min(static_cast<std::size_t>(f.parityfields_size()), kMaxFields);
  for (std::size_t k = 0; k < parities; ++k) {
    const auto& p = At(f.parityfields(), k);
    in.Set(rec.ParityPos[k], "parityPos", p.paritypos());
    in.Set(rec.ParityType[k], "parityType", p.paritytype());
    rec.ParityFields[k] = ToMask(p.data(), f.length());
  }
}

// Two formats that the device would hold the same way.
bool SameFormat(const WiegandFormat& a, const WiegandFormat& b) {
  // Compares the converted records, so a difference the device would not see, such as list entries
  // past the format's length, does not count. A format that fails to convert equals nothing, not
  // even itself.
  auto ra = convertToVL2WiegandFormat(a);
  auto rb = convertToVL2WiegandFormat(b);
  return ra && rb && *ra == *rb;
}

// A bit list holds one byte 0 or 1 per frame bit: any other byte (an ASCII
// '1', 0xFF) is refused rather than read as a clear bit.
Status CheckBits(std::uint32_t formatID, const std::string& bits) {
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Read as unsigned, 0xFF is 255 and gets refused; where char is signed it would be -1 and pass
    // the test below.
    const auto b = std::bit_cast<std::uint8_t>(bits[i]);
    if (b > 1) return Refuse(fmt::format("Invalid wiegand bit in format {}: {} at {}", formatID, b, i));
  }
  return util::err::Ok();
}

// Where the formats of a configuration go: each card format takes the next
// slot; a slave or CSN format shares the slot of a format already placed
// with the same id, else takes the next slot. Only filled slots are
// searched, so a format with id 0 never lands in an empty slot.
struct SlotPlan {
  // These point into the configuration given to PlanSlots, which must outlive the plan and stay
  // unchanged.
  std::vector<const WiegandFormat*> slots;  // the format written into each slot
  std::vector<std::size_t> card, slave;     // the slot of each entry
  std::optional<std::size_t> csn;
};

// A format that shares a slot must be the format already in it: the device
// reads both from that one slot. `clash` is the first one that is not.
SlotPlan PlanSlots(const WiegandConfig& c, const WiegandFormat** clash = nullptr) {
  SlotPlan plan;
  auto place = [&plan, clash](const WiegandFormat& f, bool share) {
    if (share) {
      // The lowest slot with the id wins, which matters when two card formats carry the same id.
      for (std::size_t s = 0; s < plan.slots.size(); ++s) {
        if (plan.slots[s]->formatid() != f.formatid()) continue;
        // Without a clash pointer the comparison is skipped; with one, the first mismatch is kept
        // and later formats are no longer compared. Either way the format placed earlier stays in
        // the slot.
        if (clash && !*clash && !SameFormat(*plan.slots[s], f)) *clash = &f;
        return s;
      }
    }
    plan.slots.push_back(&f);
    return plan.slots.size() - 1;
  };
  // Card formats go first so that the others can share their slots. Cards with ids 1 and 2, slaves
  // 2 and 3 and CSN 3 give three slots: cards at 0 and 1, slaves at 1 and 2, CSN at 2. Nothing
  // here limits the number of slots; the callers compare it with kMaxSlots.
  for (const auto& f : c.formats()) plan.card.push_back(place(f, false));
  for (const auto& f : c.slaveformats()) plan.slave.push_back(place(f, true));
  if (c.has_csnformat()) plan.csn = place(c.csnformat(), true);
  return plan;
}

// True when the lone card format can live in the main record without a slot; a slave or CSN format
// needs the slot table.
bool SingleForm(const WiegandConfig& c) {
  return c.formats_size() == 1 && c.slaveformats_size() == 0 && !c.has_csnformat();
}

// The format of a record, or a failure for a length the API cannot show.
util::err::Result<WiegandFormat> ReadFormat(std::uint32_t formatID, const VL2WiegandFormat& rec) {
  // convertToWiegandFormat copies the length as it is and getBitArray caps it, so an oversized
  // length would come back with bit lists shorter than it claims.
  if (rec.Length > kMaxBits) return util::err::Fail(fmt::format("Invalid wiegand format length: {}", rec.Length));
  return convertToWiegandFormat(formatID, rec);
}

}  // namespace

// Reads the last positions of a mask, as many as the length, back into one byte per bit, undoing
// ToMask. A mask with none of them set gives an empty string rather than a run of zeros, and that
// is how convertToWiegandFormat recognises an ID field that is not in use.
std::string getBitArray(const VL2WiegandFormat::Mask& mask, std::uint32_t length) {
  length = std::min<std::uint32_t>(length, kMaxBits);
  std::string bits(length, '\0');
  bool any = false;
  for (std::size_t i = 0; i < length; ++i) {
    if (BitAt(mask, kMaxBits - length + i)) {
      bits[i] = 1;
      any = true;
    }
  }
  return any ? bits : std::string();
}

util::err::Result<VL2WiegandFormat> convertToVL2WiegandFormat(const WiegandFormat& f) {
  VL2WiegandFormat rec;
  Checked in;
  FillFormat(in, rec, f);
  return std::move(in).Finish(rec);
}

WiegandFormat convertToWiegandFormat(std::uint32_t formatID, const VL2WiegandFormat& rec) {
  WiegandFormat f;
  f.set_formatid(formatID);
  f.set_length(rec.Length);
  for (const auto& mask : rec.IDFields) {
    auto bits = getBitArray(mask, rec.Length);
    // Empty masks are skipped, so fields after a gap move up: masks 0 and 2 come back as ID fields
    // 0 and 1.
    if (!bits.empty()) f.add_idfields(std::move(bits));
  }
  for (std::size_t k = 0; k < kMaxFields; ++k) {
    // Parity type 0 marks an entry as unused, whatever its position and mask hold.
    if (rec.ParityType[k] == 0) continue;
    auto* p = f.add_parityfields();
    p->set_paritypos(rec.ParityPos[k]);
    p->set_paritytype(static_cast<qnex::wiegand::WiegandParity>(rec.ParityType[k]));
    p->set_data(getBitArray(rec.ParityFields[k], rec.Length));
  }
  return f;
}

util::err::Result<WiegandRecords> convertToVL2WiegandConfig(const WiegandConfig& c) {
  WiegandRecords out;
  Checked in;
  auto& cfg = out.first;
  in.Set(cfg.Mode, "mode", c.mode());
  cfg.UseWiegandBypass = c.usewiegandbypass() ? 1 : 0;
  cfg.UseFailCode = c.usefailcode() ? 1 : 0;
  in.Set(cfg.FailCode, "failCode", c.failcode());
  in.Set(cfg.OutPulseWidth, "outPulseWidth", c.outpulsewidth());
  in.Set(cfg.OutPulseInterval, "outPulseInterval", c.outpulseinterval());
  in.Set(cfg.UseWiegandUserID, "useWiegandUserID", c.usewieganduserid());
  // The single form leaves out.second without a value and touches no slot mask;
  // convertToWiegandConfig takes a card mask of 0 as the sign to read cfg.Format.
  if (SingleForm(c)) {
    cfg.FormatID = At(c.formats(), 0).formatid();
    FillFormat(in, cfg.Format, At(c.formats(), 0));
    return std::move(in).Finish(std::move(out));
  }

  auto& multi = out.second.emplace();
  const auto plan = PlanSlots(c);
  in.Check(CountFits("wiegand format slots", plan.slots.size(), kMaxSlots));
  // Has to return before any slot is used as an index: a sixteenth slot would lie past the 15
  // entries of kSlotBits.
  if (!in.ok()) return std::move(in).Finish(std::move(out));
  for (std::size_t s = 0; s < plan.slots.size(); ++s) {
    multi.Formats[s].FormatID = plan.slots[s]->formatid();
    FillFormat(in, multi.Formats[s].Format, *plan.slots[s]);
  }
  // Cards in slots 0 and 1 give 0x0006 and slaves in slots 1 and 2 give 0x000C; the common bit
  // 0x0004 is the shared slot.
  for (auto s : plan.card) cfg.WiegandCardMask |= SlotBit(s);
  for (auto s : plan.slave) cfg.WiegandInputMask |= SlotBit(s);
  // The index counts from 1 because 0 means no CSN format, so slot 2 is stored as 3.
  if (plan.csn) in.Set(cfg.WiegandCSNIndex, "CSN format slot", *plan.csn + 1);
  return std::move(in).Finish(std::move(out));
}

util::err::Result<WiegandConfig> convertToWiegandConfig(const VL2WiegandConfig& cfg,
                                                        const VL2WiegandMultiConfig& multi) {
  WiegandConfig c;
  c.set_mode(static_cast<qnex::wiegand::WiegandMode>(cfg.Mode));
  c.set_usewiegandbypass(cfg.UseWiegandBypass == 1);
  c.set_usefailcode(cfg.UseFailCode == 1);
  c.set_failcode(cfg.FailCode);
  c.set_outpulsewidth(cfg.OutPulseWidth);
  c.set_outpulseinterval(cfg.OutPulseInterval);
  c.set_usewieganduserid(static_cast<qnex::wiegand::WiegandOutType>(cfg.UseWiegandUserID));

  // The formats of the slots a mask flags, in slot order.
  auto slots = [&](std::uint16_t mask, auto* list) -> util::err::Status {
    // A slot flagged in both masks is read once for each, so a shared format appears in both
    // lists. The first unreadable format fails the whole configuration.
    for (std::size_t k = 0; k < kMaxSlots; ++k) {
      if ((mask & SlotBit(k)) == 0) continue;
      auto f = ReadFormat(multi.Formats[k].FormatID, multi.Formats[k].Format);
      if (!f) return util::err::Fail(f.error());
      *list->Add() = std::move(*f);
    }
    return util::err::Ok();
  };
  // No card slot flagged means the single form, whose format and id are in the main record.
  if (cfg.WiegandCardMask != 0) {
    if (auto st = slots(cfg.WiegandCardMask, c.mutable_formats()); !st) return std::unexpected(st.error());
  } else {
    auto f = ReadFormat(cfg.FormatID, cfg.Format);
    if (!f) return std::unexpected(f.error());
    *c.add_formats() = std::move(*f);
  }
  if (auto st = slots(cfg.WiegandInputMask, c.mutable_slaveformats()); !st) return std::unexpected(st.error());
  if (const std::size_t index = cfg.WiegandCSNIndex; index != 0) {
    // Checked before the value is used as an index: valid ones run from 1 to kMaxSlots, and 3
    // reads Formats[2].
    if (index > kMaxSlots) return util::err::Fail(fmt::format("Invalid wiegand CSN index: {}", index));
    auto f = ReadFormat(multi.Formats[index - 1].FormatID, multi.Formats[index - 1].Format);
    if (!f) return std::unexpected(f.error());
    *c.mutable_csnformat() = std::move(*f);
  }
  return c;
}

Status validateWiegandFormat(const WiegandFormat& f) {
  const std::uint32_t length = f.length();
  // The length is checked first because the later checks measure lists and positions against it.
  if (length > kMaxBits) return Refuse(fmt::format("Maximum bit length of a wiegand format is 256: {}", length));
  if (f.idfields_size() == 0) return Refuse("There should be at least one ID field");
  if (static_cast<std::size_t>(f.idfields_size()) > kMaxFields)
    return Refuse(fmt::format("Too may ID field {}: {} > {}", f.formatid(), f.idfields_size(), kMaxFields));
  for (const auto& field : f.idfields()) {
    // Longer lists pass, since ToMask ignores what lies past the length; a shorter one would leave
    // the end of the frame undefined by the request.
    if (field.size() < length) return Refuse(fmt::format("Insufficient ID fields: {} {}", field.size(), length));
    if (auto st = CheckBits(f.formatid(), field); !st) return st;
  }
  if (static_cast<std::size_t>(f.parityfields_size()) > kMaxFields)
    return Refuse(fmt::format("Too may parity fields {}: {} > {}", f.formatid(), f.parityfields_size(), kMaxFields));
  for (const auto& p : f.parityfields()) {
    // Positions count from 0, so a 26-bit format takes 0 to 25, and a format of length 0 can have
    // no parity field.
    if (p.paritypos() >= length) return Refuse(fmt::format("Invaliid parity bit position: {} {}", p.paritypos(), length));
    // A field of type none may have a short or empty list, but the bytes it does hold are still
    // checked below.
    if (p.paritytype() != qnex::wiegand::WIEGAND_PARITY_NONE && p.data().size() < length)
      return Refuse(fmt::format("Insufficient parity field: {} {}", p.data().size(), length));
    if (auto st = CheckBits(f.formatid(), p.data()); !st) return st;
  }
  return util::err::Ok();
}

Status validateWiegandConfig(const WiegandConfig* config) {
  if (!config || config->formats_size() == 0) return Refuse("At least one format should be defined");
  const auto& c = *config;
  std::set<std::uint32_t> ids;
  auto check = [&ids](const WiegandFormat& f) {
    ids.insert(f.formatid());
    return validateWiegandFormat(f);
  };
  for (const auto& f : c.formats())
    if (auto st = check(f); !st) return st;
  for (const auto& f : c.slaveformats())
    if (auto st = check(f); !st) return st;
  if (c.has_csnformat())
    if (auto st = check(c.csnformat()); !st) return st;
  if (ids.size() > kMaxSlots) return Refuse(fmt::format("Too many wiegand formats: {} > {}", ids.size(), kMaxSlots));
  if (SingleForm(c)) return util::err::Ok();
  // Card formats with one id still take a slot each.
  const WiegandFormat* clash = nullptr;
  // Counts slots, not ids: 16 card formats that all carry id 1 pass the test above but need 16
  // slots. PlanSlots compares formats by converting them, which relies on the length checks
  // already done.
  if (const auto used = PlanSlots(c, &clash).slots.size(); used > kMaxSlots)
    return Refuse(fmt::format("Too many wiegand format slots: {} > {}", used, kMaxSlots));
  // Only a slave or CSN format can clash, as card formats do not share the slot of an earlier one.
  if (clash) return Refuse(fmt::format("Wiegand format {} is given twice with different contents", clash->formatid()));
  return util::err::Ok();
}

// The message's own device ID is not stored in the record, so the caller has to keep it and pass
// it to convertToWiegandDevice when reading back. A part missing from the message leaves its
// section of the record as it was created.
util::err::Result<VL2WiegandDeviceConfig> convertToDeviceConfig(const qnex::wiegand::WiegandDeviceInfo& info) {
  VL2WiegandDeviceConfig rec;
  Checked in;
  if (info.has_tamperinput()) {
    rec.Tamper.DeviceID = info.tamperinput().deviceid();
    in.Set(rec.Tamper.Port, "tamperInput.port", info.tamperinput().port());
    in.Set(rec.Tamper.SwitchType, "tamperInput.switchType", info.tamperinput().switchtype());
  }
  auto output = [&in](const qnex::wiegand::WiegandOutput& o, auto& part, std::string_view what) {
    part.DeviceID = o.deviceid();
    in.Set(part.Port, what, o.port());
  };
  if (info.has_greenledoutput())
    output(info.greenledoutput(), rec.Led[VL2WiegandDeviceConfig::kGreenLED], "greenLEDOutput.port");
  if (info.has_redledoutput())
    output(info.redledoutput(), rec.Led[VL2WiegandDeviceConfig::kRedLED], "redLEDOutput.port");
  if (info.has_buzzeroutput()) output(info.buzzeroutput(), rec.Buzzer, "buzzerOutput.port");
  return std::move(in).Finish(rec);
}

qnex::wiegand::WiegandDeviceInfo convertToWiegandDevice(std::uint32_t deviceID, const VL2WiegandDeviceConfig& rec) {
  qnex::wiegand::WiegandDeviceInfo info;
  info.set_deviceid(deviceID);
  // Device ID 0 means the part is not set, here and for the outputs below, so a part sent with
  // device ID 0 does not come back.
  if (rec.Tamper.DeviceID != 0) {
    auto* t = info.mutable_tamperinput();
    t->set_deviceid(rec.Tamper.DeviceID);
    t->set_port(rec.Tamper.Port);
    t->set_switchtype(static_cast<qnex::device::SwitchType>(rec.Tamper.SwitchType));
  }
  auto output = [](const auto& part, qnex::wiegand::WiegandOutput* o) {
    o->set_deviceid(part.DeviceID);
    o->set_port(part.Port);
  };
  if (rec.Buzzer.DeviceID != 0) output(rec.Buzzer, info.mutable_buzzeroutput());
  if (const auto& g = rec.Led[VL2WiegandDeviceConfig::kGreenLED]; g.DeviceID != 0)
    output(g, info.mutable_greenledoutput());
  if (const auto& r = rec.Led[VL2WiegandDeviceConfig::kRedLED]; r.DeviceID != 0) output(r, info.mutable_redledoutput());
  return info;
}

Status validateWiegandDevice(const google::protobuf::RepeatedPtrField<qnex::wiegand::WiegandDeviceInfo>& infos) {
  for (const auto& info : infos) {
    // One entry without a device ID refuses the whole list; an empty list passes.
    if (info.deviceid() == 0) return Refuse("Invalid device ID");
  }
  return util::err::Ok();
}

Status checkDevicesOnce(const google::protobuf::RepeatedPtrField<qnex::wiegand::WiegandDeviceInfo>& infos,
                        const std::vector<VL2WiegandDeviceConfig>& configs) {
  // Entry i of both lists must describe the same device, as the id comes from one and the contents
  // from the other. The smaller size keeps i within both.
  return NamedOnceAt(
      "Wiegand device", std::min(static_cast<std::size_t>(infos.size()), configs.size()),
      [&](std::size_t i) { return At(infos, i).deviceid(); },
      [&](std::size_t i, std::size_t j) { return configs[i] == configs[j]; });
}

}  // namespace relvane::gateway::service::wiegand::impl
