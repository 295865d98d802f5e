/*
 * Simulates a face camera: it answers scans from a preset record, makes images and templates out
 * of the request's own bytes, and keeps a list of authentication groups. The handlers reach the
 * store through the device state, and each store method holds the mutex for its whole step and
 * hands out copies. Normalizing and extracting use no state, so equal requests give equal answers.
 */
#include "tools/devsim/face.h"

#include <algorithm>

#include "proto/packet/cmd/cmd.h"
#include "tools/devsim/handlers.h"
#include "util/record/record.h"

namespace relvane::tools::devsim {

namespace {

namespace code = proto::packet::cmd;
namespace data = proto::command::face::data;
namespace rec = util::record;

constexpr std::uint16_t kNormalizeFace = 0x1A2;

}  // namespace

void FaceStore::SetScan(std::optional<Bytes> record) {
  std::lock_guard lk(mu_);
  scan_ = std::move(record);
}
std::optional<Bytes> FaceStore::GetScan() const {
  std::lock_guard lk(mu_);
  return scan_;
}
std::vector<data::VL2AuthGroup> FaceStore::Groups() const {
  std::lock_guard lk(mu_);
  return groups_;
}
void FaceStore::SetGroups(std::vector<data::VL2AuthGroup> groups) {
  std::lock_guard lk(mu_);
  groups_ = std::move(groups);
}
void FaceStore::AddGroups(const std::vector<data::VL2AuthGroup>& groups) {
  std::lock_guard lk(mu_);
  for (const auto& g : groups) {
    // The search covers groups added earlier in the same call, so when an id is repeated the last
    // one wins. A replaced group keeps its place in the order.
    auto same = std::find_if(groups_.begin(), groups_.end(), [&](const auto& x) { return x.ID == g.ID; });
    if (same != groups_.end())
      *same = g;
    else
      groups_.push_back(g);
  }
}
void FaceStore::DeleteGroups(const std::vector<std::uint32_t>& ids) {
  std::lock_guard lk(mu_);
  // Ids that match no group are passed over, so deleting an absent group is not an error.
  std::erase_if(groups_, [&](const auto& g) { return std::find(ids.begin(), ids.end(), g.ID) != ids.end(); });
}

Bytes NormalizedImage(ByteSpan image) { return Bytes(image.rbegin(), image.rend()); }

Bytes ExtractedTemplate(ByteSpan image, bool warped) {
  Bytes t(data::VL2TemplateR8::kDataSize, 0);
  t[0] = warped ? 1 : 0;
  // Byte 0 holds the flag, so one byte less than the template size is left for the image: a
  // 1000-byte image gives its first 551 bytes, and a 3-byte image leaves the rest zero.
  std::copy_n(image.begin(), std::min(image.size(), t.size() - 1), t.begin() + 1);
  return t;
}

void InstallFace(HandlerTable& t) {
  auto& h = t.handlers;
  h[code::VL2_CMD_SCAN_FACE] = [](const Request&, DeviceState& st) {
    auto face = st.Slot<FaceStore>()->GetScan();
    if (!face) return Reply::Error(kCodeNoFace);
    return Reply::WithPayload(std::move(*face));
  };
  h[kNormalizeFace] = [](const Request& req, DeviceState&) { return Reply::WithPayload(NormalizedImage(req.payload)); };
  h[code::VL2_CMD_EXTRACT_FACE_TEMPLATE] = [](const Request& req, DeviceState&) {
    return Reply::WithPayload(ExtractedTemplate(req.payload, req.header.Code == 1));
  };
  h[code::VL2_CMD_SET_AUTH_GROUP] = [](const Request& req, DeviceState& st) {
    const std::size_t n = req.header.Param1;
    // The payload must hold exactly the announced number of groups; missing and surplus bytes are
    // both refused before anything is decoded or stored.
    if (req.payload.size() != n * data::VL2AuthGroup::kSize) return Reply::Error(kCodeInvalidParam);
    util::conv::ByteReader r(req.payload);
    auto groups = rec::DecodeItems<data::VL2AuthGroup>(r, n);
    if (!groups) return Reply::Error(kCodeInvalidParam);
    st.Slot<FaceStore>()->AddGroups(*groups);
    return Reply{};
  };
  h[code::VL2_CMD_GET_AUTH_GROUP] = [](const Request&, DeviceState& st) {
    util::conv::ByteWriter w;
    const auto groups = st.Slot<FaceStore>()->Groups();
    rec::EncodeItems<data::VL2AuthGroup>(w, groups);
    return Reply::WithPayload(w.Take());
  };
  h[code::VL2_CMD_DEL_AUTH_GROUP] = [](const Request& req, DeviceState& st) {
    auto store = st.Slot<FaceStore>();
    // This combination deletes all groups without looking at the payload. In the other cases
    // Param1 says how many ids follow.
    if (req.header.Code == 1 && req.header.TotalNo == 0) {
      store->SetGroups({});
      return Reply{};
    }
    const std::size_t n = req.header.Param1;
    if (req.payload.size() != n * 4) return Reply::Error(kCodeInvalidParam);
    util::conv::ByteReader r(req.payload);
    std::vector<std::uint32_t> ids;
    // The size check above guarantees four bytes for each id, 12 for three of them, so the reader
    // has a value to dereference on each turn.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(*r.U32());
    store->DeleteGroups(ids);
    return Reply{};
  };
}

}  // namespace relvane::tools::devsim
