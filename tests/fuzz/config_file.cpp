// The gateway's configuration file: JSON decoded into the settings record
// (keys without regard to case, types and ranges checked, key settings as
// hexadecimal), printed once read, and its relative paths resolved against
// the file's directory. The printed form never shows a key setting.
//
// Input: the file's text.

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gateway/config/config.h"
#include "tests/fuzz/fuzz.h"
#include "util/conv/path.h"

namespace {

using namespace relvane;

std::string Hex(const std::array<std::uint8_t, 32>& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

RELVANE_FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = gateway::config::DecodeConfig(text);
  if (!c) {
    FUZZ_CHECK(!c.error().Text().empty(), "a refusal without a reason");
    return 0;
  }
  auto printed = Lower(fmt::format("{}", *c));
  for (const auto& key : {c->Keys.CommunicationKey, c->Keys.PinHashKey}) {
    if (key) FUZZ_CHECK(printed.find(Hex(*key)) == std::string::npos, "a key setting is printed");
  }
  auto dir = util::conv::ChangeToAbsolutePath("/etc/relvane/config.json", c->Cert.Dir);
  FUZZ_CHECK(!dir.empty() && dir.front() == '/', "a resolved path is not absolute");
  // An absolute value is kept as written; a relative one is joined and cleaned.
  const bool absolute = !c->Cert.Dir.empty() && c->Cert.Dir.front() == '/';
  FUZZ_CHECK(absolute ? dir == c->Cert.Dir : util::conv::CleanPath(dir) == dir, "a resolved path is not clean");
  (void)util::conv::JoinPath(dir, c->Cert.ServerCert);
  (void)util::conv::ChangeToAbsolutePath("relative/config.json", c->Log.Filename);
  return 0;
}
