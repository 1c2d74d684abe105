// A deterministic weighted choice among named candidates, for assignments that must come out
// the same on every start (the banks of branches, the gangs of phones).
#pragma once

#include <map>
#include <string>

namespace city {

// r in [0, 1) scaled by the sum of the weights picks along the keys in ascending byte order:
// the first key whose weight exceeds what is left of r. When the walk ends without one (the
// weights do not add up, r is at the very end, or a weight is not a number) the last key;
// "" for no keys.
std::string pick(const std::map<std::string, double>& weights, double r);

}  // namespace city
