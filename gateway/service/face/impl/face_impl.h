#pragma once

#include "service/face/face.svc.pb.h"

namespace relvane::gateway::service::face::impl {

// The face service: one operation per call of qnex.face.Face.
using FaceImpl = qnex::face::FaceImpl;

}  // namespace relvane::gateway::service::face::impl
