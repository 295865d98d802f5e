/*
 * Loads the CA file into a shared read-only buffer and probes whether the server certificate and
 * key can be read. InitCert swaps in a new buffer instead of editing the old one, so a caller that
 * still holds a pointer from GetRootCA keeps valid bytes. Failures are logged and not returned.
 */
#include "proto/crypto/cert/cert.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "proto/settings/settings.h"
#include "util/err/error.h"
#include "util/log/log.h"

namespace relvane::proto::crypto::cert {

namespace {

std::mutex g_mu;
std::shared_ptr<const util::conv::Bytes> g_rootCA = std::make_shared<const util::conv::Bytes>();

util::err::Result<util::conv::Bytes> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    return util::err::Fail(fmt::format("open {}: {}", p.string(), std::generic_category().message(errno)));
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  util::conv::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return util::err::Fail(fmt::format("read {}: input/output error", p.string()));
  return b;
}

}  // namespace

void InitCert() {
  const auto& cfg = settings::GetCertConfig();
  std::filesystem::path dir(cfg.Dir);
  auto ca = ReadFile(dir / cfg.CACert);
  std::shared_ptr<const util::conv::Bytes> bytes;
  if (!ca) {
    util::log::Error(fmt::format("Cannot read the root CA cert: {}", ca.error()));
    bytes = std::make_shared<const util::conv::Bytes>();
  } else {
    bytes = std::make_shared<const util::conv::Bytes>(std::move(*ca));
  }
  {
    // Only the pointer swap is locked; the file was read before, so GetRootCA never waits for the
    // disk.
    std::lock_guard lock(g_mu);
    g_rootCA = std::move(bytes);
  }
  // The bytes read are dropped: GetTLSConfig loads the pair itself, by path.
  if (auto c = ReadFile(dir / cfg.ServerCert); !c) {
    util::log::Error(fmt::format("Cannot read the server cert: {}", c.error()));
  }
  if (auto k = ReadFile(dir / cfg.ServerKey); !k) {
    util::log::Error(fmt::format("Cannot read the server key: {}", k.error()));
  }
}

std::shared_ptr<const util::conv::Bytes> GetRootCA() {
  std::lock_guard lock(g_mu);
  return g_rootCA;
}

}  // namespace relvane::proto::crypto::cert
