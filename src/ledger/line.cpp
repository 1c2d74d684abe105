// A decoder for the one form EncodeEntry writes, which is nearly every journal line: replay
// spends most of its time decoding, and the general JSON path builds a whole document tree per
// line. It accepts a strict subset of JSON and gives exactly what the general decoder gives;
// anything outside that subset, valid or not, is left to the general decoder.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ledger/entry.h"

namespace ledger {

namespace {

class Canonical {
 public:
  // arena, when given, receives the texts with escapes resolved for views; it must have room
  // for the line's length and 16 bytes more: a line's texts, their escapes resolved, are
  // never longer than the line.
  explicit Canonical(std::string_view s, char* arena = nullptr) : s_(s), arena_(arena) {}

  // Inlined at each call, where the literal's length is known, so the comparison is a few
  // word compares instead of a call (which the compiler does not always see for itself).
  template <std::size_t N>
  [[gnu::always_inline]] bool lit(const char (&t)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - i_ < n) return false;
    const char* p = s_.data() + i_;
    if constexpr (n >= 8) {
      // Words from the front, the last one ending at the literal's end (overlapping the one
      // before when the length is not a multiple of 8).
      for (std::size_t k = 0; k + 8 < n; k += 8) {
        if (word<8>(p + k) != word<8>(t + k)) return false;
      }
      if (word<8>(p + n - 8) != word<8>(t + n - 8)) return false;
    } else if constexpr (n >= 4) {
      if (word<4>(p) != word<4>(t) || word<4>(p + n - 4) != word<4>(t + n - 4)) return false;
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        if (p[k] != t[k]) return false;
      }
    }
    i_ += n;
    return true;
  }
  bool atEnd() const { return i_ == s_.size(); }

  // A JSON string, its escapes resolved; false for anything the general decoder might treat
  // differently or refuse (raw control characters, bad UTF-8, lone surrogates).
  bool text(std::string& out) {
    if (!lit("\"")) return false;
    out.clear();
    return rest(out);
  }

  // text for a view: of the string's bytes in the line when it holds no escape, else of its
  // resolved bytes in the arena.
  [[gnu::always_inline]] bool text(std::string_view& out) {
    if (!lit("\"")) return false;
    const std::size_t start = i_;
    for (;;) {
      i_ = plainEnd(i_);
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = std::string_view(s_.data() + start, i_ - start);  // in range: no check needed
        ++i_;
        return true;
      }
      if (c == '\\') return arena_ && resolved(start, out);
      if (c < 0x80 || !multibyte()) return false;
    }
  }

  // A JSON integer in the signed 64-bit range, written without a fraction or exponent, and
  // not "-0" (the general path may read that as a float).
  [[gnu::always_inline]] bool integer(std::int64_t& out) {
    bool negative = lit("-");
    std::size_t start = i_;
    std::int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      int d = s_[i_] - '0';
      // Accumulate toward the sign so that the most negative value fits.
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -d : d, &v)) return false;
      ++i_;
    }
    std::size_t digits = i_ - start;
    if (digits == 0 || (s_[start] == '0' && (digits > 1 || negative))) return false;
    out = v;
    return true;
  }

 private:
  // The rest of a text from start, which has an escape at i_, resolved into the arena.
  [[gnu::noinline]] bool resolved(std::size_t start, std::string_view& out) {
    char* const from = arena_ + used_;
    char* o = from;
    std::memcpy(o, s_.data() + start, i_ - start);
    o += i_ - start;
    for (;;) {
#if defined(__SSE2__)
      // Plain runs go sixteen bytes at a time, each load stored whole and the output moved on
      // by the plain bytes in it: the arena has 16 bytes of room past the line's length.
      while (s_.size() - i_ >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
        if (const int m = notPlain(x)) {
          const auto k = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
          o += k;
          i_ += k;
          break;
        }
        o += 16;
        i_ += 16;
      }
#endif
      while (i_ < s_.size() && plain(static_cast<unsigned char>(s_[i_]))) *o++ = s_[i_++];
      if (i_ >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      const std::size_t at = i_;
      if (c == '"') {
        ++i_;
        out = std::string_view(from, static_cast<std::size_t>(o - from));
        used_ = static_cast<std::size_t>(o - arena_);
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\')) {
          *o++ = s_[i_ + 1];
          i_ += 2;
          continue;
        }
        std::string one;  // a few bytes: no allocation
        if (!escape(one)) return false;
        std::memcpy(o, one.data(), one.size());
        o += one.size();
      } else if (c >= 0x80) {
        if (!multibyte()) return false;
        std::memcpy(o, s_.data() + at, i_ - at);
        o += i_ - at;
      } else {
        return false;  // a raw control character
      }
    }
  }

  // The rest of a string, up to and past its closing quote, appended to out.
  bool rest(std::string& out) {
    for (;;) {
      const std::size_t run = plainEnd(i_);
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!multibyte(out)) return false;
      } else {
        return false;  // a raw control character
      }
    }
  }

  template <std::size_t B>
  static std::conditional_t<B == 8, std::uint64_t, std::uint32_t> word(const char* p) {
    std::conditional_t<B == 8, std::uint64_t, std::uint32_t> v;
    std::memcpy(&v, p, B);
    return v;
  }

#if defined(__SSE2__)
  // A bit for each of the sixteen bytes that is not plain: as signed bytes, both the control
  // characters and the bytes from 0x80 up are below 0x20.
  static int notPlain(__m128i x) {
    const __m128i odd =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    return _mm_movemask_epi8(odd);
  }
#endif

  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // The end of the run of plain bytes from i, eight bytes at a time: in each word, the lowest
  // byte flagged by these tests is always a byte that is not plain (a borrow can only flag
  // bytes above a true one).
  [[gnu::always_inline]] std::size_t plainEnd(std::size_t i) const {
#if defined(__SSE2__)
    // Sixteen at a time.
    for (; s_.size() - i >= 16; i += 16) {
      if (const int m = notPlain(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i))))
        return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
      auto zeroByte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
      for (; s_.size() - i >= 8; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s_.data() + i, 8);
        const std::uint64_t odd =
            (x & highs) | ((x - 0x20 * ones) & ~x & highs) | zeroByte(x ^ ('"' * ones)) | zeroByte(x ^ ('\\' * ones));
        if (odd) return i + static_cast<std::size_t>(std::countr_zero(odd)) / 8;
      }
    }
    while (i < s_.size() && plain(static_cast<unsigned char>(s_[i]))) ++i;
    return i;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(char32_t& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hexDigit(s_[i_ + k]);
      if (d < 0) return false;
      out = out << 4 | static_cast<char32_t>(d);
    }
    i_ += 4;
    return true;
  }

  static void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  bool escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    if (c == '"' || c == '\\') {
      // Most escapes in a journal are of the quotes in stored JSON values.
      out.push_back(c);
      return true;
    }
    static constexpr std::string_view from = "/bfnrt", to = "/\b\f\n\r\t";
    if (auto k = from.find(c); k != std::string_view::npos) {
      out.push_back(to[k]);
      return true;
    }
    char32_t u = 0;
    if (c != 'u' || !hex4(u)) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      char32_t low = 0;
      if (!lit("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUTF8(out, u);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied as it stands.
  bool multibyte(std::string& out) {
    const std::size_t start = i_;
    if (!multibyte()) return false;
    out.append(s_.substr(start, i_ - start));
    return true;
  }

  // Steps over one well-formed UTF-8 sequence of two to four bytes.
  [[gnu::noinline]] bool multibyte() {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
    unsigned char b = at(i_);
    int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xC2 && b <= 0xDF ? 1 : -1;
    if (extra < 0 || s_.size() - i_ <= static_cast<std::size_t>(extra)) return false;
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      if ((at(i_ + k) & 0xC0) != 0x80) return false;
      c = c << 6 | (at(i_ + k) & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i_ += static_cast<std::size_t>(extra) + 1;
    return true;
  }

  std::string_view s_;
  char* arena_;
  std::size_t used_ = 0;  // bytes of the arena taken
  std::size_t i_ = 0;
};

// A list "[" item ("," item)* "]", or "[]". Items already in out are reused, so a caller
// that decodes line after line into one entry keeps its strings' storage.
template <class T, class Item>
bool list(Canonical& c, std::vector<T>& out, Item item) {
  if (!c.lit("[")) return false;
  std::size_t n = 0;
  if (!c.lit("]")) {
    do {
      if (n == out.size()) out.emplace_back();
      if (!item(out[n++])) return false;
    } while (c.lit(","));
    if (!c.lit("]")) return false;
  }
  out.resize(n);
  return true;
}

// The form EncodeEntry writes, into an Entry or an EntryView (whose fields have the same names).
template <class E>
bool decodeCanonical(std::string_view text, E& out, char* arena = nullptr) {
  Canonical c(text, arena);
  if (!c.lit(R"({"key":)") || !c.text(out.Key) || !c.lit(R"(,"reason":)") || !c.text(out.Reason) ||
      !c.lit(R"(,"postings":)"))
    return false;
  auto posting = [&](auto& p) {
    return c.lit(R"({"account":)") && c.text(p.Account) && c.lit(R"(,"amount":)") && c.integer(p.Amount) && c.lit("}");
  };
  if (c.lit("null")) {
    out.Postings.clear();
  } else if (!list(c, out.Postings, posting)) {
    return false;
  }
  auto record = [&](auto& r) {
    return c.lit(R"({"key":)") && c.text(r.Key) && c.lit(R"(,"prev":)") && c.text(r.Prev) && c.lit(R"(,"value":)") &&
           c.text(r.Value) && c.lit("}");
  };
  if (!c.lit(R"(,"records":)")) {
    out.Records.clear();
  } else if (!list(c, out.Records, record)) {
    return false;
  }
  return c.lit("}") && c.atEnd();
}

}  // namespace

bool decodeJournalLine(std::string_view text, Entry& out) { return decodeCanonical(text, out); }
bool decodeJournalView(std::string_view text, EntryView& out, std::string& arena) {
  if (arena.size() < text.size() + 16) arena.resize(text.size() + 16);
  return decodeCanonical(text, out, arena.data());
}
bool decodeJournalView(std::string_view text, EntryView& out, char* arena) { return decodeCanonical(text, out, arena); }

}  // namespace ledger
