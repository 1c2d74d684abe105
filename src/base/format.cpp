/*
 * Expands printf-style templates in one walk over the text, taking one argument per verb and
 * turning misuse into visible markers. formatArgs parses flags, width and precision into a Spec,
 * one chooses the conversion from the verb and the argument's kind, and pad applies the width. A
 * strict UTF-8 decoder underlies quoting, validation and character counting. No state is kept
 * between calls.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid there.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  // The lead byte gives the length n and the top bits of the code point; each continuation byte
  // then adds six bits. A stray continuation byte matches no lead pattern and gives 0.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // Checked before the loop, which would otherwise read past the end on a sequence cut short.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes
  // to 0, below 0x80, so the result is 0.
  static constexpr std::uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

const char* kindName(Arg::Kind k) {
  switch (k) {
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Text: return "string";
  }
  return "?";
}

std::string natural(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Int: return std::to_string(a.i());
    case Arg::Kind::Uint: return std::to_string(a.u());
    case Arg::Kind::Float: return formatFloat(a.f());
    case Arg::Kind::Bool: return a.b() ? "true" : "false";
    case Arg::Kind::Text: return std::string(a.s());
  }
  return {};
}

// One parsed verb with its options. A width or precision of -1 means none was given, which differs
// from an explicit 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Width is a minimum, so a longer body is never cut. '-' wins over '0', and zeros go only to
// numeric bodies.
void pad(std::string& out, std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - body.size();
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros belong between sign and digits: "-42" at width 6 becomes "-00042".
    std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string signed10(std::int64_t v, const Spec& sp) {
  std::string s = std::to_string(v);
  if (v >= 0 && sp.plus)
    s.insert(s.begin(), '+');
  else if (v >= 0 && sp.space)
    s.insert(s.begin(), ' ');
  return s;
}

std::string fixed(double v, const Spec& sp, char verb) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  // A plain %v or %g uses the shortest round-trip form; an explicit precision goes through
  // snprintf below.
  if (verb == 'g' && sp.prec < 0) {
    std::string s = formatFloat(v);
    if (sp.plus && v >= 0) s.insert(s.begin(), '+');
    return s;
  }
  char fmt[16];
  // Builds a format such as "%+.2f", with the usual default of 6 digits. formatArgs caps the
  // precision at 4096, so the longest result fits in fmt. Width is left out because pad handles
  // it.
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : (sp.space ? " " : ""), sp.prec < 0 ? 6 : sp.prec, verb);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  if (n < 0) return "?";
  // snprintf returns the full length without the terminator. A huge value or precision can exceed
  // buf, so the number is printed again into a string with one extra byte for the terminator,
  // which resize then drops.
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt, v);
    big.resize(static_cast<std::size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Texts are dumped byte by byte, two digits each. Integers print as sign and magnitude, so -255
// gives "-ff" and not its two's complement bits.
std::string hex(const Arg& a, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  if (a.kind() == Arg::Kind::Text) {
    for (unsigned char c : a.s()) {
      s += digits[c >> 4];
      s += digits[c & 15];
    }
    return s;
  }
  bool neg = a.kind() == Arg::Kind::Int && a.i() < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 defined, since its magnitude does not
  // fit in the signed type.
  std::uint64_t u = a.kind() == Arg::Kind::Int
                        ? (neg ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i()))
                        : a.u();
  // Runs at least once, so 0 prints as "0".
  do {
    s.insert(s.begin(), digits[u & 15]);
    u >>= 4;
  } while (u != 0);
  if (neg) s.insert(s.begin(), '-');
  return s;
}

// The marker shows verb, kind and value, as in "%!d(string=a)". Width and flags are not applied to
// it.
std::string badVerb(char verb, const Arg& a) {
  std::string s = "%!";
  s += verb;
  s += '(';
  s += kindName(a.kind());
  s += '=';
  s += natural(a);
  s += ')';
  return s;
}

bool isInt(const Arg& a) { return a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint; }

// A verb that fits its argument returns from inside the switch; a break means the kinds do not
// match and leads to the marker at the end. A new verb must keep to this, or its output would be
// followed by a marker.
void one(std::string& out, const Spec& sp, const Arg& a) {
  switch (sp.verb) {
    case 'v':
      if (a.kind() == Arg::Kind::Float) return pad(out, fixed(a.f(), sp, 'g'), sp, true);
      if (a.kind() == Arg::Kind::Int) return pad(out, signed10(a.i(), sp), sp, true);
      return pad(out, natural(a), sp, isInt(a));
    case 'd':
      if (a.kind() == Arg::Kind::Int) return pad(out, signed10(a.i(), sp), sp, true);
      if (a.kind() == Arg::Kind::Uint) return pad(out, (sp.plus ? "+" : "") + std::to_string(a.u()), sp, true);
      break;
    case 's':
      if (a.kind() == Arg::Kind::Text) {
        std::string_view s = a.s();
        if (sp.prec >= 0) {
          // Precision counts characters, not bytes.
          std::size_t i = 0;
          for (int n = 0; i < s.size() && n < sp.prec; ++n) {
            // An invalid byte counts as one character, so the loop always advances. With "%.2s",
            // "héllo" stops at byte 3 and gives "hé".
            std::size_t l = utf8Len(s, i);
            i += l == 0 ? 1 : l;
          }
          s = s.substr(0, i);
        }
        return pad(out, std::string(s), sp, false);
      }
      break;
    case 'q':
      if (a.kind() == Arg::Kind::Text) return pad(out, quote(a.s()), sp, false);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind() == Arg::Kind::Float) return pad(out, fixed(a.f(), sp, sp.verb == 'F' ? 'f' : sp.verb), sp, true);
      break;
    case 'x':
    case 'X':
      if (isInt(a) || a.kind() == Arg::Kind::Text) return pad(out, hex(a, sp.verb == 'X'), sp, isInt(a));
      break;
    case 't':
      if (a.kind() == Arg::Kind::Bool) return pad(out, a.b() ? "true" : "false", sp, false);
      break;
    case 'c':
      if (isInt(a)) {
        // A negative integer becomes a huge unsigned value here, so the range check below turns it
        // into U+FFFD, as it does surrogates.
        std::uint64_t cp = a.kind() == Arg::Kind::Int ? static_cast<std::uint64_t>(a.i()) : a.u();
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        // Encodes by hand into one to four bytes: 0x20AC takes the three-byte branch and gives E2
        // 82 AC.
        std::string s;
        if (cp < 0x80)
          s += static_cast<char>(cp);
        else if (cp < 0x800)
          s += static_cast<char>(0xC0 | (cp >> 6)), s += static_cast<char>(0x80 | (cp & 0x3F));
        else if (cp < 0x10000)
          s += static_cast<char>(0xE0 | (cp >> 12)), s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              s += static_cast<char>(0x80 | (cp & 0x3F));
        else
          s += static_cast<char>(0xF0 | (cp >> 18)), s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), s += static_cast<char>(0x80 | (cp & 0x3F));
        return pad(out, s, sp, false);
      }
      break;
    default: break;
  }
  out += badVerb(sp.verb, a);
}

}  // namespace

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8Len(s, i);
    // Only the one offending byte is escaped, and decoding starts afresh at the next byte, so
    // valid text after it survives.
    if (n == 0) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, such as 0x1B, are written as "\x1b".
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart so that the sign of negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  // Splits the number into bare digits and an exponent: 1234.5 arrives as "1.2345e+03" and leaves
  // digits "12345" and exp 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int nd = static_cast<int>(digits.size());
  // dp is the number of digits before the decimal point; zero or less means the value is below 1.
  int dp = exp + 1;
  std::string out = neg ? "-" : "";
  // As %g with the shortest precision: the exponent form below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    // A single digit gets no point, so a million prints as "1e+06".
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in printf.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (dp <= 0) {
    // 0.0015 has digits "15" and dp -2, giving "0." then "00" then "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 1200 has digits "12" and dp 4, so two zeros fill it up.
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    // 1234.5 has dp 4, so the point goes after "1234".
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

// i walks the template and next walks the arguments. Each verb consumes one argument if any is
// left, even when it prints a marker, so later verbs stay aligned; "%%" consumes none.
std::string formatArgs(std::string_view t, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(t.size() + 16);
  const Arg* next = args.begin();
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '%') {
      std::size_t j = t.find('%', i);
      if (j == std::string_view::npos) j = t.size();
      out.append(t.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= t.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (t[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    // Flags may come in any order and repeat. A '0' here is a flag, so in "%05d" the width is 5;
    // '#' is accepted and ignored.
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '#')
        continue;
      else
        break;
    }
    auto number = [&](int& dst) {
      int n = 0;
      bool any = false;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        // Accumulation stops once n has six digits, so a long run cannot overflow int, yet the
        // remaining digits are still consumed and not mistaken for the verb.
        if (n < 100000) n = n * 10 + (t[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = n > 4096 ? 4096 : n;  // a template cannot ask for megabytes of padding
    };
    number(sp.width);
    if (i < t.size() && t[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so "%.f" prints no decimals.
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= t.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    std::size_t len = utf8Len(t, i);
    // An invalid byte is taken as a one-byte verb, so i still moves on.
    if (len == 0) len = 1;
    if (len > 1) {
      out += "%!";
      out.append(t.substr(i, len));
      out += next == args.end() ? "(MISSING)" : "(BADVERB)";
      if (next != args.end()) ++next;
      i += len;
      continue;
    }
    sp.verb = t[i++];
    if (next == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    one(out, sp, *next++);
  }
  // Leftover arguments are listed in one marker, also after a template that ended in an unfinished
  // verb: "%" with "a" gives "%!(NOVERB)%!(EXTRA string=a)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (const Arg* a = next; a != args.end(); ++a) {
      if (a != next) out += ", ";
      out += kindName(a->kind());
      out += '=';
      out += natural(*a);
    }
    out += ')';
  }
  return out;
}

}  // namespace base
