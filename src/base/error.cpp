/*
 * Builds errors as immutable nodes linked by shared pointers: wrapping puts a new node in front of
 * the cause's own, and is() follows the links from newest to oldest.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(text), cause.node_}));
}

Error withDetail(const Error& cause, std::string_view detail) {
  std::string text;
  text.reserve(cause.text().size() + 2 + detail.size());
  text.append(cause.text()).append(": ").append(detail);
  return Error(std::make_shared<Error::Node>(Error::Node{std::move(text), cause.node_}));
}

bool is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses, so a copy of a sentinel matches but a separately made error with
    // the same text does not.
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error sysError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg);
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast; "No
  // such file" becomes "no such file".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (what.empty()) return Error(std::move(text));
  return Error(std::string(what) + ": " + text);
}

}  // namespace base
