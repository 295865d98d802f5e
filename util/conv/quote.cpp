/*
 * Shortens values for messages: text goes through QuoteUpTo with a limit per kind, bytes are
 * listed as numbers, and both end in the same size note when cut.
 */
#include "util/conv/quote.h"

#include <fmt/format.h>

#include "util/conv/text.h"

namespace relvane::util::conv {

namespace {

std::string Tail(std::size_t size) { return fmt::format("... ({} bytes)", size); }

}  // namespace

std::string Quote(std::string_view text) { return QuoteUpTo(text, kQuoteBytes); }

std::string QuoteAddress(std::string_view address) { return QuoteUpTo(address, kQuoteAddressBytes); }

std::string QuoteUpTo(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(CutAtCharacter(text, limit));
  // The note comes on top of limit and gives the full size, not the number of bytes dropped.
  out += Tail(text.size());
  return out;
}

std::string QuoteBytes(std::string_view bytes) {
  const std::size_t shown = bytes.size() <= kQuoteBytes ? bytes.size() : kQuoteBytes;
  std::string out = "[";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ' ';
    // Without the cast fmt would print the char as a character, not as a number from 0 to 255.
    out += fmt::format("{}", static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  if (shown < bytes.size()) out += Tail(bytes.size());
  return out;
}

}  // namespace relvane::util::conv
