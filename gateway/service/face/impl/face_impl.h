#pragma once

#include "service/face/face.impl.pb.h"

namespace relvane::gateway::service::face::impl {

// The face service: one operation per call of qnex.face.Face.
using FaceImpl = qnex::face::FaceImpl;

// The process-wide instance, wired to the process-wide device manager and
// command handlers on first use.
FaceImpl& GetFaceImpl();

}  // namespace relvane::gateway::service::face::impl
