/*
 * Each getter returns one shared, mutable instance, built thread-safely on first call; later field
 * writes get no lock.
 */
#include "proto/settings/settings.h"

namespace relvane::proto::settings {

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

}  // namespace relvane::proto::settings
