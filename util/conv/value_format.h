#pragma once

#include <fmt/format.h>

namespace relvane::util::conv {

// Base of the formatters of records and headers: "{}" prints the field values
// in braces (the "%v" form), "{:+}" each value after its field name (the
// "%+v" form).
struct ValueFormatter {
  bool with_names = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      with_names = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a record");
    return it;
  }
};

}  // namespace relvane::util::conv
