// Printf-style formatting for player texts and log values.
//
// Templates come from data files and the translation table, so a template is never trusted:
// a verb that does not fit its argument, a missing argument or an extra one prints a marker
// in place of the text and never crashes:
//   format("%d", "a")      -> "%!d(string=a)"
//   format("%s")           -> "%!s(MISSING)"
//   format("a", "b")       -> "a%!(EXTRA string=b)"
// Verbs: %d (integers), %s (texts), %q (quoted text), %v (anything, natural form),
// %f %e %g (reals), %x %X (integers, texts), %t (booleans), %c (integer as a character),
// %% (a percent sign); flags '-', '+', '0', ' ', width and precision ("%5.1f").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

class Arg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Text };

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = v;
    } else {
      kind_ = Kind::Uint;
      u_ = v;
    }
  }
  Arg(bool v) : kind_(Kind::Bool), b_(v) {}
  Arg(double v) : kind_(Kind::Float), f_(v) {}
  Arg(float v) : kind_(Kind::Float), f_(v) {}
  Arg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  Arg(const char* v) : kind_(Kind::Text), s_(v) {}

  Kind kind() const { return kind_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }

 private:
  Kind kind_;
  union {
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    bool b_;
  };
  std::string_view s_;
};

std::string formatArgs(std::string_view tmpl, std::initializer_list<Arg> args);

template <class... A>
std::string format(std::string_view tmpl, const A&... args) {
  return formatArgs(tmpl, {Arg(args)...});
}

// The shortest text that reads back as the same double, in %g style with the exponent
// written as e+06 (1e+06, 0.0001, 1.5e-05, 123456, 1.2345678e+08).
std::string formatFloat(double v);

// A text in double quotes with backslash escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8 (\xff); printable Unicode stays as it is.
std::string quote(std::string_view s);

// True when s is valid UTF-8.
bool validUTF8(std::string_view s);

}  // namespace base
