#pragma once

#include <memory>

#include "tools/devsim/wire.h"

namespace relvane::tools::devsim::detail {

// The session cipher behind MakeCipher.
std::shared_ptr<const Cipher> MakeSessionCipher(ByteSpan sessionKey);

}  // namespace relvane::tools::devsim::detail
