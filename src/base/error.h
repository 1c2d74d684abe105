// Errors as values.
//
// An Error is an immutable chain: its own text plus an optional cause. wrap("load map", err)
// gives an error whose text is "load map: " + the cause's text and whose chain still holds
// the cause, so is(err, ledger::ErrInsufficient) finds a sentinel however deeply it was
// wrapped. Sentinels are ordinary errors made once; identity is the chain node, not the text.
// Copying an Error is cheap (one shared pointer).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  explicit Error(std::string text);

  const std::string& text() const { return node_->text; }

  // The error this one wraps, or nullptr-backed empty optional semantics via hasCause().
  bool hasCause() const { return node_->cause != nullptr; }
  Error cause() const { return Error(node_->cause); }

  friend Error wrap(std::string_view context, const Error& cause);
  friend Error withDetail(const Error& cause, std::string_view detail);
  friend bool is(const Error& err, const Error& target);
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause text", keeping the cause in the chain.
Error wrap(std::string_view context, const Error& cause);

// "cause text: detail", keeping the cause in the chain: a sentinel with the particulars of
// one failure after it ("ledger: invalid entry: postings sum to 5").
Error withDetail(const Error& cause, std::string_view detail);

// True when target is err itself or anywhere in err's chain of causes.
bool is(const Error& err, const Error& target);

// An error for a failed system call: "<what>: <strerror in lower case>".
Error sysError(std::string_view what, int errnum);

}  // namespace base
