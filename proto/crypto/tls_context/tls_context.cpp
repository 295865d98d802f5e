/*
 * Builds the TLS server context from the certificate settings and shares one instance. The lock is
 * held for the whole build, so callers that arrive together wait and get the same context. The
 * context is stored only after its last step succeeds, so a half-built one is never handed out.
 */
#include "proto/crypto/tls_context/tls_context.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "proto/settings/settings.h"
#include "util/log/log.h"

namespace relvane::proto::crypto::tls_context {

namespace {

std::mutex g_mu;
std::shared_ptr<asio::ssl::context> g_ctx;

}  // namespace

std::shared_ptr<asio::ssl::context> GetTLSConfig() {
  std::lock_guard lock(g_mu);
  if (g_ctx) return g_ctx;
  const auto& cfg = settings::GetCertConfig();
  auto certPath = (std::filesystem::path(cfg.Dir) / cfg.ServerCert).string();
  auto keyPath = (std::filesystem::path(cfg.Dir) / cfg.ServerKey).string();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_none, ec);
  if (!ec) ctx->use_certificate_chain_file(certPath, ec);
  // The key comes after the certificate, because OpenSSL then checks that the two belong together
  // and a mismatch is reported here.
  if (!ec) ctx->use_private_key_file(keyPath, asio::ssl::context::pem, ec);
  if (ec) {
    util::log::Error(fmt::format("Cannot load the server certificate: {} {{Dir:{} CACert:{} ServerCert:{} ServerKey:{}}}",
                                 ec.message(), cfg.Dir, cfg.CACert, cfg.ServerCert, cfg.ServerKey));
    return nullptr;
  }
  g_ctx = std::move(ctx);
  return g_ctx;
}

}  // namespace relvane::proto::crypto::tls_context
