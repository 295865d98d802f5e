/*
 * Turns the tables' hex notation into bytes and back, so that rows stay short and mismatches print
 * in the form the rows are written in. Hex throws on malformed text, which ends the test instead
 * of comparing wrong bytes.
 */
#include "tests/support/record_golden.h"

#include <stdexcept>

namespace relvane::test {

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

util::conv::Bytes Hex(std::string_view hex) {
  util::conv::Bytes out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < hex.size() && (std::isspace(static_cast<unsigned char>(hex[i])) || hex[i] == '|')) ++i;
  };
  for (skip(); i < hex.size(); skip()) {
    // Both digits must be adjacent: "0 1" is refused, as is a lone digit at the end.
    if (i + 1 >= hex.size() || Digit(hex[i]) < 0 || Digit(hex[i + 1]) < 0)
      throw std::invalid_argument(fmt::format("bad hex at {}: {}", i, hex.substr(i, 8)));
    auto b = static_cast<std::uint8_t>(Digit(hex[i]) * 16 + Digit(hex[i + 1]));
    i += 2;
    // Without a star the byte counts once; "xx*0" is accepted and adds nothing.
    std::size_t n = 1;
    if (i < hex.size() && hex[i] == '*') {
      ++i;
      std::size_t start = i;
      n = 0;
      while (i < hex.size() && std::isdigit(static_cast<unsigned char>(hex[i]))) n = n * 10 + static_cast<std::size_t>(hex[i++] - '0');
      // A count glued to the next byte by a missing blank ("00*16" "01")
      // reads as a huge number: refuse it instead of filling the memory.
      if (i == start || n > (std::size_t{1} << 24))
        throw std::invalid_argument(fmt::format("bad repeat count at {}: {}", start, hex.substr(start, i - start)));
    }
    out.insert(out.end(), n, b);
  }
  return out;
}

std::string HexOf(util::conv::ByteSpan bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t j = i;
    while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
    if (!s.empty()) s += ' ';
    // Four equal bytes fold to "00*4"; three print as "00 00 00", one per pass, since a shorter
    // run stays below four when measured again from its next byte.
    if (j - i >= 4) {
      s += fmt::format("{:02x}*{}", bytes[i], j - i);
      i = j;
    } else {
      s += fmt::format("{:02x}", bytes[i]);
      ++i;
    }
  }
  return s;
}

}  // namespace relvane::test
