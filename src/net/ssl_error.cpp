/*
 * Builds an error text from the oldest queued OpenSSL code, falling back to its decimal number
 * when the library has no reason string for it.
 */
#include "net/ssl_error.h"

#include <openssl/err.h>

#include <string>

namespace net {

base::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  const char* reason = ERR_reason_error_string(code);
  std::string text(what);
  text += ": ";
  text += reason != nullptr ? reason : "openssl error " + std::to_string(code);
  return base::Error(text);
}

}  // namespace net
