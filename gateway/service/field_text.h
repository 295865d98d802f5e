#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/err/error.h"

// Checks of texts that go into fixed-width fields of device records.
namespace relvane::gateway::service {

// An address that would not fit its field whole, once its surrounding white
// space is removed, is refused rather than cut: a cut address would point the
// device somewhere else. The text reads "<what> is too long <text>: <bytes> > <width>".
util::err::Status CheckAddressFits(std::string_view what, std::string_view text, std::size_t width);

}  // namespace relvane::gateway::service
