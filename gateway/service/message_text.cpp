/*
 * Prints a protobuf message on one line for logs and refusals, cutting long text fields while
 * printing and then the finished line as a whole.
 */
#include "gateway/service/message_text.h"

#include <google/protobuf/text_format.h>

#include "util/conv/quote.h"

namespace relvane::gateway::service {

std::string MessageText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  printer.SetTruncateStringFieldLongerThan(static_cast<std::int64_t>(util::conv::kQuoteBytes));
  std::string out;
  if (!printer.PrintToString(message, &out)) return "<unprintable>";
  // The single-line form ends in a blank, which ShortDebugString drops too.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  // Many short fields can still add up, so the whole line is cut too.
  return util::conv::QuoteUpTo(out, kMessageTextBytes);
}

}  // namespace relvane::gateway::service
