#include "gateway/cert_mode.h"

#include <iostream>

#include <fmt/format.h>

#include "gateway/config/config.h"
#include "util/cert/dialogue.h"
#include "util/cert/storage.h"
#include "util/log/log.h"

namespace relvane::gateway {

namespace {

using util::cert::CertConfig;

CertConfig FromSection(const gateway::config::CertConfig& section) {
  CertConfig c;
  c.Dir = section.Dir;
  c.CACert = section.CACert;
  c.CAKey = section.CAKey;
  c.ServerCert = section.ServerCert;
  c.ServerKey = section.ServerKey;
  c.MasterCACert = section.MasterCACert;
  c.GatewayCert = section.GatewayCert;
  c.GatewayKey = section.GatewayKey;
  return c;
}

}  // namespace

int RunCertificateMode(bool ca_and_server, const std::string& config_path) {
  // A configuration that cannot be loaded is logged there; the dialogue then
  // works with the defaults.
  (void)gateway::config::InitConfig(config_path);
  const CertConfig config = FromSection(gateway::config::GetGatewayConfig().Cert);
  // What an earlier run left when it was killed half-way goes first.
  if (auto cleaned = util::cert::CleanCertificateDirectory(config); !cleaned)
    util::log::Warn(fmt::format("Cannot clean the certificate directory: {}", cleaned.error()));
  util::cert::LineReader reader(std::cin);
  auto result = ca_and_server ? util::cert::CreateCertCLI(config, reader, std::cout)
                              : util::cert::CreateServerCertCLI(config, reader, std::cout);
  std::cout.flush();
  return result ? 0 : 1;
}

}  // namespace relvane::gateway
