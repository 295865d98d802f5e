#pragma once

// The face camera of a simulated device: the face a scan reads (a classic or
// an extended record, as the device's capability says), image normalisation
// and template extraction, and the face authentication groups. Kept in the
// device's state (`state.Slot<FaceStore>()`).
//
//   dev.State().Slot<devsim::FaceStore>()->SetScan(util::record::Encode(face));

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/command/face/data/face.h"
#include "tools/devsim/wire.h"

namespace relvane::tools::devsim {

struct HandlerTable;

class FaceStore {
 public:
  // The bytes a scan answers (the record as the device sends it); none: no
  // face, the scan fails.
  void SetScan(std::optional<Bytes> record);
  std::optional<Bytes> GetScan() const;

  std::vector<proto::command::face::data::VL2AuthGroup> Groups() const;
  void SetGroups(std::vector<proto::command::face::data::VL2AuthGroup> groups);
  // A group replaces the one with the same id.
  void AddGroups(const std::vector<proto::command::face::data::VL2AuthGroup>& groups);
  void DeleteGroups(const std::vector<std::uint32_t>& ids);

 private:
  mutable std::mutex mu_;
  std::optional<Bytes> scan_;
  std::vector<proto::command::face::data::VL2AuthGroup> groups_;
};

// Result code of a scan without a face.
inline constexpr std::uint16_t kCodeNoFace = 0x110;

// What the simulated camera makes of an image: normalising reverses its
// bytes; a template is 552 bytes, the first the warped flag of the request
// and then the image's first bytes.
Bytes NormalizedImage(ByteSpan image);
Bytes ExtractedTemplate(ByteSpan image, bool warped);

// Scan, normalise, extract and the authentication groups.
void InstallFace(HandlerTable& table);

}  // namespace relvane::tools::devsim
