/*
 * Runs one certificate dialogue on the console and turns its outcome into the process's exit
 * status. The configuration is read first: its cert section becomes a CertConfig whose directory
 * Resolve makes independent of where the process was started. The dialogue then takes its answers
 * from standard input and stores its files where that configuration points. A configuration that
 * cannot be read or decoded is logged and replaced by the defaults, so the dialogue still runs.
 */
#include "util/cert/cert_mode.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/cert/dialogue.h"
#include "util/cert/storage.h"
#include "util/log/log.h"

namespace relvane::util::cert {

namespace {

std::string LowerKey(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The directory of a relative path made absolute against the working
// directory, joined with `path` unless that is absolute.
std::string Resolve(const std::string& config_path, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  // With the working directory /srv, conf/gw.json and cert give /srv/conf/gw.json, then the base
  // /srv/conf and the result /srv/conf/cert. An empty `path` yields the base itself.
  std::string file = config_path;
  if (file.empty() || file.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) file = JoinPath(cwd, file);
  }
  auto slash = file.rfind('/');
  std::string base = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  return JoinPath(base, path);
}

// The `cert` section of the configuration file: all defaults when the file
// cannot be read or decoded, otherwise the file's values (a missing key is
// empty) with the directory resolved against the file's own directory.
CertConfig LoadCertSection(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    log::WithField("path", path)
        .Error(fmt::format("Cannot read the gateway config file: open {}: {}", path, std::strerror(errno)));
    return CertConfig::Defaults();
  }
  std::stringstream text;
  text << in.rdbuf();
  CertConfig c;
  try {
    auto doc = nlohmann::json::parse(text.str());
    if (!doc.is_object()) throw std::runtime_error("the configuration is not a JSON object");
    for (const auto& [key, section] : doc.items()) {
      // Keys are compared in lower case, so Cert and CERT both match; if several match, each is
      // applied and a later one overwrites the fields it names.
      if (LowerKey(key) != "cert") continue;
      if (!section.is_object()) throw std::runtime_error("the cert section is not an object");
      for (const auto& [k, v] : section.items()) {
        std::string* field = nullptr;
        const std::string name = LowerKey(k);
        if (name == "dir") field = &c.Dir;
        else if (name == "ca_cert") field = &c.CACert;
        else if (name == "ca_key") field = &c.CAKey;
        else if (name == "server_cert") field = &c.ServerCert;
        else if (name == "server_key") field = &c.ServerKey;
        else if (name == "master_ca_cert") field = &c.MasterCACert;
        else if (name == "gateway_cert") field = &c.GatewayCert;
        else if (name == "gateway_key") field = &c.GatewayKey;
        if (!field) continue;
        // One wrong type discards the fields already filled in, because the handler returns the
        // defaults and not `c`.
        if (!v.is_string()) throw std::runtime_error(fmt::format("cert.{} is not a string", k));
        *field = v.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    log::Error(fmt::format("Cannot decode the gateway config file: {}", e.what()));
    // The default directory is returned unresolved, so it is relative to the working directory,
    // not to the configuration file.
    return CertConfig::Defaults();
  }
  c.Dir = Resolve(path, c.Dir);
  return c;
}

}  // namespace

int RunCertificateMode(bool ca_and_server, const std::string& config_path) {
  const CertConfig config = LoadCertSection(config_path);
  LineReader reader(std::cin);
  auto result = ca_and_server ? CreateCertCLI(config, reader, std::cout) : CreateServerCertCLI(config, reader, std::cout);
  std::cout.flush();
  return result ? 0 : 1;
}

}  // namespace relvane::util::cert
