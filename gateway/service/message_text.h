#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace relvane::gateway::service {

// A request message in its one-line text form, for a refusal or a log line:
// the form ShortDebugString gives, but without the fields this gateway does
// not know (a client can put megabytes there) and with every text or bytes
// field cut to its first util::conv::kQuoteBytes bytes; the whole text is
// kept to kMessageTextBytes (util::conv::QuoteUpTo).
inline constexpr std::size_t kMessageTextBytes = 1024;
std::string MessageText(const google::protobuf::Message& message);

}  // namespace relvane::gateway::service
