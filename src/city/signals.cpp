// Car signals: horns and headlight flashes that NPC drivers answer. The answers are not run
// here yet; the step keeps its place in the tick and changes nothing.
#include "city/server.h"

namespace city {

void Server::carSignals(base::TimePoint, const city::world&) {}

}  // namespace city
