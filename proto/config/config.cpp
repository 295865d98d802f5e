/*
 * Gives each settings group one process-wide instance, default-built on first use and shared by
 * reference.
 */
#include "proto/config/config.h"

namespace relvane::proto::config {

CertConfig& GetCertConfig() {
  static CertConfig c;
  return c;
}
ServerConfig& GetServerConfig() {
  static ServerConfig c;
  return c;
}
TimeoutConfig& GetTimeoutConfig() {
  static TimeoutConfig c;
  return c;
}

}  // namespace relvane::proto::config
