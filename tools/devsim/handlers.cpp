/*
 * Builds the shared table of command handlers and implements the maintenance and configuration
 * commands. The handlers here capture nothing: what they read or change goes through the request
 * and the DeviceState they are given. Configuration travels as a main header followed by records
 * that each have a header of their own, which the read puts together and the write takes apart.
 */
#include "tools/devsim/handlers.h"

#include <bit>

#include "tools/devsim/access.h"
#include "tools/devsim/card.h"
#include "tools/devsim/door.h"
#include "tools/devsim/events.h"
#include "tools/devsim/face.h"
#include "tools/devsim/finger.h"
#include "tools/devsim/lift.h"
#include "tools/devsim/schedule.h"
#include "tools/devsim/settings.h"
#include "tools/devsim/slave.h"
#include "tools/devsim/user.h"
#include "tools/devsim/zone.h"
#include "util/conv/bytes.h"

namespace relvane::tools::devsim {

namespace {

using proto::packet::PayloadHeader;

// Gathers what the firmware and resource handlers record about an upload. Of the fragments just
// their number is kept, next to the full payload.
DeviceState::Upload UploadOf(const Request& req) {
  DeviceState::Upload u;
  u.code = req.header.Code;
  u.param1 = req.header.Param1;
  u.param2 = req.header.Param2;
  u.data = req.payload;
  u.fragments = req.fragments.size();
  return u;
}

Reply Ok() { return Reply{}; }

// A configuration read: the main header {mask, size} and one block per
// requested bit that the device has a record for, lowest bit first (so the
// first record of a two-record kind comes first).
Reply GetConfig(const Request& req, DeviceState& st, ConfigSpace space) {
  const std::uint32_t mask = req.header.Param2;
  // The blocks are collected first because the main header in front of them needs the mask of the
  // kinds found and the total size.
  util::conv::ByteWriter blocks;
  std::uint32_t found = 0;
  for (int i = 0; i < 32; ++i) {
    // The constant is unsigned so that the shift by 31 reaches the top bit without signed
    // overflow.
    std::uint32_t bit = 1u << i;
    if ((mask & bit) == 0) continue;
    auto rec = st.Config(space, bit, req.header.DeviceID);
    // A kind without a record is left out rather than failing the read: a mask of 0x5 with a
    // record just for 0x4 is answered with mask 0x4 and one block. If nothing is found, the reply
    // is a main header with mask 0 and size 0.
    if (!rec) continue;
    found |= bit;
    util::record::EncodeTo(blocks, PayloadHeader{bit, static_cast<std::uint32_t>(rec->size())});
    blocks.Raw(*rec);
  }
  util::conv::ByteWriter w(PayloadHeader::kSize + blocks.Size());
  // The size covers the block headers too: records of 10 and 20 bytes give 30 plus twice
  // PayloadHeader::kSize.
  util::record::EncodeTo(w, PayloadHeader{found, static_cast<std::uint32_t>(blocks.Size())});
  w.Raw(blocks.Data());
  return Reply::WithPayload(w.Take());
}

// A configuration write: every block is checked before any is stored, so a
// bad request changes nothing.
Reply SetConfig(const Request& req, DeviceState& st, ConfigSpace space) {
  util::conv::ByteReader r(req.payload);
  PayloadHeader main;
  if (!util::record::DecodeFrom(r, main)) return Reply::Error(kCodeInvalidParam);
  std::vector<std::pair<std::uint32_t, Bytes>> records;
  while (!r.Empty()) {
    PayloadHeader sub;
    if (!util::record::DecodeFrom(r, sub)) return Reply::Error(kCodeInvalidParam);
    // A size of 0 ends the list. What follows is ignored, and the blocks gathered so far are still
    // stored.
    if (sub.Size == 0) break;
    auto data = r.Raw(sub.Size);
    if (!data) return Reply::Error(kCodeInvalidParam);
    // One kind per block, of its own size.
    if (std::popcount(sub.Mask) != 1) return Reply::Error(kCodeInvalidParam);
    // The single-bit test has to come first, since the size is looked up for one kind at a time; a
    // mask of 0x3 never gets here. A kind for which no size is returned is accepted at any length.
    if (auto want = ConfigRecordSize(space, sub.Mask); want && *want != sub.Size) return Reply::Error(kCodeInvalidParam);
    records.emplace_back(sub.Mask, Bytes(data->begin(), data->end()));
  }
  // Records are stored under the request's DeviceID, which GetConfig also passes when it looks
  // them up.
  for (auto& [mask, data] : records) st.SetConfig(space, mask, std::move(data), req.header.DeviceID);
  return Ok();
}

}  // namespace

void InstallMaintenance(HandlerTable& t) {
  auto& h = t.handlers;
  h[cmd::kGetCapability] = [](const Request&, DeviceState& st) { return Reply::WithPayload(st.Capabilities()); };
  h[cmd::kGetHashKey] = [](const Request&, DeviceState& st) {
    auto k = st.HashKey();
    return Reply::WithPayload(Bytes(k.begin(), k.end()));
  };
  h[cmd::kSetHashKey] = [](const Request& req, DeviceState& st) {
    // first() requires a count within the span, hence the minimum: a 40-byte payload gives 32
    // bytes, a 16-byte one gives all 16.
    st.SetHashKey(ByteSpan(req.payload).first(std::min<std::size_t>(req.payload.size(), 32)));
    return Ok();
  };
  // One handler serves both commands, so it compares the header's Command to tell the state which
  // of them arrived. A Code of 1 counts a database clear on top of the configuration reset.
  h[cmd::kResetConfig] = h[cmd::kResetConfigEx] = [](const Request& req, DeviceState& st) {
    st.CountConfigReset(req.header.Command == cmd::kResetConfig);
    if (req.header.Code == 1) st.CountDatabaseClear();
    return Ok();
  };
  h[cmd::kUpdateFirmware] = [](const Request& req, DeviceState& st) {
    st.AddFirmware(UploadOf(req));
    return Ok();
  };
  h[cmd::kUpdateResource] = [](const Request& req, DeviceState& st) {
    st.AddResource(UploadOf(req));
    return Ok();
  };
  h[cmd::kFactoryReset] = [](const Request&, DeviceState& st) {
    st.CountFactoryReset();
    return Ok();
  };
  h[cmd::kResetDatabase] = [](const Request&, DeviceState& st) {
    st.CountDatabaseClear();
    return Ok();
  };
  h[cmd::kReboot] = [](const Request&, DeviceState& st) {
    st.CountReboot();
    return Ok();
  };
  h[cmd::kSetTime] = [](const Request& req, DeviceState& st) {
    st.SetTime(req.header.Param1);
    return Ok();
  };
  // The time travels in the first parameter both ways: kSetTime takes it from Param1 and this
  // reply returns it there, without a payload.
  h[cmd::kGetTime] = [](const Request&, DeviceState& st) { return Reply{.param1 = st.Time()}; };
  h[cmd::kLockDevice] = [](const Request&, DeviceState& st) {
    st.SetLocked(true);
    return Ok();
  };
  h[cmd::kUnlockDevice] = [](const Request&, DeviceState& st) {
    st.SetLocked(false);
    return Ok();
  };
  h[cmd::kSetRootCA] = [](const Request& req, DeviceState& st) {
    st.SetRootCA(req.payload);
    return Ok();
  };
  h[cmd::kDelRootCA] = [](const Request&, DeviceState& st) {
    st.DeleteRootCA();
    return Ok();
  };
}

// The plain and extended commands share the same read and write code and differ only in the space
// they pass, so a change to the block format affects all four.
void InstallConfig(HandlerTable& t) {
  auto& h = t.handlers;
  h[cmd::kGetConfig] = [](const Request& req, DeviceState& st) { return GetConfig(req, st, ConfigSpace::kNormal); };
  h[cmd::kGetConfigEx] = [](const Request& req, DeviceState& st) { return GetConfig(req, st, ConfigSpace::kExtended); };
  h[cmd::kSetConfig] = [](const Request& req, DeviceState& st) { return SetConfig(req, st, ConfigSpace::kNormal); };
  h[cmd::kSetConfigEx] = [](const Request& req, DeviceState& st) { return SetConfig(req, st, ConfigSpace::kExtended); };
}

std::shared_ptr<const HandlerTable> BuiltinHandlers() {
  // Built on the first call. C++ runs the initializer of a local static once even when several
  // threads arrive together, and later calls return the same table. Callers share it through a
  // pointer to const, so one that needs other handlers has to work on a copy.
  static const std::shared_ptr<const HandlerTable> table = [] {
    auto t = std::make_shared<HandlerTable>();
    // Installers such as the two above assign handlers by command, so a command set twice keeps
    // the handler of the later installer. Mind the order when adding one.
    InstallMaintenance(*t);
    InstallConfig(*t);
    InstallEvents(*t);
    InstallSettings(*t);
    InstallCard(*t);
    InstallFinger(*t);
    InstallFace(*t);
    InstallUser(*t);
    InstallAccess(*t);
    InstallDoors(*t);
    InstallLifts(*t);
    InstallSchedules(*t);
    InstallSlaves(*t);
    InstallZones(*t);
    return t;
  }();
  return table;
}

}  // namespace relvane::tools::devsim
