/*
 * Turns the calling thread's OpenSSL error queue into one message, oldest error first and joined
 * by semicolons, or empties it unread.
 */
#include "util/cert/ossl.h"

#include <openssl/err.h>

namespace relvane::util::cert {

std::string OpenSSLError() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

}  // namespace relvane::util::cert
