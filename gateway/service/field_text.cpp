/*
 * Measures an address in bytes after trimming white space and refuses it only above the width:
 * exactly width bytes still fit, and an empty text passes.
 */
#include "gateway/service/field_text.h"

#include <fmt/format.h>

#include "util/conv/text.h"

namespace relvane::gateway::service {

util::err::Status CheckAddressFits(std::string_view what, std::string_view text, std::size_t width) {
  const auto trimmed = util::conv::TrimUnicodeSpace(text);
  if (trimmed.size() <= width) return util::err::Ok();
  return util::err::Fail(fmt::format("{} is too long {}: {} > {}", what, trimmed, trimmed.size(), width));
}

}  // namespace relvane::gateway::service
