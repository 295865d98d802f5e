#include "util/cert/cert_mode.h"

#include <cstdio>

namespace relvane::util::cert {

int RunCertificateMode(bool, const std::string&) {
  std::fputs("Certificate creation is not available in this build\n", stderr);
  return 1;
}

}  // namespace relvane::util::cert
