#pragma once

// Request values that travel in narrower device fields, and lists longer
// than a record's array. A value the field
// cannot hold would reach the device as its low bits only: another port,
// floor or flag than the client named, answered with OK. The services refuse
// such a request with InvalidArgument before any device is contacted; these
// checks give the refusal's text.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/err/error.h"
#include "util/log/log.h"

namespace relvane::gateway::service {

// Success when `value` fits in the device field type Field; otherwise
// "Too large <what>: <value> > <max>" (or "Too small <what>: <value> < <min>").
template <std::integral Field, std::integral V>
util::err::Status Fits(std::string_view what, V value) {
  if (std::cmp_greater(value, std::numeric_limits<Field>::max()))
    return util::err::Fail(util::err::Errorf("Too large {}: {} > {}", what, value,
                                             static_cast<std::int64_t>(std::numeric_limits<Field>::max())));
  if (std::cmp_less(value, std::numeric_limits<Field>::min()))
    return util::err::Fail(util::err::Errorf("Too small {}: {} < {}", what, value,
                                             static_cast<std::int64_t>(std::numeric_limits<Field>::min())));
  return {};
}

// The first failing check of several, in order.
inline util::err::Status FirstFailure(std::initializer_list<util::err::Status> checks) {
  for (const auto& c : checks)
    if (!c) return c;
  return {};
}

// How many entries of a list a record's array takes: all of them, or its
// capacity with the warning "<what>: <count> > <capacity>" (the rest is
// dropped, the request goes on).
template <typename List>
std::size_t Capped(const List& list, std::size_t capacity, std::string_view what) {
  const auto n = static_cast<std::size_t>(list.size());
  if (n <= capacity) return n;
  util::log::Warn(fmt::format("{}: {} > {}", what, n, capacity));
  return capacity;
}

}  // namespace relvane::gateway::service
