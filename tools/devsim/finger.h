#pragma once

// The fingerprint sensor of a simulated device: the finger a scan reads, the
// image the sensor last took, and the fingers a verification accepts. Kept in
// the device's state (`state.Slot<FingerStore>()`).
//
//   auto sensor = dev.State().Slot<devsim::FingerStore>();
//   sensor->SetScan({0x01, 0x02}, 80);
//   sensor->SetImage(3, 2, {1, 2, 3, 4, 5, 6});

#include <cstdint>
#include <mutex>
#include <optional>

#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {

struct HandlerTable;

class FingerStore {
 public:
  struct Scan {
    Bytes templ;
    std::uint32_t quality = 0;
  };
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;  // sent as they are, whatever the size says
  };

  // What a scan answers; none: no finger, the scan fails.
  void SetScan(std::optional<Scan> scan);
  std::optional<Scan> GetScan() const;
  void SetImage(Image image);
  Image GetImage() const;

 private:
  mutable std::mutex mu_;
  std::optional<Scan> scan_;
  Image image_;
};

// Result codes of a scan without a finger and of a refused verification.
inline constexpr std::uint16_t kCodeNoFinger = 0x10E;
inline constexpr std::uint16_t kCodeVerifyFailed = 0x10F;

// Scan, verify and image. A verification is accepted when the first
// template slot starts with the template the sensor scans.
void InstallFinger(HandlerTable& table);

}  // namespace relvane::tools::devsim
