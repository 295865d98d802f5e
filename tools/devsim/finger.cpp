/*
 * Simulates a fingerprint sensor from a preset scan and image held in the device state. The
 * handlers copy what they need out under the store's mutex before they build a reply, so a change
 * made meanwhile affects later requests only. Verification compares the request with the same scan
 * that the scan command sends.
 */
#include "tools/devsim/finger.h"

#include <algorithm>

#include "proto/command/finger/data/finger.h"
#include "proto/packet/cmd/cmd.h"
#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

namespace {
namespace code = proto::packet::cmd;
using proto::command::finger::data::VL2Fingerprint;
}  // namespace

void FingerStore::SetScan(std::optional<Scan> scan) {
  std::lock_guard lk(mu_);
  scan_ = std::move(scan);
}
std::optional<FingerStore::Scan> FingerStore::GetScan() const {
  std::lock_guard lk(mu_);
  return scan_;
}
void FingerStore::SetImage(Image image) {
  std::lock_guard lk(mu_);
  image_ = std::move(image);
}
FingerStore::Image FingerStore::GetImage() const {
  std::lock_guard lk(mu_);
  return image_;
}

void InstallFinger(HandlerTable& t) {
  auto& h = t.handlers;
  h[code::VL2_CMD_SCAN_FINGERPRINT] = [](const Request&, DeviceState& st) {
    auto scan = st.Slot<FingerStore>()->GetScan();
    if (!scan) return Reply::Error(kCodeNoFinger);
    Reply r = Reply::WithPayload(scan->templ);
    r.param1 = scan->quality;
    return r;
  };
  h[code::VL2_CMD_VERIFY_FINGERPRINT] = [](const Request& req, DeviceState& st) {
    constexpr std::size_t kPayload = VL2Fingerprint::kTemplates * VL2Fingerprint::kTemplateSize;
    // All template slots must be present, although only the first is compared.
    if (req.payload.size() != kPayload) return Reply::Error(kCodeInvalidParam);
    auto scan = st.Slot<FingerStore>()->GetScan();
    // The size test has to come before std::equal, which reads as many request bytes as the
    // scanned template has; it keeps the comparison inside the first slot. A scan of {1, 2}
    // accepts a slot that begins with 1, 2, whatever follows.
    if (!scan || scan->templ.size() > VL2Fingerprint::kTemplateSize ||
        !std::equal(scan->templ.begin(), scan->templ.end(), req.payload.begin()))
      return Reply::Error(kCodeVerifyFailed);
    return Reply{};
  };
  h[code::VL2_CMD_GET_FINGERPRINT_IMAGE] = [](const Request&, DeviceState& st) {
    auto image = st.Slot<FingerStore>()->GetImage();
    // The pixels are moved out of a local copy, so the stored image stays intact for the next
    // request.
    Reply r = Reply::WithPayload(std::move(image.pixels));
    r.param1 = image.width;
    r.param2 = image.height;
    return r;
  };
}

}  // namespace relvane::tools::devsim
