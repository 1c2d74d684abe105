#include "base/json.h"

#include <cctype>

namespace base::json {

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep what follows.
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return fail("json: " + std::string(what));
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

namespace detail {

std::string_view typeName(const Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return "negative number";
  if (v.is_number()) return "number";
  return v.type_name();
}

std::string childPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p.append(".").append(key);
  return p;
}

static std::string describe(const Value& v) {
  std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

Error typeError(const Value& v, std::string_view want, std::string_view path) {
  std::string msg = "json: cannot decode " + std::string(typeName(v)) + " " + describe(v) + " into ";
  msg += path.empty() ? std::string(want) : "field " + std::string(path) + " of type " + std::string(want);
  return Error(std::move(msg));
}

Error rangeError(const Value& v, std::string_view want, std::string_view path) {
  std::string msg = "json: number " + describe(v) + " out of range for ";
  msg += path.empty() ? std::string(want) : "field " + std::string(path) + " of type " + std::string(want);
  return Error(std::move(msg));
}

}  // namespace detail
}  // namespace base::json
