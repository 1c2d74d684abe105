// JSON decoding and encoding of plain records.
//
// Every data file, the journal and every stored record go through here, under one set of
// rules:
// - A JSON key matches a field when it equals the field's key, or, failing that, equals it
//   without regard to ASCII letter case. Keys are taken in document order, so a later
//   duplicate wins. Keys the record does not define are ignored; null leaves a field as is.
// - Absent keys leave the field as it was: records start zeroed (or with their own named
//   defaults, set in the record's initialisers).
// - A value of the wrong JSON type fails the whole decode: a text for a number, a fraction or
//   an exponent for an integer field, a negative number for an unsigned one, an integer out
//   of the field's range.
// - Encoding is compact and writes fields in the order the record lists them, so the same
//   record always gives the same bytes (stored records are compared byte for byte).
//
// A record lists its fields once, next to its definition:
//
//   struct Day { double Length = 0; double Start = 0; };
//   constexpr auto jsonFields(base::json::Tag<Day>) {
//     return std::tuple{base::json::field("length", &Day::Length),
//                       base::json::field("start", &Day::Start)};
//   }
//
// Supported members: bool, every integer type, float, double, std::string, std::vector,
// std::map<std::string, T>, std::optional<T> (null or absent: empty), base::json::Value
// (kept raw), and other records that list their fields. A type may also provide its own
//   std::optional<base::Error> jsonDecode(const base::json::Value&, T&);
//   void jsonEncode(base::json::Value&, const T&);
// found by argument-dependent lookup.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace base::json {

using Value = nlohmann::ordered_json;

template <class T>
struct Tag {};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty;
};

// A field with its JSON key. omitEmpty leaves a zero or empty value out when encoding.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, bool omitEmpty = false) {
  return Field<R, M>{key, member, omitEmpty};
}

template <class T>
concept Record = requires {
  jsonFields(Tag<T>{});
};

template <class T>
concept CustomDecode = requires(const Value& v, T& out) {
  { jsonDecode(v, out) } -> std::same_as<std::optional<Error>>;
};
template <class T>
concept CustomEncode = requires(Value& v, const T& in) {
  jsonEncode(v, in);
};

// Parses text into a Value; a syntax error becomes "json: <what went wrong>".
Result<Value> parse(std::string_view text);

// ASCII case-insensitive equality, the fallback key match.
bool equalFold(std::string_view a, std::string_view b);

namespace detail {

std::string_view typeName(const Value& v);
Error typeError(const Value& v, std::string_view want, std::string_view path);
Error rangeError(const Value& v, std::string_view want, std::string_view path);
std::string childPath(std::string_view path, std::string_view key);

template <class T>
std::optional<Error> decodeValue(const Value& v, T& out, std::string_view path);

template <class T>
std::optional<Error> decodeInt(const Value& v, T& out, std::string_view path) {
  constexpr std::string_view want = std::is_signed_v<T> ? "integer" : "unsigned integer";
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return rangeError(v, want, path);
    out = static_cast<T>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return rangeError(v, want, path);
    } else {
      if (i < 0) return rangeError(v, want, path);
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return rangeError(v, want, path);
    }
    out = static_cast<T>(i);
    return std::nullopt;
  }
  return typeError(v, want, path);
}

template <class R>
std::optional<Error> decodeRecord(const Value& v, R& out, std::string_view path) {
  if (!v.is_object()) return typeError(v, "object", path);
  static constexpr auto fields = jsonFields(Tag<R>{});
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    std::optional<Error> err;
    bool done = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (done || !(exact ? f.key == key : equalFold(f.key, key))) return;
      err = decodeValue(it.value(), out.*(f.member), childPath(path, f.key));
      done = true;
    };
    // Exact match first, then the case-insensitive fallback.
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (err) return err;
  }
  return std::nullopt;
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
std::optional<Error> decodeValue(const Value& v, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    if (auto err = decodeValue(v, inner, path)) return err;
    out = std::move(inner);
    return std::nullopt;
  } else {
    if (v.is_null()) return std::nullopt;  // null leaves the field as it was
    if constexpr (CustomDecode<T>) {
      return jsonDecode(v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return typeError(v, "bool", path);
      out = v.get<bool>();
      return std::nullopt;
    } else if constexpr (std::is_integral_v<T>) {
      return decodeInt(v, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return typeError(v, "number", path);
      double d = v.get<double>();
      if constexpr (sizeof(T) < sizeof(double)) {
        if (d > std::numeric_limits<T>::max() || d < -std::numeric_limits<T>::max())
          return rangeError(v, "float", path);
      }
      out = static_cast<T>(d);
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeError(v, "string", path);
      out = v.get_ref<const std::string&>();
      return std::nullopt;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return typeError(v, "array", path);
      T list;
      list.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        typename T::value_type item{};
        if (auto err = decodeValue(v[i], item, path)) return err;
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return std::nullopt;
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return typeError(v, "object", path);
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename T::mapped_type item{};
        if (auto found = out.find(it.key()); found != out.end()) item = found->second;
        if (auto err = decodeValue(it.value(), item, childPath(path, it.key()))) return err;
        out[it.key()] = std::move(item);
      }
      return std::nullopt;
    } else if constexpr (Record<T>) {
      return decodeRecord(v, out, path);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding");
    }
  }
}

template <class T>
bool isEmpty(const T& x) {
  if constexpr (std::is_arithmetic_v<T>) {
    return x == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return x.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !x.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return x.is_null();
  } else {
    return false;
  }
}

template <class T>
void encodeValue(Value& v, const T& in) {
  if constexpr (std::is_same_v<T, Value>) {
    v = in;
  } else if constexpr (IsOptional<T>::value) {
    if (in)
      encodeValue(v, *in);
    else
      v = nullptr;
  } else if constexpr (CustomEncode<T>) {
    jsonEncode(v, in);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    v = in;
  } else if constexpr (IsVector<T>::value) {
    v = Value::array();
    for (const auto& item : in) {
      Value e;
      encodeValue(e, item);
      v.push_back(std::move(e));
    }
  } else if constexpr (IsMap<T>::value) {
    v = Value::object();
    for (const auto& [key, item] : in) encodeValue(v[key], item);
  } else if constexpr (Record<T>) {
    v = Value::object();
    static constexpr auto fields = jsonFields(Tag<T>{});
    std::apply(
        [&](const auto&... f) {
          ((f.omitEmpty && isEmpty(in.*(f.member)) ? void() : encodeValue(v[std::string(f.key)], in.*(f.member))), ...);
        },
        fields);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

}  // namespace detail

// Decodes v into out, which keeps the values of absent keys.
template <class T>
Result<void> fromValue(const Value& v, T& out) {
  if (auto err = detail::decodeValue(v, out, "")) return fail(*err);
  return {};
}

// Parses text and decodes it into out, which keeps the values of absent keys.
template <class T>
Result<void> decodeInto(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return fromValue(*v, out);
}

// Decodes text into a value-initialised T.
template <class T>
Result<T> decode(std::string_view text) {
  T out{};
  if (auto r = decodeInto(text, out); !r) return fail(r.error());
  return out;
}

// Reads a data file and decodes it into out; the failures read "read <what>: <cause>" and
// "parse <what>: <cause>", what naming the file's feature ("city config") or its path.
template <class T>
Result<void> loadFile(const std::string& path, std::string_view what, T& out) {
  auto text = readFile(path);
  if (!text) return fail(wrap("read " + std::string(what), text.error()));
  if (auto r = decodeInto(*text, out); !r) return fail(wrap("parse " + std::string(what), r.error()));
  return {};
}

template <class T>
Value toValue(const T& in) {
  Value v;
  detail::encodeValue(v, in);
  return v;
}

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump(const Value& v);

template <class T>
std::string encode(const T& in) {
  return dump(toValue(in));
}

}  // namespace base::json
