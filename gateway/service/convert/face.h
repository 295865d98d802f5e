#pragma once

#include <span>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/command/face/data/face.h"
#include "service/face/face.pb.h"
#include "util/err/error.h"

// Faces between the API message and the device records, for every service
// that carries faces (faces, users). A face whose flag has the extended bit
// (256) is an extended record, its visible and infrared templates in one
// template list told apart by the IR flag; any other face is a classic
// record.
namespace relvane::gateway::service::convert {

inline constexpr std::uint32_t kFaceFlagEx = qnex::face::VL2_FACE_FLAG_EX;

// The faces of a request as records, each list in request order. A face that
// does not fit its record (more templates than it holds, an image longer
// than its field, a template longer than its slot, an index or flag beyond
// its byte) is refused with a text that names counts and lengths only.
struct VL2Faces {
  std::vector<proto::command::face::data::VL2Face> Classic;
  std::vector<proto::command::face::data::VL2FaceEx> Extended;
};
util::err::Status checkFaceData(const qnex::face::FaceData& face);
util::err::Result<VL2Faces> convertToVL2FaceData(const google::protobuf::RepeatedPtrField<qnex::face::FaceData>& faces);

// One face as its record; a face that passed checkFaceData always converts.
util::err::Status convertToVL2Face(const qnex::face::FaceData& face, proto::command::face::data::VL2Face& out);
util::err::Status convertToVL2Face(const qnex::face::FaceData& face, proto::command::face::data::VL2FaceEx& out);

// A record as the API face: whole template slots, the images as long as
// their length fields say. Counts and lengths above the record's capacity
// are read up to the capacity, never beyond the record.
qnex::face::FaceData convertFromVL2Face(const proto::command::face::data::VL2Face& record);
qnex::face::FaceData convertFromVL2FaceEx(const proto::command::face::data::VL2FaceEx& record);
// Every classic record, then every extended one, each list in order.
std::vector<qnex::face::FaceData> convertToFaceData(std::span<const proto::command::face::data::VL2Face> classic,
                                                    std::span<const proto::command::face::data::VL2FaceEx> extended);

}  // namespace relvane::gateway::service::convert
