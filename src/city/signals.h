// Car signals: a player who honks or flashes at an NPC car ahead gets an answer from its
// driver, who either yields for a while or calls out a line the players near it read.
//
// carSignals (server.h) runs once per tick on the tick thread over the tick's world view. A
// car reacts at most once per cooldown: its next allowed tick is set before it reacts, so of
// several players signalling it in one tick the first in the view's order wins. Each reaction
// draws one number from the server's generator (a second picks the line); with signals off
// nothing is drawn.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "city/grid.h"

namespace city {

struct signalState {
  // NPC car -> first tick at which it may react again; absent counts as 0. removeNPC drops
  // the entry of a car that leaves.
  std::unordered_map<std::uint32_t, std::uint32_t> signalled;

  // Scratch of one tick, storage kept: the cars that may react, with their positions in view
  // order, and the candidates near one signalling car.
  std::vector<Point> at;
  std::vector<std::size_t> view;  // at[i] is the world view's car view[i]
  std::vector<int> near;
  pointGrid grid;
};

}  // namespace city
