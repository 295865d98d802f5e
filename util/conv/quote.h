#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The part of a value that a message quotes. A refusal or a log line names
// the value it is about, but a client may send megabytes in one field: the
// message quotes the value whole while it is short, and otherwise its first
// kQuoteBytes bytes followed by "... (<N> bytes)", so that no status message
// outgrows a client's metadata limit and no log line grows with the request.
namespace relvane::util::conv {

inline constexpr std::size_t kQuoteBytes = 32;

// Text as it stands (kept whole up to kQuoteBytes; a longer one cut at a
// character boundary): "abc", "0123456789abcdef0123456789abcdef... (40 bytes)".
std::string Quote(std::string_view text);

// Bytes as the decimal list that card ids and other blobs print as:
// "[1 2 3]", "[0 1 ... 31]... (4194304 bytes)".
std::string QuoteBytes(std::string_view bytes);

}  // namespace relvane::util::conv
