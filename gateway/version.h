#pragma once

#include <string_view>

namespace relvane::gateway {

// The product identity printed by `-v`, logged at start and reported by the
// admin service.
inline constexpr std::string_view kProductName = "Q-NEX Device Gateway";
inline constexpr std::string_view kProductVersion = "V1.6.0";
// Name and version joined by one space.
inline constexpr std::string_view kProduct = "Q-NEX Device Gateway V1.6.0";
// Fixed when the program is built: year-month-day_hour:minute:second (UTC),
// or the time SOURCE_DATE_EPOCH gives. The build writes it into a file of its
// own (cmake/build_date.cmake) whenever a source of the gateway changed, so
// only that file recompiles and ccache keeps everything else.
extern const std::string_view BuildDate;

}  // namespace relvane::gateway
