#pragma once

#include <string_view>

namespace relvane::gateway {

// The product identity printed by `-v`, logged at start and reported by the
// admin service.
inline constexpr std::string_view kProductName = "Q-NEX Device Gateway";
inline constexpr std::string_view kProductVersion = "V1.6.0";
// Name and version joined by one space.
inline constexpr std::string_view kProduct = "Q-NEX Device Gateway V1.6.0";
// Fixed when the program is built: year-month-day_hour:minute:second.
inline constexpr std::string_view BuildDate = "2023-09-04_15:55:58";

}  // namespace relvane::gateway
