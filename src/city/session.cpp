#include "city/session.h"

#include <algorithm>
#include <string>

#include "city/server.h"

namespace city {

bool tokenBucket::take(base::TimePoint now) {
  if (!(limit_ > 0)) return true;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(limit_, tokens_ + std::max(0.0, elapsed) * limit_);
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::shared_ptr<session> Server::newSession(std::shared_ptr<connection> conn) {
  auto ss = std::make_shared<session>();
  ss->conn = std::move(conn);
  ss->ep = transport::Endpoint(clock->now());
  return ss;
}

void Server::Serve(std::stop_token stop, std::shared_ptr<connection> conn) {
  std::shared_ptr<session> ss = newSession(conn);
  if (!events.push(openEvent(ss), stop)) return;
  std::vector<std::uint8_t> buf(readBufferBytes);
  tokenBucket bucket(cfg.MaxPacketsPerSec, clock->now());
  const bool timed = cfg.SessionTimeout > 0;
  const base::Duration timeout = base::seconds(cfg.SessionTimeout);
  while (!stop.stop_requested()) {
    conn->setReadDeadline(timed ? clock->now() + timeout : base::TimePoint::max());
    auto n = conn->read(buf);
    if (!n) {
      if (!stop.stop_requested()) events.push(closedEvent(ss), stop);
      return;
    }
    stats.bytesIn.fetch_add(static_cast<std::int64_t>(*n));
    if (!bucket.take(clock->now())) continue;
    event ev;
    ev.s = ss;
    ev.packet.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(*n, buf.size())));
    if (!events.push(std::move(ev), stop)) return;
  }
}

void Server::drop(const std::shared_ptr<session>& ss, std::string_view why) {
  if (sessions.erase(ss) == 0) return;
  ss->conn->close();
  if (!ss->welcomed) return;
  --joins.welcomed;
  leaveTour(*ss);
  carsLeave(*ss);
  const std::uint32_t avatar = ss->avatar;
  if (avatar != 0) {
    auto z = entZone.find(avatar);
    command c;
    c.remove = avatar;
    zones[z == entZone.end() ? 0 : static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    entZone.erase(avatar);
    ids.erase(avatar);
    avatars.erase(avatar);
  }
  auto p = players.find(ss->player);
  if (p != players.end() && p->second == ss) players.erase(p);
  log.info("player left", {{"entity", avatar}, {"why", why}});
}

void Server::reject(base::TimePoint now, const std::shared_ptr<session>& ss, std::string_view reason) {
  kiv::city::CityReliable m;
  m.mutable_reject()->set_reason(std::string(reason));
  sendReliable(now, ss, m);
  log.info("player rejected", {{"reason", reason}});
  drop(ss, reason);
}

bool Server::write(session& ss, transport::Bytes datagram) {
  if (!ss.conn->write(datagram)) return false;
  stats.bytesOut += static_cast<std::int64_t>(datagram.size());
  return true;
}

void Server::sendReliable(base::TimePoint now, const std::shared_ptr<session>& ss, const kiv::city::CityReliable& m) {
  if (!connected(ss)) return;
  const std::string data = m.SerializeAsString();
  if (!ss->ep.SendReliable(data)) {
    // The outbox is over its ceiling: the client has stopped acknowledging for good.
    drop(ss, "bad packet");
    return;
  }
  // Each new piece goes out once now, in as many datagrams as that takes, within the burst.
  const std::int64_t burst = std::max<std::int64_t>(1, cfg.ReliableBurst);
  for (std::int64_t i = 0; i < burst; ++i) {
    (void)write(*ss, ss->ep.Build(now));
    if (!ss->ep.Due(now)) break;
  }
}

}  // namespace city
