// Chat: spoken lines delivered to the players near where they were said.
#include "city/server.h"

namespace city {

void Server::heard(base::TimePoint now, std::uint32_t id, double x, double y, const std::string& text, bool npc) {
  if (!last) return;
  const double r = cfg.Chat.HearRadius;
  // Sending may drop a session, so the listeners are chosen before anything is sent.
  std::vector<std::shared_ptr<session>> to;
  for (const auto& ss : sessions) {
    if (!ss->welcomed || ss->avatar == 0) continue;
    const found f = last->find(ss->avatar);
    if (!f.ok) continue;
    double ax = 0, ay = 0;
    switch (f.kind) {
      case viewKind::car: ax = last->cars[f.pos].State.X, ay = last->cars[f.pos].State.Y; break;
      case viewKind::foot: ax = last->foot[f.pos].State.X, ay = last->foot[f.pos].State.Y; break;
      case viewKind::people: ax = last->people[f.pos].X, ay = last->people[f.pos].Y; break;
    }
    if (std::hypot(ax - x, ay - y) <= r) to.push_back(ss);
  }
  for (const auto& ss : to) {
    kiv::city::CityReliable m;
    m.mutable_heard()->set_entity_id(id);
    m.mutable_heard()->set_text(npc ? tr(ss.get(), text) : text);
    sendReliable(now, ss, m);
  }
}

}  // namespace city
