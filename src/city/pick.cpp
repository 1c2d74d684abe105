/*
 * Sums the weights, then walks the keys again, subtracting each weight until the scaled r falls
 * inside one.
 */
#include "city/pick.h"

namespace city {

std::string pick(const std::map<std::string, double>& weights, double r) {
  if (weights.empty()) return "";
  double sum = 0;
  for (const auto& [k, w] : weights) sum += w;
  r *= sum;
  for (const auto& [k, w] : weights) {
    if (r < w) return k;
    r -= w;
  }
  return weights.rbegin()->first;
}

}  // namespace city
