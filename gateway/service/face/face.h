#pragma once

#include "gateway/service/face/impl/face_impl.h"

namespace relvane::gateway::service::face {

// Forwards every call to the implementation with the request alone.
using faceServer = qnex::face::FaceAdapter<impl::FaceImpl>;

}  // namespace relvane::gateway::service::face
