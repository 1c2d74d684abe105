/*
 * Converts a point between its two doubles and a JSON array, stopping at the first wrong type.
 */
#include "mapdata/files.h"

namespace mapdata {

std::optional<base::Error> jsonDecode(const base::json::Value& v, Pt& out) {
  if (!v.is_array()) return base::Error("json: point: want array of numbers, got " + std::string(v.type_name()));
  double* slots[2] = {&out.X, &out.Y};
  // The array [7] sets X and leaves Y as the caller passed it.
  for (std::size_t i = 0; i < v.size() && i < 2; ++i) {
    if (!v[i].is_number()) return base::Error("json: point: want number, got " + std::string(v[i].type_name()));
    *slots[i] = v[i].get<double>();
  }
  return std::nullopt;
}

void jsonEncode(base::json::Value& v, const Pt& in) { v = base::json::Value::array({in.X, in.Y}); }

}  // namespace mapdata
