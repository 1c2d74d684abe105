// Result<T>: a value or an Error.
//
// On g++ this is std::expected<T, Error>. clang 14 (the fuzzing compiler) ships without
// std::expected for this library version, so there a small stand-in with the same surface
// is used. Code returns failures with base::fail(...) and never names std::unexpected, so
// both spellings compile: has_value(), operator bool, value(), operator*, operator->,
// error(), value_or(), and Result<void> with `return {};`.
#pragma once

#include <utility>
#include <version>

#include "base/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace base {
template <class T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
}  // namespace base
#else
#include <cstdlib>
#include <optional>
namespace base {

struct Failure {
  Error err;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }
inline Failure fail(std::string text) { return Failure{Error(std::move(text))}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_default_constructible_v<T> : val_(T{}) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> Result(U&& v) : val_(std::forward<U>(v)) {}
  Result(Failure f) : err_(std::move(f.err)) {}

  bool has_value() const { return val_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    check();
    return *val_;
  }
  const T& value() const& {
    check();
    return *val_;
  }
  T&& value() && {
    check();
    return std::move(*val_);
  }
  T& operator*() & { return *val_; }
  const T& operator*() const& { return *val_; }
  T&& operator*() && { return std::move(*val_); }
  T* operator->() { return &*val_; }
  const T* operator->() const { return &*val_; }
  const Error& error() const { return *err_; }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? *val_ : T(std::forward<U>(d));
  }

 private:
  void check() const {
    if (!val_) std::abort();
  }
  std::optional<T> val_;
  std::optional<Error> err_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.err)) {}
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (err_) std::abort();
  }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace base
#endif
