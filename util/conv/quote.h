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

// An address to dial ("host:port", "[v6]:port") kept whole up to the longest
// one a dial can take (a 253-byte name, brackets and a port), else quoted
// the same way at that bound.
inline constexpr std::size_t kQuoteAddressBytes = 253 + 2 + 6;
std::string QuoteAddress(std::string_view address);

// A whole message (not one value) kept to `limit` bytes the same way: whole
// while it fits, else cut at a character boundary and followed by
// "... (<N> bytes)". The last bound of the texts that leave the gateway
// (status messages, log lines), whatever built them.
std::string QuoteUpTo(std::string_view text, std::size_t limit);

}  // namespace relvane::util::conv
